// Byte layouts of the toril wire formats and the checks of a received test
// header. The tables are in headers.h.
#include "toril/core/headers.h"

#include <cmath>
#include <cstring>

#include "toril/core/headers_bytes.h"

using namespace hdrbytes;

namespace {

// Offsets of the test header. TCP offsets count from the stream start; UDP
// offsets from the datagram start (client_hdr_v1 at 16).
constexpr int kV1Flags = 0;
// Offsets inside the v1 block, added to the layout's v1 start. For UDP the thread count sits at 16
// + 4 = 20 in the datagram.
constexpr int kV1Threads = 4;
constexpr int kV1Port = 8;
constexpr int kV1BufLen = 12;
constexpr int kV1Amount = 20;

// Field offsets for one transport, so one reader serves both TCP and UDP. The min_ fields are the
// byte counts the reader requires for each part.
struct ExtLayout {
    int v1;
    int upper;
    int version_hi;
    int version_lo;
    int tos;
    int rate_lo;
    int rate_hi;
    int prefetch;  // TCP only (-1 for UDP)
    int start;
    int fq_lo;
    int fq_hi;
    int block;
    int min_v1;      // bytes the v1 block needs
    int min_upper;   // ... the upper flags
    int min_extend;  // ... the extended fields
};

// For TCP, min_v1 24 is the amount's offset 20 plus 4, and min_upper 36 is the upper flags' offset
// 32 plus 4.
constexpr ExtLayout kTcpLayout = {0, 32, 36, 40, 46, 48, 52, 56, 64, 72, 76, 80, 24, 36, 60};
// UDP fields start 16 bytes later up to the rate. The -1 prefetch offset is never used, because
// only TCP reads the prefetch.
constexpr ExtLayout kUdpLayout = {16, 48, 52, 56, 62, 64, 68, -1, 112, 120, 124, 128, 40, 52, 76};

// An isochronous block is four 8-byte reals: frame rate, mean, variance and inter-packet gap.
constexpr int kBlockLen = 32;
constexpr int kIsochFps = 0;
constexpr int kIsochMean = 8;
constexpr int kIsochVariance = 16;
constexpr int kIsochIpg = 24;
// In a burst block the size follows the 8-byte frame rate.
constexpr int kBurstSize = 8;

// Rejects 0, negatives and NaN, because every comparison with NaN is false.
bool frame_rate_ok(double fps) {
    return fps > 0.0 && fps <= kHdrMaxFrameRate;
}

}  // namespace

// Format 5, isochronous form; bounds as documented in headers.h.
int hdrbytes::read_isoch_block(const uint8_t *p, ClientHdr *hdr) {
    const double fps = get_real(p + kIsochFps);
    const double mean = get_real(p + kIsochMean);
    const double variance = get_real(p + kIsochVariance);
    const double ipg = get_real(p + kIsochIpg);
    // Every value is checked before any field is set, so a rejected block leaves has_isoch false.
    if (!frame_rate_ok(fps) || mean < 0.0 || variance < 0.0 || ipg < 0.0 || ipg > kHdrMaxIpg) {
        return kHdr_BadValue;
    }
    hdr->has_isoch = true;
    hdr->isoch_fps = fps;
    hdr->isoch_mean = mean;
    hdr->isoch_variance = variance;
    hdr->isoch_ipg = ipg;
    return kHdr_Ok;
}

int hdrbytes::read_v1_block(const uint8_t *v1, bool udp, ClientHdr *hdr) {
    // Threads and buffer length are read as signed, so a value with its top bit set shows up as
    // negative and is rejected. The amount is not bounded.
    const int32_t threads = get32s(v1 + kV1Threads);
    const uint32_t port = get32(v1 + kV1Port);
    const int32_t buf_len = get32s(v1 + kV1BufLen);
    const int32_t max_len = udp ? kHdrMaxBufLenUdp : kHdrMaxBufLenTcp;
    if (threads < 0 || threads > kHdrMaxThreads || port > 65535 || buf_len < 0 ||
        buf_len > max_len) {
        return kHdr_BadValue;
    }
    hdr->has_v1 = true;
    hdr->threads = threads;
    hdr->port = static_cast<uint16_t>(port);
    hdr->buf_len = buf_len;
    hdr->amount = get32s(v1 + kV1Amount);
    return kHdr_Ok;
}

