// Writes the seed corpus of the quarvel targets from quarvel's own encoders:
//   make_corpus_quarvel DIR
#include <cstdint>
#include <cstdio>
#include <string>

#include "quarvel/challenge.h"
#include "quarvel/client_wire.h"
#include "quarvel/notice.h"
#include "quarvel/reporter.h"
#include "quarvel/server.h"
#include "quarvel/settings.h"
#include "tests/fuzz/corpus_writer.h"

namespace {

using fuzz::Bytes;
using fuzz::write_seed;

// Each case starts from the defaults of Settings_Initialize, sets the fields the test header
// carries, encodes the header and writes it behind the case's form byte. The cases cover normal,
// dual and trade-off modes, time-limited and byte-limited amounts, one or several threads, and
// bandwidth against packets-per-second rates.
void test_headers(const std::string &dir) {
    struct Case {
        const char *name;
        uint8_t form;  // the target's server options byte
        TestMode mode;
        bool time_mode;
        uint64_t amount;
        int32_t threads;
        uint32_t option_flags;
        RateUnits units;
    };
    const Case cases[] = {
        {"plain", 0, kTest_Normal, true, 1000, 1, 0, kRate_BW},
        {"dual-timed", 0, kTest_DualTest, true, 500, 2, OPT_LEN_SET, kRate_BW},
        {"tradeoff-bytes", 1, kTest_TradeOff, false, 123456, 1, 0, kRate_BW},
        {"dual-udp-pps", 2, kTest_DualTest, true, 1000, 1, OPT_UDP | OPT_LEN_SET, kRate_PPS},
        {"tradeoff-ipv6", 8, kTest_TradeOff, true, 1000, 4, 0, kRate_BW},
    };
    for (const Case &c : cases) {
        thread_Settings s;
        Settings_Initialize(&s);
        s.test_mode = c.mode;
        s.threads = c.threads;
        s.option_flags |= c.option_flags;
        // Time mode is set or cleared explicitly rather than only set, so the byte-limited
        // "tradeoff-bytes" case is encoded without the flag whatever the defaults hold.
        if (c.time_mode)
            s.option_flags |= OPT_TIME_MODE;
        else
            s.option_flags &= ~OPT_TIME_MODE;
        s.amount = c.amount;
        // UDP cases get 1470-byte buffers and the others 1000.
        s.buf_len = (c.option_flags & OPT_UDP) ? 1470 : 1000;
        s.window_size = 65536;
        s.rate = 100;
        s.rate_units = c.units;
        s.listen_port = 6001;
        // The buffer is filled with '9' rather than zero, so any byte the encoder leaves unwritten
        // shows up as nonzero in the seed.
        Bytes header(kTestHeaderBytes, '9');
        client_encode_test_header(&s, header.data());
        write_seed(dir, "quarvel_test_header", c.name,
                   fuzz::with_prefix(c.form, header.data(), header.size()));
    }
}

// One UDP server report is written under several form bytes. It is then encoded again with a byte
// count that needs more than 32 bits.
void server_reports(const std::string &dir) {
    TransferInfo info{};
    info.bytes = 1470000;
    info.end_time = 10.0;
    info.lost = 3;
    info.out_of_order = 1;
    info.datagrams = 1000;
    info.jitter = 0.000250;
    info.packets = 100;
    info.total_transit.min = 0.001;
    info.total_transit.max = 0.003;
    info.total_transit.sum = 2.0;
    info.total_transit.mean = 2000.0;
    info.total_transit.m2 = 1.0e6;
    info.total_transit.deviation = 1000.0;
    info.total_transit.count = 1000;
    // The server's answer to the final datagram; the client passes on what
    // follows the datagram header.
    Bytes datagram(kServerReportFullBytes, 0);
    server_report_fill(datagram.data(), info);
    // report starts past the datagram header, so each seed holds kServerReportFullBytes minus
    // kDatagramHeaderBytes bytes of report.
    const uint8_t *report = datagram.data() + kDatagramHeaderBytes;
    const size_t len = datagram.size() - kDatagramHeaderBytes;
    write_seed(dir, "quarvel_server_report", "plain", fuzz::with_prefix(0, report, len));
    write_seed(dir, "quarvel_server_report", "enhanced", fuzz::with_prefix(1, report, len));
    write_seed(dir, "quarvel_server_report", "csv", fuzz::with_prefix(2, report, len));
    // 0x20 | (6 << 2) is 0x38: bit 5 is set and the value 6 sits in bits 2 to 4 of the form byte.
    write_seed(dir, "quarvel_server_report", "megabytes-header-printed",
               fuzz::with_prefix(0x20 | (6 << 2), report, len));
    // 2^32 + 5 = 4294967301 puts 1 in the high 32 bits and 5 in the low 32 bits, so the byte count
    // spans two words.
    info.bytes = (int64_t{1} << 32) + 5;
    // The same buffer is refilled in place, so report and len still point at the new report.
    server_report_fill(datagram.data(), info);
    write_seed(dir, "quarvel_server_report", "two-word-bytes", fuzz::with_prefix(0, report, len));
}

void challenges(const std::string &dir) {
    Bytes challenge(kChallengeBytes, 0);
    challenge_encode(0x0123456789abcdefull, challenge.data());
    write_seed(dir, "quarvel_challenge", "challenge", challenge);
    // The answer: a dual test's first datagram of 1470 bytes with the cookie in it.
    thread_Settings s;
    Settings_Initialize(&s);
    s.test_mode = kTest_DualTest;
    s.option_flags |= OPT_UDP;
    s.buf_len = 1470;
    s.rate = 1048576;
    // The buffer is filled with '7'. The datagram header, then the test header right behind it,
    // then the cookie are written into it in that order.
    Bytes answer(1470, '7');
    client_encode_datagram_header(answer.data(), 0, 1700000000, 250000);
    client_encode_test_header(&s, answer.data() + kDatagramHeaderBytes);
    answer_encode(answer.data(), answer.size(), 0xfedcba9876543210ull);
    write_seed(dir, "quarvel_challenge", "answer", answer);
    // kAnswerMinBytes is the lower bound the challenge target checks on any answer it accepts.
    answer.resize(kAnswerMinBytes);
    write_seed(dir, "quarvel_challenge", "answer-shortest", answer);
}

void notices(const std::string &dir) {
    Bytes notice(kNoticeBytes, 0);
    notice_encode(Notice{NoticeWhat::kTestRefused, NoticeLimit::kMaxStreams, 17, 16},
                  notice.data());
    write_seed(dir, "quarvel_notice", "test-refused", notice);
    notice_encode(Notice{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxTestTime, 1000000, 600000},
                  notice.data());
    write_seed(dir, "quarvel_notice", "return-trimmed", notice);
}

}  // namespace

// The output directory is the only argument. Any other argument count prints the usage and returns
// 2 without writing anything.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus_quarvel DIR\n");
        return 2;
    }
    test_headers(argv[1]);
    server_reports(argv[1]);
    challenges(argv[1]);
    notices(argv[1]);
    return 0;
}
