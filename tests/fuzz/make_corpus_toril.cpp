// Writes the seed corpus of the toril targets from toril's own encoders:
//   make_corpus_toril DIR
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/corpus_writer.h"
#include "toril/core/challenge.h"
#include "toril/core/headers.h"
#include "toril/core/notice.h"
#include "toril/core/settings.h"

namespace {

using fuzz::Bytes;
using fuzz::write_seed;

constexpr int64_t kNow = 0x65000000;  // the fuzz targets' server clock

thread_Settings *client_from(std::vector<std::string> args) {
    args.insert(args.begin(), {"toril", "-c", "127.0.0.1"});
    std::vector<char *> argv;
    for (std::string &word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    thread_Settings *s = new thread_Settings;
    Settings_Initialize(s);
    // With glibc, setting optind to 0 makes getopt reinitialize its state. This is needed because
    // the parser runs again for every case in the same process.
    optind = 0;
    Settings_ParseCommandLine(static_cast<int>(args.size()), argv.data(), s);
    return s;
}

// For each TCP case and then each UDP case, parses the options and generates the client header.
// The header is written behind a prefix byte of 0 for TCP or 1 for UDP.
void test_headers(const std::string &dir) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case tcp[] = {
        {"tcp-plain", {}},
        {"tcp-bytes", {"-n", "100000", "-l", "1000"}},
        {"tcp-reverse", {"-R"}},
        {"tcp-full-duplex", {"--full-duplex"}},
        {"tcp-dual", {"-d"}},
        {"tcp-tradeoff", {"-r", "-t", "5"}},
        {"tcp-trip-times", {"-e", "--trip-times"}},
        {"tcp-fq-rate", {"--fq-rate", "10m", "--trip-times"}},
        {"tcp-isochronous", {"--isochronous=60:20m,5m"}},
        {"tcp-burst", {"-l", "1000", "--burst-size", "10000", "--burst-period", "0.1"}},
        {"tcp-isochronous-reverse", {"-R", "--isochronous=60:20m,5m"}},
        {"tcp-peer-detect", {"-X"}},
        {"tcp-rate", {"-b", "50m", "-R", "--tcp-write-prefetch", "64k"}},
        {"tcp-permit-key", {"--permit-key=abcd1234"}},
        {"tcp-bounceback", {"--bounceback"}},
    };
    const Case udp[] = {
        {"udp-plain", {"-u"}},
        {"udp-rate", {"-u", "-b", "10m", "-l", "1000"}},
        {"udp-pps", {"-u", "-b", "100pps"}},
        {"udp-trip-times", {"-u", "-e", "--trip-times"}},
        {"udp-reverse", {"-u", "-R"}},
        {"udp-full-duplex", {"-u", "--full-duplex"}},
        {"udp-dual", {"-u", "-d"}},
        {"udp-isochronous", {"-u", "--isochronous=60:2m,1m"}},
        {"udp-isochronous-reverse", {"-u", "-R", "--isochronous=60:2m,1m"}},
        {"udp-no-fin", {"-u", "--no-udp-fin", "--l2checks"}},
    };
    for (const bool is_udp : {false, true}) {
        // The two arrays differ in length, so each is copied into a vector to give both branches
        // of the conditional one type.
        for (const Case &c : is_udp ? std::vector<Case>(std::begin(udp), std::end(udp))
                                    : std::vector<Case>(std::begin(tcp), std::end(tcp))) {
            thread_Settings *s = client_from(c.args);
            // A UDP seed spans a whole datagram, at least buf_len and at least kUdpClientHdrSpace
            // bytes. A TCP seed starts at kTcpClientHdrSpace bytes and is cut to the header's
            // length below.
            Bytes buf(is_udp ? std::max(s->buf_len, kUdpClientHdrSpace) : kTcpClientHdrSpace, 0);
            const int len = Settings_GenerateClientHdr(s, buf.data(), buf.size(), kNow, 250000);
            // A zero or negative length means no header was made. The case is named on stderr, its
            // settings are freed and it gets no seed.
            if (len <= 0) {
                std::fprintf(stderr, "%s: no header (%d)\n", c.name, len);
                Settings_Destroy(s);
                continue;
            }
            if (is_udp) {
                // The datagram's own header is stamped after the test header is generated. It
                // carries sequence number 1 and the same kNow and 250000 time as the test header.
                UdpHdr first{1, kNow, 250000};
                hdr_udp_write(buf.data(), buf.size(), first);
            } else {
                buf.resize(static_cast<size_t>(len));
                // A permit key follows the header as the client sends it.
            }
            write_seed(dir, "toril_test_header", c.name,
                       fuzz::with_prefix(is_udp ? 1 : 0, buf.data(), buf.size()));
            Settings_Destroy(s);
        }
    }
}

// Covers a 16-byte datagram as the shortest case, ordinary and final 1470-byte datagrams, and a
// sequence number above 32 bits: (3 << 32) + 7 = 12884901895.
void udp_headers(const std::string &dir) {
    const struct {
        const char *name;
        int64_t seqno;
        size_t len;
    } cases[] = {{"first", 1, 16},
                 {"datagram", 1000, 1470},
                 {"final", -5000, 1470},
                 {"seqno64", (int64_t{3} << 32) + 7, 1470}};
    for (const auto &c : cases) {
        Bytes buf(c.len, 0);
        hdr_udp_write(buf.data(), buf.size(), UdpHdr{c.seqno, kNow, 999999});
        write_seed(dir, "toril_udp_header", c.name, buf);
    }
}

// The buffer is sized kTestAckTripLen and then cut to the length hdr_ack_write returns, so each
// seed holds only what that form of the ack writes.
void acks(const std::string &dir) {
    TestAck ack{};
    ack.version_hi = kHdrVersionHi;
    ack.version_lo = kHdrVersionLo;
    Bytes buf(kTestAckTripLen, 0);
    buf.resize(static_cast<size_t>(hdr_ack_write(buf.data(), buf.size(), ack)));
    write_seed(dir, "toril_ack", "plain", buf);
    // The trip-time ack carries start, accept and sent times in the same second, at 100, 2000 and
    // 2100 microseconds.
    ack.trip_times = true;
    ack.start_sec = kNow;
    ack.start_usec = 100;
    ack.accept_sec = kNow;
    ack.accept_usec = 2000;
    ack.sent_sec = kNow;
    ack.sent_usec = 2100;
    // The resize above may have shortened buf, so assign restores the full zeroed length before
    // the second write.
    buf.assign(kTestAckTripLen, 0);
    buf.resize(static_cast<size_t>(hdr_ack_write(buf.data(), buf.size(), ack)));
    write_seed(dir, "toril_ack", "trip-times", buf);
}

void challenges(const std::string &dir) {
    ChallengeMsg msg;
    msg.kind = kChallengeKind;
    msg.slot = 57000000;
    msg.cookie = 0x0123456789abcdefULL;
    Bytes buf(kChallengeLen, 0);
    challenge_write(buf.data(), buf.size(), msg);
    write_seed(dir, "toril_challenge", "challenge", buf);
    // The answer reuses the challenge's slot and cookie. first_len matches the 1470-byte buffer it
    // is written into.
    msg.kind = kAnswerKind;
    msg.first_len = 1470;
    buf.assign(1470, 0x35);
    challenge_write(buf.data(), buf.size(), msg);
    write_seed(dir, "toril_challenge", "answer", buf);
}

void notices(const std::string &dir) {
    Bytes buf(kNoticeMaxLen, 0);
    // notice_write's returned length trims the buffer, and assign restores kNoticeMaxLen before
    // the second notice is written.
    buf.resize(static_cast<size_t>(
        notice_write(buf.data(), buf.size(), kNoticeRefused, "128 streams asked, 16 allowed")));
    write_seed(dir, "toril_notice", "refused", buf);
    buf.assign(kNoticeMaxLen, 0);
    buf.resize(static_cast<size_t>(notice_write(buf.data(), buf.size(), kNoticeTrimmed,
                                                "3600 s asked, 600 allowed; 2000000000 bit/s "
                                                "asked, 1073741824 allowed")));
    write_seed(dir, "toril_notice", "trimmed", buf);
}

void bursts(const std::string &dir) {
    // Every time field is relative to kNow: the frame's two times are kNow and kNow + 1 plus
    // 500000 microseconds.
    TcpBurstHdr hdr{kNow, 0, kNow + 1, 500000, 16667, 60, 41666, 2500000};
    Bytes buf(kTcpBurstHdrLen, 0);
    hdr_burst_write(buf.data(), buf.size(), hdr);
    write_seed(dir, "toril_burst", "frame", buf);
    buf.assign(kTcpBurstHdrLen, 0);
    // The second seed carries only a period of 100000, written into a fresh zeroed buffer of the
    // full burst header length.
    hdr_burst_write_period(buf.data(), buf.size(), 100000);
    write_seed(dir, "toril_burst", "period-only", buf);
}

void isochs(const std::string &dir) {
    UdpIsochFields f{16667, kNow, 0, 59, 60, 4166, 2696};
    Bytes buf(kUdpIsochLen, 0);
    // The isochronous fields are written first and the datagram header after them, in the same
    // buffer. The short seed (kUdpIsochLen bytes) and the full seed (1470 bytes) carry sequence
    // numbers 600 and 601.
    hdr_isoch_write(buf.data(), buf.size(), f);
    hdr_udp_write(buf.data(), buf.size(), UdpHdr{600, kNow, 5});
    write_seed(dir, "toril_isoch", "short", buf);
    buf.assign(1470, 0);
    hdr_isoch_write(buf.data(), buf.size(), f);
    hdr_udp_write(buf.data(), buf.size(), UdpHdr{601, kNow, 6});
    write_seed(dir, "toril_isoch", "full", buf);
}

void bouncebacks(const std::string &dir) {
    // The request's size field, 100, matches its 100-byte buffer.
    BounceBackHdr hdr{HDR_BOUNCEBACK, 100, 1, 0, 0, kNow, 5, -1, -1, -1, -1, 0};
    Bytes buf(100, 0);
    hdr_bounceback_write(buf.data(), buf.size(), hdr);
    write_seed(dir, "toril_bounceback", "request", buf);
    hdr.bb_flags = HDR_BB_TRIPTIMES | HDR_BB_TOS | HDR_BB_QUICKACK;
    hdr.tos = 0x10;
    hdr.hold_us = 1000;
    hdr_bounceback_write(buf.data(), buf.size(), hdr);
    // The reply is stamped as received at 700 microseconds and sent at 1800 microseconds past
    // kNow. The send stamp carries the same TOS 0x10 as hdr.tos.
    hdr_bounceback_stamp_recv(buf.data(), buf.size(), kNow, 700);
    hdr_bounceback_stamp_send(buf.data(), buf.size(), kNow, 1800, 0x10);
    write_seed(dir, "toril_bounceback", "reply", buf);
    hdr.bb_flags = HDR_BB_STOP;
    // The stop header is exactly kBounceBackHdrLen bytes, and its size field is set to match the
    // buffer.
    buf.assign(kBounceBackHdrLen, 0);
    hdr.size = kBounceBackHdrLen;
    hdr_bounceback_write(buf.data(), buf.size(), hdr);
    write_seed(dir, "toril_bounceback", "stop", buf);
}

// The plain report uses 64-bit sequence numbers. The enhanced one adds transit statistics over all
// 8917 datagrams.
void server_reports(const std::string &dir) {
    UdpServerReport r{};
    r.seqno64 = true;
    r.total_bytes = 13107200;
    r.end_time_s = 10.000123;
    r.lost = 3;
    r.out_of_order = 1;
    r.datagrams = 8917;
    r.jitter_s = 0.000250;
    r.ipg_count = 891;
    r.ipg_sum = 1;
    Bytes buf(kServerReportLen, 0);
    hdr_server_report_write(buf.data(), buf.size(), r);
    write_seed(dir, "toril_server_report", "plain", buf);
    r.enhanced = true;
    r.transit_min_s = 0.000100;
    r.transit_max_s = 0.002000;
    r.transit_sum_s = 2.5;
    r.transit_mean_s = 0.000280;
    r.transit_m2_s2 = 12.5;
    r.transit_variance_term = 0.5;
    r.transit_count = 8917;
    // 2^32 + 2 = 4294967298 lost, so the count needs more than 32 bits.
    r.lost = (uint64_t{1} << 32) + 2;
    hdr_server_report_write(buf.data(), buf.size(), r);
    write_seed(dir, "toril_server_report", "enhanced", buf);
}

}  // namespace

// Takes the output directory as the only argument and returns 2 with a usage line otherwise. Each
// group of seeds is written in turn into that directory.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus_toril DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    test_headers(dir);
    udp_headers(dir);
    acks(dir);
    challenges(dir);
    notices(dir);
    bursts(dir);
    isochs(dir);
    bouncebacks(dir);
    server_reports(dir);
    return 0;
}