namespace {

// The announced header length: HDR_LEN, or what the flags imply (TCP).
int announced_len(uint32_t flags, const ExtLayout &lay) {
    // HDR_LEN puts the length in bits 1 to 8 of the flags, so at most 255. Example: (flags >> 1) &
    // 0xFF == 92 announces 92 bytes.
    if (flags & HDR_LEN) return static_cast<int>((flags >> 1) & 0xFF);
    // Returns 0 here, so the UDP checks in hdr_client_read compare against the datagram length
    // instead.
    if (lay.v1 != 0) return 0;  // UDP without HDR_LEN: only the fields that arrived count
    int len = 0;
    // Without HDR_LEN, TCP counts the v1 block, plus 36 bytes for the upper and extended fields.
    if (flags & (HDR_V1 | HDR_EXTEND)) len += kClientHdrV1Len;
    if (flags & (HDR_EXTEND | HDR_V2)) len += 36;
    return len;
}

// TCP: the bytes the announced length must cover for these flags.
int tcp_needed_len(uint32_t flags, uint16_t upper) {
    // Starts at the 4-byte flags word, and each later part raises it. Examples with extended
    // fields: start times alone give 72, an FQ rate gives 80, and a burst lifts anything lower to
    // 88.
    int need = 4;
    if (flags & HDR_V1) need = kClientHdrV1Len;
    if (flags & HDR_V2) need = kTcpLayout.min_upper;
    if (flags & HDR_EXTEND) {
        need = kTcpLayout.min_extend;
        if (upper & (UPPER_START_TIME | UPPER_TRIP_TIMES)) need = kTcpLayout.start + 8;
        if (upper & UPPER_FQ_RATE) need = kTcpLayout.fq_hi + 4;
        if ((upper & UPPER_BURST) && need < kTcpLayout.block + 8) need = kTcpLayout.block + 8;
    }
    return need;
}

}  // namespace

const char *hdr_result_text(int result) {
    switch (result) {
        case kHdr_Ok:
            return "ok";
        case kHdr_TooShort:
            return "too short";
        case kHdr_BadLength:
            return "bad length";
        case kHdr_BadValue:
            return "bad value";
        case kHdr_NoMemory:
            return "no memory";
        default:
            return "unknown";
    }
}

int hdr_flags_read(const uint8_t *buf, int len, uint32_t *flags) {
    // Reads only the first word, which is where TCP carries the flags.
    if (len < 4) return kHdr_TooShort;
    *flags = get32(buf);
    return kHdr_Ok;
}

// --- Format 1 ---

int hdr_udp_write(uint8_t *buf, size_t cap, const UdpHdr &hdr) {
    if (cap < static_cast<size_t>(kUdpHdrLen)) return kHdr_TooShort;
    // The low word goes at 0 and the high word at 12, with the send time in between. Sequence
    // number 5 gives 5 in bytes 0..3 and 0 in bytes 12..15.
    put64_split(buf, buf + 12, static_cast<uint64_t>(hdr.seqno));
    put_time(buf + 4, hdr.sent_sec, hdr.sent_usec);
    return kUdpHdrLen;
}

int hdr_udp_read(const uint8_t *buf, int len, bool seqno64, UdpHdr *hdr) {
    if (len < kUdpHdrLen) return kHdr_TooShort;
    // A 32-bit reader sees only the low word, as a signed value, so a negative final sequence
    // number stays negative.
    hdr->seqno = seqno64 ? static_cast<int64_t>(get64_split(buf, buf + 12)) : get32s(buf);
    get_time(buf + 4, &hdr->sent_sec, &hdr->sent_usec);
    return kHdr_Ok;
}

int64_t udp_seqno_magnitude(int64_t seqno) {
    // -INT64_MIN does not fit in an int64_t, so it maps to INT64_MAX.
    if (seqno == INT64_MIN) return INT64_MAX;
    return seqno < 0 ? -seqno : seqno;
}

// --- Formats 2 to 5, reading ---

int hdr_client_read(const uint8_t *buf, int len, bool udp, ClientHdr *hdr) {
    const ExtLayout &lay = udp ? kUdpLayout : kTcpLayout;
    *hdr = ClientHdr();
    // The flags word must have arrived: 4 bytes for TCP, 20 for UDP.
    if (len < lay.v1 + 4) return kHdr_TooShort;
    const uint32_t flags = get32(buf + lay.v1 + kV1Flags);
    hdr->flags = flags;
    if (udp && (flags & HDR_SMALL_TRIPTIME)) return kHdr_Ok;
    // With no header flags set, only the flags are read and header_len stays 0.
    if (!(flags & (HDR_V1 | HDR_EXTEND | HDR_V2))) return kHdr_Ok;
    if (!udp && (flags & HDR_BOUNCEBACK)) return kHdr_BadValue;

    const int claimed = announced_len(flags, lay);
    hdr->header_len = claimed;
    // header_len is already set when this fails, so a caller can report the announced length.
    if (claimed > len) return kHdr_TooShort;
    // TCP fields end at the announced length (a key may follow it); UDP
    // fields sit at fixed places of the datagram, which is all ours.
    int avail = len;
    if (!udp) {
        // For TCP the fields are bounded by the announced length, not by what the stream
        // delivered.
        avail = claimed;
        if (flags & HDR_KEYCHECK) {
            if (!(flags & HDR_LEN)) return kHdr_BadLength;
            // With a key check, the last 2 announced bytes are not read as fields, and the length
            // must be announced explicitly.
            avail -= 2;
        }
    }

    // The upper flags decide which further parts are needed.
    const bool want_upper = (flags & (HDR_EXTEND | HDR_V2)) != 0;
    uint16_t upper = 0;
    if (want_upper) {
        // TCP reports a bad length because its announced length is what falls short; UDP reports
        // too short because the datagram itself does.
        if (avail < lay.upper + 2) return udp ? kHdr_TooShort : kHdr_BadLength;
        upper = get16(buf + lay.upper);
    }
    if (!udp && avail < tcp_needed_len(flags, upper)) return kHdr_BadLength;
    if (udp) {
        // Example: a UDP header with extended fields needs 76 bytes. With HDR_LEN, a claimed
        // length below 76 is a bad length even when the datagram is longer.
        int need = lay.min_v1;
        if (want_upper) need = lay.min_upper;
        if (flags & HDR_EXTEND) need = lay.min_extend;
        if (len < need) return kHdr_TooShort;
        if ((flags & HDR_LEN) && claimed < need) return kHdr_BadLength;
    }

    // Runs after all length checks. On failure, flags and header_len are set but has_v1 is false.
    if (int r = read_v1_block(buf + lay.v1, udp, hdr); r != kHdr_Ok) return r;
    if (want_upper) {
        hdr->has_upper = true;
        hdr->upper = upper;
        // Reverse and full duplex exclude each other.
        if ((upper & UPPER_REVERSE) && (upper & UPPER_FULL_DUPLEX)) return kHdr_BadValue;
    }
    if (!(flags & HDR_EXTEND)) return kHdr_Ok;

    hdr->has_extend = true;
    hdr->version_hi = get32(buf + lay.version_hi);
    hdr->version_lo = get32(buf + lay.version_lo);
    hdr->tos = get16(buf + lay.tos);
    if (hdr->tos > 255) return kHdr_BadValue;
    // Example: rate_lo 1000 and rate_hi 0x200 give 1000 + (2 << 32). The low 8 bits of the high
    // word are dropped.
    hdr->rate =
        get32(buf + lay.rate_lo) + (static_cast<uint64_t>(get32(buf + lay.rate_hi) >> 8) << 32);
    const uint64_t max_rate = (upper & UPPER_RATE_PPS) ? kHdrMaxRate_pps : kHdrMaxRate_bps;
    // The limit depends on whether the rate is in packets or bits per second. UDP also rejects a
    // zero rate.
    if (hdr->rate > max_rate || (udp && hdr->rate == 0)) return kHdr_BadValue;
    if (!udp) {
        // TCP always reads the prefetch, but only checks its range when UPPER_WRITE_PREFETCH is
        // set.
        hdr->write_prefetch = get32s(buf + lay.prefetch);
        if ((upper & UPPER_WRITE_PREFETCH) && hdr->write_prefetch < 0) return kHdr_BadValue;
    }
    if (upper & (UPPER_START_TIME | UPPER_TRIP_TIMES)) {
        // For TCP, tcp_needed_len has already required these bytes; this check matters for UDP.
        if (avail < lay.start + 8) return kHdr_TooShort;
        hdr->has_start = true;
        get_time(buf + lay.start, &hdr->start_sec, &hdr->start_usec);
    }
    if (upper & UPPER_FQ_RATE) {
        if (avail < lay.fq_hi + 4) return kHdr_TooShort;
        hdr->has_fq = true;
        hdr->fq_rate = get64_split(buf + lay.fq_lo, buf + lay.fq_hi);
    }

    if (!udp) {
        // On TCP, a burst block and an isochronous block share one place, so both flags together
        // are rejected.
        if ((upper & UPPER_BURST) && (upper & UPPER_ISOCH)) return kHdr_BadValue;
        if (upper & UPPER_BURST) {
            // A burst header without trip times announces 92 bytes, so the
            // variance of the block never arrives; the size may.
            const double fps = get_real(buf + lay.block);
            // Unlike an isochronous frame rate, a burst frame rate of 0 is accepted. NaN fails the
            // negated range test.
            if (!(fps >= 0.0 && fps <= kHdrMaxFrameRate)) return kHdr_BadValue;
            hdr->has_burst = true;
            hdr->burst_frame_rate = fps;
            // The size is read only when the available bytes reach the block start plus 12, which
            // is 92 for TCP.
            if (avail >= lay.block + kBurstSize + 4) {
                const int32_t size = get32s(buf + lay.block + kBurstSize);
                if (size < 0) return kHdr_BadValue;
                hdr->has_burst_size = true;
                hdr->burst_size = size;
            }
        } else if ((upper & UPPER_ISOCH) && avail >= lay.block + kBlockLen) {
            // TCP has no presence flag: a block exists when its bytes were announced.
            if (int r = read_isoch_block(buf + lay.block, hdr); r != kHdr_Ok) return r;
        }
    } else if ((flags & HDR_UDPTESTS) && (upper & UPPER_ISOCH_SETTINGS)) {
        // UDP reads the block only for UDP tests with isochronous settings, and the datagram must
        // reach 128 + 32 = 160 bytes.
        if (len < lay.block + kBlockLen) return kHdr_TooShort;
        if (int r = read_isoch_block(buf + lay.block, hdr); r != kHdr_Ok) return r;
    }
    return kHdr_Ok;
}

// --- Format 7 ---

namespace {
constexpr int kAckType = 0;
constexpr int kAckLength = 4;
constexpr int kAckVersionHi = 12;
constexpr int kAckVersionLo = 16;
constexpr int kAckStart = 28;
constexpr int kAckAccept = 36;
constexpr int kAckSent = 44;
}  // namespace

int hdr_ack_write(uint8_t *buf, size_t cap, const TestAck &ack) {
    const int len = ack.trip_times ? kTestAckTripLen : kTestAckLen;
    if (cap < static_cast<size_t>(len)) return kHdr_TooShort;
    // Zeroing first means the unused bytes, and the trip fields of a short ack, go out as zero.
    memset(buf, 0, len);
    put32(buf + kAckType, kTestAckType);
    put32(buf + kAckLength, static_cast<uint32_t>(len));
    put32(buf + kAckVersionHi, ack.version_hi);
    put32(buf + kAckVersionLo, ack.version_lo);
    if (ack.trip_times) {
        put_time(buf + kAckStart, ack.start_sec, ack.start_usec);
        put_time(buf + kAckAccept, ack.accept_sec, ack.accept_usec);
        put_time(buf + kAckSent, ack.sent_sec, ack.sent_usec);
    }
    return len;
}

int hdr_ack_read(const uint8_t *buf, int len, TestAck *ack) {
    if (len < kTestAckLen) return kHdr_TooShort;
    if (get32(buf + kAckType) != kTestAckType) return kHdr_BadValue;
    const uint32_t msg_len = get32(buf + kAckLength);
    if (msg_len != static_cast<uint32_t>(kTestAckLen) &&
        msg_len != static_cast<uint32_t>(kTestAckTripLen)) {
        return kHdr_BadLength;
    }
    // Checked after the length field, so an ack that announces trip times must arrive whole.
    if (static_cast<uint32_t>(len) < msg_len) return kHdr_TooShort;
    *ack = TestAck();
    ack->version_hi = get32(buf + kAckVersionHi);
    ack->version_lo = get32(buf + kAckVersionLo);
    if (msg_len == static_cast<uint32_t>(kTestAckTripLen)) {
        ack->trip_times = true;
        get_time(buf + kAckStart, &ack->start_sec, &ack->start_usec);
        get_time(buf + kAckAccept, &ack->accept_sec, &ack->accept_usec);
        get_time(buf + kAckSent, &ack->sent_sec, &ack->sent_usec);
    }
    return kHdr_Ok;
}

// --- Format 8 ---

namespace {
constexpr int kBurstStart = 12;
constexpr int kBurstWrite = 20;
constexpr int kBurstPeriod = 40;
constexpr int kBurstId = 44;
constexpr int kBurstBytes = 48;
constexpr int kBurstCountLo = 52;
constexpr int kBurstCountHi = 56;
}  // namespace

int hdr_burst_write(uint8_t *buf, size_t cap, const TcpBurstHdr &hdr) {
    if (cap < static_cast<size_t>(kTcpBurstHdrLen)) return kHdr_TooShort;
    // Bytes this call does not name, such as those before 12 and from 28 up to 40, keep whatever
    // the buffer already held.
    put_time(buf + kBurstStart, hdr.start_sec, hdr.start_usec);
    put_time(buf + kBurstWrite, hdr.write_sec, hdr.write_usec);
    put32(buf + kBurstPeriod, hdr.period_us);
    put32(buf + kBurstId, hdr.burst_id);
    put32(buf + kBurstBytes, hdr.burst_size);
    put64_split(buf + kBurstCountLo, buf + kBurstCountHi, hdr.byte_count);
    return kTcpBurstHdrLen;
}

int hdr_burst_write_period(uint8_t *buf, size_t cap, uint32_t period_us) {
    if (cap < static_cast<size_t>(kTcpBurstHdrLen)) return kHdr_TooShort;
    // Rewrites only the period, in place, leaving the rest of an already written burst header as
    // it was.
    put32(buf + kBurstPeriod, period_us);
    return kTcpBurstHdrLen;
}

int hdr_burst_read(const uint8_t *buf, int len, TcpBurstHdr *hdr) {
    if (len < kTcpBurstHdrLen) return kHdr_TooShort;
    const uint32_t size = get32(buf + kBurstBytes);
    // The burst size must fit in an int32_t. It is checked before any field is set, so a rejected
    // header leaves hdr untouched.
    if (size > static_cast<uint32_t>(INT32_MAX)) return kHdr_BadValue;
    get_time(buf + kBurstStart, &hdr->start_sec, &hdr->start_usec);
    get_time(buf + kBurstWrite, &hdr->write_sec, &hdr->write_usec);
    hdr->period_us = get32(buf + kBurstPeriod);
    hdr->burst_id = get32(buf + kBurstId);
    hdr->burst_size = size;
    hdr->byte_count = get64_split(buf + kBurstCountLo, buf + kBurstCountHi);
    return kHdr_Ok;
}

// --- Format 9 ---

namespace {
constexpr int kIsoPeriod = 76;
constexpr int kIsoStart = 80;
constexpr int kIsoPrevId = 88;
constexpr int kIsoId = 92;
constexpr int kIsoBytes = 96;
constexpr int kIsoRemaining = 100;
}  // namespace

int hdr_isoch_write(uint8_t *buf, size_t cap, const UdpIsochFields &fields) {
    if (cap < static_cast<size_t>(kUdpIsochLen)) return kHdr_TooShort;
    // Touches only bytes 76 to 103, so the headers already written in front of them stay as they
    // are.
    put32(buf + kIsoPeriod, fields.period_us);
    put_time(buf + kIsoStart, fields.start_sec, fields.start_usec);
    put32(buf + kIsoPrevId, fields.prev_frame_id);
    put32(buf + kIsoId, fields.frame_id);
    put32(buf + kIsoBytes, fields.frame_bytes);
    put32(buf + kIsoRemaining, fields.remaining);
    return kUdpIsochLen;
}

int hdr_isoch_read(const uint8_t *buf, int len, UdpIsochFields *fields) {
    if (len < kUdpIsochLen) return kHdr_TooShort;
    fields->period_us = get32(buf + kIsoPeriod);
    get_time(buf + kIsoStart, &fields->start_sec, &fields->start_usec);
    fields->prev_frame_id = get32(buf + kIsoPrevId);
    fields->frame_id = get32(buf + kIsoId);
    fields->frame_bytes = get32(buf + kIsoBytes);
    fields->remaining = get32(buf + kIsoRemaining);
    return kHdr_Ok;
}

// --- Format 10 ---

namespace {
constexpr int kBbFlags = 0;
constexpr int kBbSize = 4;
constexpr int kBbBurstId = 8;
constexpr int kBbBbFlags = 12;
constexpr int kBbTos = 14;
constexpr int kBbClientSend = 20;
constexpr int kBbServerRecv = 28;
constexpr int kBbServerSend = 36;
constexpr int kBbHold = 44;
constexpr int kBbFiller = 48;
constexpr uint8_t kBbFillerByte = 0x5A;

// -1/-1 travels as all ones.
void put_bb_time(uint8_t *p, int64_t sec, int64_t usec) {
    // The pair -1/-1 marks a time that has not been stamped and is sent as all ones; every other
    // time goes through put_time.
    if (sec == -1 && usec == -1) {
        put32(p, 0xFFFFFFFF);
        put32(p + 4, 0xFFFFFFFF);
    } else {
        put_time(p, sec, usec);
    }
}

void get_bb_time(const uint8_t *p, int64_t *sec, int64_t *usec) {
    // Only the all-ones pattern reads back as -1/-1.
    if (get32(p) == 0xFFFFFFFF && get32(p + 4) == 0xFFFFFFFF) {
        *sec = -1;
        *usec = -1;
    } else {
        get_time(p, sec, usec);
    }
}
}  // namespace

int hdr_bounceback_write(uint8_t *buf, size_t cap, const BounceBackHdr &hdr) {
    if (cap < static_cast<size_t>(kBounceBackHdrLen)) return kHdr_TooShort;
    // The 48 field bytes are zeroed first, and every byte after them is set to the filler byte.
    memset(buf, 0, kBbFiller);
    put32(buf + kBbFlags, hdr.flags);
    put32(buf + kBbSize, hdr.size);
    put32(buf + kBbBurstId, hdr.burst_id);
    put16(buf + kBbBbFlags, hdr.bb_flags);
    put16(buf + kBbTos, hdr.tos);
    put_time(buf + kBbClientSend, hdr.client_send_sec, hdr.client_send_usec);
    put_bb_time(buf + kBbServerRecv, hdr.server_recv_sec, hdr.server_recv_usec);
    put_bb_time(buf + kBbServerSend, hdr.server_send_sec, hdr.server_send_usec);
    // Sent as the unsigned bit pattern and read back with get32s, so a negative hold survives the
    // round trip.
    put32(buf + kBbHold, static_cast<uint32_t>(hdr.hold_us));
    memset(buf + kBbFiller, kBbFillerByte, kBounceBackHdrLen - kBbFiller);
    return kBounceBackHdrLen;
}

int hdr_bounceback_read(const uint8_t *buf, int len, BounceBackHdr *hdr) {
    if (len < kBounceBackHdrLen) return kHdr_TooShort;
    hdr->flags = get32(buf + kBbFlags);
    hdr->size = get32(buf + kBbSize);
    hdr->burst_id = get32(buf + kBbBurstId);
    hdr->bb_flags = get16(buf + kBbBbFlags);
    hdr->tos = get16(buf + kBbTos);
    get_time(buf + kBbClientSend, &hdr->client_send_sec, &hdr->client_send_usec);
    get_bb_time(buf + kBbServerRecv, &hdr->server_recv_sec, &hdr->server_recv_usec);
    get_bb_time(buf + kBbServerSend, &hdr->server_send_sec, &hdr->server_send_usec);
    hdr->hold_us = get32s(buf + kBbHold);
    return kHdr_Ok;
}

int hdr_bounceback_stamp_recv(uint8_t *buf, size_t len, int64_t sec, int64_t usec) {
    if (len < static_cast<size_t>(kBounceBackHdrLen)) return kHdr_TooShort;
    // Writes with put_time directly, so stamping replaces the all-ones marker.
    put_time(buf + kBbServerRecv, sec, usec);
    return kBounceBackHdrLen;
}

int hdr_bounceback_stamp_send(uint8_t *buf, size_t len, int64_t sec, int64_t usec, int tos) {
    if (len < static_cast<size_t>(kBounceBackHdrLen)) return kHdr_TooShort;
    put_time(buf + kBbServerSend, sec, usec);
    // A tos of 0 keeps the value the client sent.
    if (tos != 0) put16(buf + kBbTos, static_cast<uint16_t>(tos));
    return kBounceBackHdrLen;
}

// --- Format 11 ---

namespace {
constexpr int kSrFlags = 16;
constexpr int kSrBytesHi = 20;
constexpr int kSrBytesLo = 24;
constexpr int kSrEndTime = 28;
constexpr int kSrLostLo = 36;
constexpr int kSrOooLo = 40;
constexpr int kSrDgramsLo = 44;
constexpr int kSrJitter = 48;
constexpr int kSrTransitMin = 56;
constexpr int kSrTransitMax = 64;
constexpr int kSrTransitSum = 72;
constexpr int kSrTransitMean = 80;
constexpr int kSrTransitM2 = 88;
constexpr int kSrTransitVd = 96;
constexpr int kSrTransitCount = 104;
constexpr int kSrIpgCount = 108;
constexpr int kSrIpgSum = 112;
constexpr int kSrLostHi = 116;
constexpr int kSrOooHi = 120;
constexpr int kSrDgramsHi = 124;
constexpr int kSrWideM2Hi = 8;
constexpr int kSrWideM2Lo = 12;
// 1 s² is 1e12 µs².
constexpr double kM2Scale = 1e12;  // seconds squared to microseconds squared
// 2^31: the smallest whole value that no longer fits the real field's 32-bit whole part.
constexpr double kRealWholeLimit = 2147483648.0;

// Rounded to the microsecond rather than truncated, so that the client prints
// the figure the server printed from the same value.
void put_real_rounded(uint8_t *p, double r) {
    // Example: 0.0012344 becomes 0.001234. NaN and infinities pass through unchanged.
    put_real(p, std::isfinite(r) ? std::round(r * 1e6) / 1e6 : r);
}

// The M2 of a few thousand transits a few milliseconds apart is beyond the
// real field's whole part; such a value also travels as a 64-bit count of
// microseconds squared in the leading bytes, which are zero otherwise.
void put_transit_m2(uint8_t *buf, double m2_s2) {
    // Example: 0.005 s² is 5e9 µs², which is at least 2^31, so the rounded count 5000000000 also
    // goes into bytes 8 to 15.
    const double m2_us2 = m2_s2 * kM2Scale;
    put_real_rounded(buf + kSrTransitM2, m2_us2);
    // NaN fails this comparison too, so it writes no wide count.
    if (!(m2_us2 >= kRealWholeLimit)) return;
    const double wide = std::round(m2_us2);
    const uint64_t count =
        wide >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(wide);
    put64_split(buf + kSrWideM2Lo, buf + kSrWideM2Hi, count);
}

double get_transit_m2(const uint8_t *buf) {
    const double m2_us2 = get_real(buf + kSrTransitM2);
    const uint64_t wide = get64_split(buf + kSrWideM2Lo, buf + kSrWideM2Hi);
    // The wide count is used only when the real field's whole part reads as INT32_MAX and the wide
    // bytes are nonzero; otherwise the real field is used.
    if (get32s(buf + kSrTransitM2) == INT32_MAX && wide != 0)
        return static_cast<double>(wide) / kM2Scale;
    return m2_us2 / kM2Scale;
}
}  // namespace

int hdr_server_report_write(uint8_t *buf, size_t cap, const UdpServerReport &r) {
    if (cap < static_cast<size_t>(kServerReportLen)) return kHdr_TooShort;
    // Zeroing first leaves bytes 0 to 15 zero unless put_transit_m2 writes the wide count there.
    memset(buf, 0, kServerReportLen);
    // The writer always sets HDR_V1 and HDR_SEQNO64, so a reader of this report needs the full
    // length. HDR_EXTEND follows enhanced.
    put32(buf + kSrFlags, HDR_V1 | HDR_SEQNO64 | (r.enhanced ? HDR_EXTEND : 0));
    put64_split(buf + kSrBytesLo, buf + kSrBytesHi, r.total_bytes);
    put_real_rounded(buf + kSrEndTime, r.end_time_s);
    put64_split(buf + kSrLostLo, buf + kSrLostHi, r.lost);
    put64_split(buf + kSrOooLo, buf + kSrOooHi, r.out_of_order);
    put64_split(buf + kSrDgramsLo, buf + kSrDgramsHi, r.datagrams);
    put_real_rounded(buf + kSrJitter, r.jitter_s);
    put_real_rounded(buf + kSrTransitMin, r.transit_min_s);
    put_real_rounded(buf + kSrTransitMax, r.transit_max_s);
    put_real_rounded(buf + kSrTransitSum, r.transit_sum_s);
    put_real_rounded(buf + kSrTransitMean, r.transit_mean_s);
    put_transit_m2(buf, r.transit_m2_s2);
    put_real_rounded(buf + kSrTransitVd, r.transit_variance_term);
    put32(buf + kSrTransitCount, r.transit_count);
    put32(buf + kSrIpgCount, r.ipg_count);
    put32(buf + kSrIpgSum, r.ipg_sum);
    return kServerReportLen;
}

int hdr_server_report_read(const uint8_t *buf, int len, UdpServerReport *r) {
    // The flags sit at bytes 16 to 19, so those must have arrived.
    if (len < kSrFlags + 4) return kHdr_TooShort;
    const uint32_t flags = get32(buf + kSrFlags);
    const bool enhanced = (flags & HDR_EXTEND) != 0;
    const bool seqno64 = (flags & HDR_SEQNO64) != 0;
    // A plain report needs 56 bytes, up to the jitter, and an enhanced one 116. With 64-bit counts
    // the whole report is needed, enhanced or not.
    int need = kSrTransitMin;
    if (enhanced) need = kSrIpgSum + 4;
    if (seqno64) need = kServerReportLen;
    if (len < need) return kHdr_TooShort;
    // The length is checked before HDR_V1, so a short report is reported as too short even when
    // its flags are wrong.
    if (!(flags & HDR_V1)) return kHdr_BadValue;
    *r = UdpServerReport();
    r->enhanced = enhanced;
    r->seqno64 = seqno64;
    r->total_bytes = get64_split(buf + kSrBytesLo, buf + kSrBytesHi);
    r->end_time_s = get_real(buf + kSrEndTime);
    // Reads the 32-bit low words first; with 64-bit counts they are replaced by the full values.
    r->lost = get32(buf + kSrLostLo);
    r->out_of_order = get32(buf + kSrOooLo);
    r->datagrams = get32(buf + kSrDgramsLo);
    if (seqno64) {
        r->lost = get64_split(buf + kSrLostLo, buf + kSrLostHi);
        r->out_of_order = get64_split(buf + kSrOooLo, buf + kSrOooHi);
        r->datagrams = get64_split(buf + kSrDgramsLo, buf + kSrDgramsHi);
    }
    r->jitter_s = get_real(buf + kSrJitter);
    // Without the enhanced flag, the transit and gap fields keep the zeros from the reset.
    if (enhanced) {
        r->transit_min_s = get_real(buf + kSrTransitMin);
        r->transit_max_s = get_real(buf + kSrTransitMax);
        r->transit_sum_s = get_real(buf + kSrTransitSum);
        r->transit_mean_s = get_real(buf + kSrTransitMean);
        r->transit_m2_s2 = get_transit_m2(buf);
        r->transit_variance_term = get_real(buf + kSrTransitVd);
        r->transit_count = get32(buf + kSrTransitCount);
        r->ipg_count = get32(buf + kSrIpgCount);
        r->ipg_sum = get32(buf + kSrIpgSum);
    }
    return kHdr_Ok;
}
