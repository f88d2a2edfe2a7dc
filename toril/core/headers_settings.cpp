// The test header between a thread_Settings record and the wire: the client
// writes it from its record, the server checks it (headers.cpp) and only then
// applies it to its own record or builds the record of its sending side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/warn.h"
#include "toril/core/headers.h"
#include "toril/core/headers_bytes.h"

using namespace hdrbytes;

namespace {

// Used by generate_udp when the record's rate is zero; with packet-per-second units this default
// is then multiplied by the packet size in bits, like any other rate.
constexpr uint64_t kUdpDefaultRate_bps = 1048576;
// put_rate clamps to this value. The low word takes bits 0..31 and bits 32..55 fill the top three
// bytes of the high word, so 2^40 goes out as lo 0 and hi 0x00010000.
constexpr uint64_t kRateMax56 = (1ULL << 56) - 1;  // what the two rate words hold
// Added only when the sending record is a copy of the server record; the sum saturates at
// UINT64_MAX instead of wrapping.
constexpr uint64_t kStretchAmount = 200;           // two seconds longer, in hundredths

// TCP offsets
constexpr int kTcpUpper = 32;
constexpr int kTcpVersionHi = 36;
constexpr int kTcpVersionLo = 40;
constexpr int kTcpTos = 46;
constexpr int kTcpRateLo = 48;
constexpr int kTcpRateHi = 52;
constexpr int kTcpPrefetch = 56;
constexpr int kTcpStart = 64;
constexpr int kTcpFqLo = 72;
constexpr int kTcpFqHi = 76;
constexpr int kTcpBlock = 80;
// Header length without the start time and fair-queue words; generate_tcp grows it to kTcpTimedLen
// when those 20 bytes at 60..79 are filled.
constexpr int kTcpBaseLen = 60;
constexpr int kTcpTimedLen = 80;

// UDP offsets
constexpr int kUdpV1 = 16;
constexpr int kUdpUpper = 48;
constexpr int kUdpVersionHi = 52;
constexpr int kUdpVersionLo = 56;
constexpr int kUdpTos = 62;
constexpr int kUdpRateLo = 64;
constexpr int kUdpRateHi = 68;
constexpr int kUdpStart = 112;
constexpr int kUdpFqLo = 120;
constexpr int kUdpFqHi = 124;
constexpr int kUdpBlock = 128;
constexpr int kUdpIsochHdrLen = 92;  // header length (before the datagram header) with the block

// Four 8-byte words: the four reals of the isochronous block, or the real, size word and real of
// the burst block.
constexpr int kBlockLen = 32;

bool is_udp(const thread_Settings *s) {
    return (s->option_flags & OPT_UDP) != 0;
}

// True when the server is to send, alone or alongside the client; the settings blocks and the
// HDR_V2 flag that such a server needs depend on this.
bool reverse_or_fd(const thread_Settings *s) {
    return (s->test_flags & (TEST_REVERSE | TEST_FULL_DUPLEX)) != 0;
}

void put_rate(uint8_t *lo, uint8_t *hi, uint64_t rate) {
    rate = std::min(rate, kRateMax56);
    put32(lo, static_cast<uint32_t>(rate));
    // Bits 32..55 are shifted into the top 24 bits of the high word, so its low byte stays zero.
    put32(hi, static_cast<uint32_t>((rate >> 32) & 0xFFFFFF) << 8);
}

void put_isoch_block(uint8_t *p, const thread_Settings *s) {
    put_real(p, s->frame_rate);
    put_real(p + 8, s->isoch_mean);
    put_real(p + 16, s->variance);
    put_real(p + 24, s->burst_ipg);
}

void put_burst_block(uint8_t *p, const thread_Settings *s) {
    put_real(p, s->frame_rate);
    // Bytes 12..15 and 24..31 stay as the zeros written by generate_tcp's memset.
    put32(p + 8, static_cast<uint32_t>(s->burst_size));
    put_real(p + 16, s->variance);
}

uint32_t legacy_flags(const thread_Settings *s) {
    // A dual test maps to HDR_V1 with HDR_RUN_NOW and a trade-off test to HDR_V1 alone;
    // apply_legacy_mode reverses this mapping on the server.
    if ((s->option_flags & OPT_COMPAT) || s->test_mode == kTest_Normal) return 0;
    return HDR_V1 | (s->test_mode == kTest_DualTest ? HDR_RUN_NOW : 0);
}

// A client that reads the server's notices says so; a server's own sending
// side reads none.
uint32_t notices_flag(const thread_Settings *s) {
    const bool reads = (s->extra_flags & EXT_NOTICES) && !(s->test_flags & TEST_SERVER_REVERSE);
    return reads ? HDR_NOTICES : 0;
}

int generate_tcp(const thread_Settings *c, uint8_t *buf, size_t cap, int64_t start_sec,
                 int64_t start_usec, uint16_t upper) {
    // Nothing is written when cap is short; the negative code tells the caller why.
    if (cap < static_cast<size_t>(kTcpClientHdrSpace)) return kHdr_TooShort;
    const uint32_t tf = c->test_flags;
    const uint32_t xf = c->extra_flags;
    const bool rev_fd = reverse_or_fd(c);
    // The whole header space, not just buf_len bytes, so reserved bytes of a
    // header longer than buf_len go out as zero too.
    memset(buf, 0, kTcpClientHdrSpace);
    put32(buf + kTcpVersionHi, kHdrVersionHi);
    put32(buf + kTcpVersionLo, kHdrVersionLo);
    put16(buf + kTcpTos, static_cast<uint16_t>(c->tos));
    if (c->option_flags & OPT_RATE_SET) put_rate(buf + kTcpRateLo, buf + kTcpRateHi, c->rate);
    Settings_GenerateClientHdrV1(c, buf);

    uint32_t flags = HDR_EXTEND | legacy_flags(c) | notices_flag(c);
    // HDR_PEERDETECT makes Settings_TestAckWanted ask the server for an ack.
    if (tf & TEST_PEER_DETECT) flags |= HDR_V2 | HDR_PEERDETECT;
    int len = kTcpBaseLen;
    // Any of these four flags writes both the start time and the fair-queue words, even when only
    // one of them is used. Only trip times and fq rate get an upper bit here, because
    // UPPER_START_TIME comes from the caller.
    if (tf & (TEST_TRIP_TIMES | TEST_FQ_RATE | TEST_TXSTART | TEST_ISOCH)) {
        put_time(buf + kTcpStart, start_sec, start_usec);
        put64_split(buf + kTcpFqLo, buf + kTcpFqHi, c->fq_rate);
        len = kTcpTimedLen;
        if (tf & TEST_TRIP_TIMES) upper |= UPPER_TRIP_TIMES;
        if (tf & TEST_FQ_RATE) upper |= UPPER_FQ_RATE;
    }
    // The prefetch word is sent only when the server sends, which is the only case where the
    // reader takes it.
    if ((xf & EXT_WRITE_PREFETCH) && rev_fd) {
        put32(buf + kTcpPrefetch, static_cast<uint32_t>(c->write_prefetch));
        upper |= UPPER_WRITE_PREFETCH;
    }
    // Reverse alone leaves the quickack bit out; reverse with full duplex, or neither, keeps it.
    if ((xf & EXT_QUICKACK) && !((tf & TEST_REVERSE) && !(tf & TEST_FULL_DUPLEX))) {
        upper |= UPPER_QUICKACK;
    }
    // A burst block takes precedence over an isochronous one. In isochronous mode UPPER_ISOCH is
    // always set, but the block of settings goes out only when the server sends.
    if (xf & EXT_BURST) {
        put_burst_block(buf + kTcpBlock, c);
        upper |= UPPER_BURST;
        len += kBlockLen;
    } else if (tf & TEST_ISOCH) {
        upper |= UPPER_ISOCH;
        if (rev_fd) {
            put_isoch_block(buf + kTcpBlock, c);
            len += kBlockLen;
        }
    }
    // The server reads the reverse and full-duplex upper bits only when HDR_V2 is set.
    if (rev_fd) flags |= HDR_V2;
    put16(buf + kTcpUpper, upper);

    int key_len = 0;
    // The key follows the counted header as a 2-byte length word and then the key bytes. The word
    // is counted in the header length and the key is not. For len 60 and a key of 8 bytes, the
    // word sits at 60..61, the flags carry 62, the key fills 62..69, and the function returns 70.
    // Settings_ClientKeyLen finds the word as the last two counted bytes.
    if ((tf & TEST_PERMIT_KEY) && !(tf & TEST_SERVER_REVERSE) && c->permit_key[0] != '\0') {
        key_len = static_cast<int>(strnlen(c->permit_key, kPermitKeyMax));
        put16(buf + len, static_cast<uint16_t>(key_len));
        memcpy(buf + len + 2, c->permit_key, key_len);
        len += 2;
        flags |= HDR_KEYCHECK;
    }
    // The length sits in bits 1..8 of the flags word, which Settings_ClientTestHdrLen reads back
    // with (flags >> 1) & 0xFF, so it must stay below 256.
    flags |= HDR_LEN | (static_cast<uint32_t>(len) << 1);
    put32(buf, flags);
    return len + key_len;
}

int generate_udp(const thread_Settings *c, uint8_t *buf, size_t cap, int64_t start_sec,
                 int64_t start_usec, uint16_t upper) {
    // Same contract as generate_tcp: a short cap writes nothing and returns kHdr_TooShort.
    if (cap < static_cast<size_t>(kUdpClientHdrSpace)) return kHdr_TooShort;
    const uint32_t tf = c->test_flags;
    const bool rev_fd = reverse_or_fd(c);
    memset(buf, 0, kUdpClientHdrSpace);
    put32(buf + kUdpVersionHi, kHdrVersionHi);
    put32(buf + kUdpVersionLo, kHdrVersionLo);
    put16(buf + kUdpTos, static_cast<uint16_t>(c->tos));
    uint64_t rate = c->rate ? c->rate : kUdpDefaultRate_bps;
    // A sending server works in bits per second.
    if (c->rate_units == kRate_PPS && (rev_fd || c->test_mode != kTest_Normal)) {
        const uint64_t per_packet_bits = 8 * static_cast<uint64_t>(std::max(c->buf_len, 0));
        rate = (per_packet_bits && rate > kRateMax56 / per_packet_bits) ? kRateMax56
                                                                        : rate * per_packet_bits;
    }
    put_rate(buf + kUdpRateLo, buf + kUdpRateHi, rate);
    Settings_GenerateClientHdrV1(c, buf + kUdpV1);

    // 64-bit sequence numbers are always announced; the server sets TEST_SEQNO64 from this flag.
    uint32_t flags = HDR_EXTEND | HDR_SEQNO64 | legacy_flags(c) | notices_flag(c);
    int len = kTcpBaseLen;
    if (tf & TEST_L2CHECKS) {
        flags |= HDR_UDPTESTS;
        upper |= UPPER_L2CHECKS;
        // The server treats this bit as authoritative both ways, clearing OPT_IPV6 when it is
        // absent under HDR_UDPTESTS.
        if (c->option_flags & OPT_IPV6) upper |= UPPER_IPV6;
    }
    if (tf & TEST_ISOCH) {
        flags |= HDR_EXTEND | HDR_UDPTESTS;
        // Only a sending server needs the isochronous settings, so only then are the block and
        // UPPER_ISOCH_SETTINGS sent and the length raised to kUdpIsochHdrLen.
        if (rev_fd) {
            put_isoch_block(buf + kUdpBlock, c);
            upper |= UPPER_ISOCH | UPPER_ISOCH_SETTINGS;
            len = kUdpIsochHdrLen;
        } else {
            upper |= UPPER_ISOCH;
        }
    }
    if (rev_fd) flags |= HDR_V2 | HDR_UDPTESTS;
    if (tf & TEST_NO_UDP_FIN) {
        flags |= HDR_EXTEND | HDR_UDPTESTS;
        upper |= UPPER_NO_UDP_FIN;
    }
    if (c->extra_flags & EXT_LINE_RATE) {
        flags |= HDR_EXTEND | HDR_UDPTESTS;
        upper |= UPPER_LINE_RATE;
    }
    // The start time goes out for trip times or a transmit start time, and the fq words only for
    // the fq rate, so each needs its own check.
    if (tf & (TEST_TRIP_TIMES | TEST_FQ_RATE | TEST_TXSTART)) {
        flags |= HDR_UDPTESTS;
        if (tf & (TEST_TRIP_TIMES | TEST_TXSTART)) {
            put_time(buf + kUdpStart, start_sec, start_usec);
            if (tf & TEST_TRIP_TIMES) upper |= UPPER_TRIP_TIMES;
        }
        if (tf & TEST_FQ_RATE) {
            put64_split(buf + kUdpFqLo, buf + kUdpFqHi, c->fq_rate);
            upper |= UPPER_FQ_RATE;
        }
    }
    if (tf & (TEST_TRIP_TIMES | TEST_FQ_RATE | TEST_ISOCH)) len += kBlockLen;
    put16(buf + kUdpUpper, upper);
    // Up to here len counts from the v1 block. Adding the datagram header gives the length carried
    // in the flags, so a plain header is 60 plus kUdpHdrLen and one with trip times is 92 plus
    // kUdpHdrLen.
    len += kUdpHdrLen;
    flags |= HDR_LEN | (static_cast<uint32_t>(len) << 1);
    put32(buf + kUdpV1, flags);
    return len;
}

// Start-time and trip-time rules of a received header; a time the header
// did not carry validly counts as outside the window.
void apply_start_times(thread_Settings *s, const ClientHdr &h, int64_t now_sec) {
    // A missing time, or microseconds of a million or more, sets away to INT64_MAX so that it
    // fails every window test below.
    const bool valid = h.has_start && h.start_usec < 1000000;
    const int64_t away = valid ? std::llabs(h.start_sec - now_sec) : INT64_MAX;
    if (h.upper & UPPER_START_TIME) {
        // The window is inclusive and one second wider than the constant. With a window of W, a
        // start time W + 1 seconds away is still accepted.
        if (away <= kHdrTxStartWindow_s + 1) {
            s->txstart_sec = h.start_sec;
            s->txstart_usec = h.start_usec;
            s->test_flags |= TEST_TXSTART;
        } else {
            printf(
                "WARN: ignore --txstart-time because client didn't provide valid start "
                "timestamp within %d seconds of now\n",
                kHdrTxStartWindow_s);
            s->test_flags &= ~TEST_TXSTART;
            s->txstart_sec = 0;
            s->txstart_usec = 0;
        }
    }
    // This check runs after the start-time check because it reads TEST_TXSTART. With a start time
    // in force, any valid time is accepted as the trip start; without one, the trip window
    // applies.
    if (h.upper & UPPER_TRIP_TIMES) {
        const bool in_window =
            (s->test_flags & TEST_TXSTART) ? valid : away <= kHdrTripWindow_s + 1;
        if (in_window) {
            s->trip_start_sec = h.start_sec;
            s->trip_start_usec = h.start_usec;
            s->test_flags |= TEST_TRIP_TIMES;
            s->option_flags |= OPT_ENHANCED;
        } else {
            printf(
                "WARN: ignore --trip-times because client didn't provide valid start "
                "timestamp within %d seconds of now\n",
                kHdrTripWindow_s);
            s->test_flags &= ~TEST_TRIP_TIMES;
            s->trip_start_sec = 0;
            s->trip_start_usec = 0;
        }
    }
}

void apply_legacy_mode(thread_Settings *s, uint32_t flags) {
    // HDR_V1 without HDR_V2 marks a legacy peer; a header that has both leaves test_mode
    // unchanged.
    if ((flags & HDR_V1) && !(flags & HDR_V2)) {
        s->test_mode = (flags & HDR_RUN_NOW) ? kTest_DualTest : kTest_TradeOff;
    }
}

// Makes buf large enough for new_len (a fresh zeroed buffer when the old one
// is too small). false: no memory, the record is unchanged.
bool ensure_buffer(thread_Settings *s, int32_t new_len) {
    const size_t wanted = Settings_BufferSize(new_len);
    // The buffer never shrinks: a fresh one is sized for the larger of the two lengths. The old
    // contents are not copied, and the old buffer is freed only after calloc succeeds.
    if (s->buf && wanted <= Settings_BufferSize(s->buf_len)) return true;
    char *fresh = static_cast<char *>(calloc(1, std::max(wanted, Settings_BufferSize(s->buf_len))));
    if (!fresh) return false;
    free(s->buf);
    s->buf = fresh;
    return true;
}

// The v1 fields of a sending record (already checked).
void apply_v1(thread_Settings *s, const ClientHdr &h) {
    s->port = h.port;
    s->threads = 1;
    // A buf_len of zero means the client set no length, so the record keeps its own.
    if (h.buf_len != 0) {
        s->buf_len = h.buf_len;
        s->option_flags |= OPT_LEN_SET;
    }
    // A negative amount means time mode, which is how Settings_GenerateClientHdrV1 encodes it. For
    // example, -1000 becomes time mode with amount 1000. The 64-bit negation also handles
    // INT32_MIN.
    if (h.amount < 0) {
        s->option_flags |= OPT_TIME_MODE;
        s->amount = static_cast<uint64_t>(-static_cast<int64_t>(h.amount));
    } else {
        s->option_flags &= ~OPT_TIME_MODE;
        s->amount = static_cast<uint64_t>(h.amount);
    }
}

void apply_isoch(thread_Settings *s, const ClientHdr &h) {
    s->frame_rate = h.isoch_fps;
    s->isoch_mean = h.isoch_mean;
    s->variance = h.isoch_variance;
    s->burst_ipg = h.isoch_ipg;
}

void set_peer_host(thread_Settings *s) {
    // Any family other than IPv4 or IPv6 leaves the host as the empty string.
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr_storage &peer = s->peer;
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr, text,
                  sizeof(text));
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr, text,
                  sizeof(text));
    }
    free(s->host);
    s->host = strndup(text, kHdrPeerHostMax);
}

void set_pacing_rate(int sock, uint64_t rate) {
    if (sock < 0) return;
    int rc = 0;
    // The option value is passed as 32 bits when the rate fits and as 64 bits otherwise. A failure
    // is only warned about, so the test goes on without pacing.
    if (rate <= UINT32_MAX) {
        const uint32_t rate32 = static_cast<uint32_t>(rate);
        rc = setsockopt(sock, SOL_SOCKET, SO_MAX_PACING_RATE, &rate32, sizeof(rate32));
    } else {
        rc = setsockopt(sock, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof(rate));
    }
    if (rc < 0) WARN_ERRNO("setsockopt SO_MAX_PACING_RATE");
}

}  // namespace

int Settings_GenerateClientHdrV1(const thread_Settings *c, uint8_t *v1) {
    // Word 0 is left zero for the flags that the callers write last, and bytes 16..19 stay zero.
    memset(v1, 0, kClientHdrV1Len);
    put32(v1 + 4, static_cast<uint32_t>(c->threads));
    put32(v1 + 8, c->listen_port ? c->listen_port : c->port);
    // Zero when no length was set, which apply_v1 on the server reads as keeping its own length.
    put32(v1 + 12, (c->option_flags & OPT_LEN_SET) ? static_cast<uint32_t>(c->buf_len) : 0);
    int32_t amount = 0;
    if (c->option_flags & OPT_TIME_MODE) {
        // Longer than the word holds: the longest time it can carry.
        amount = (c->amount >= 0x80000000ULL) ? INT32_MIN : -static_cast<int32_t>(c->amount);
    } else {
        // In byte mode the amount is clamped to INT32_MAX, so it cannot turn negative and be read
        // as time mode.
        amount = static_cast<int32_t>(std::min<uint64_t>(c->amount, INT32_MAX));
    }
    put32(v1 + 20, static_cast<uint32_t>(amount));
    return kClientHdrV1Len;
}

int Settings_GenerateClientHdr(const thread_Settings *c, uint8_t *buf, size_t cap,
                               int64_t start_sec, int64_t start_usec) {
    const bool udp = is_udp(c);
    // The small trip-time header is all zeros apart from the flags word; the server takes the
    // start time from the datagram header instead.
    if (udp && (c->extra_flags & EXT_SMALL_TRIPTIME)) {
        if (cap < static_cast<size_t>(kSmallTripHdrLen)) return kHdr_TooShort;
        memset(buf, 0, kSmallTripHdrLen);
        put32(buf + kUdpV1, HDR_SMALL_TRIPTIME | notices_flag(c));
        return kSmallTripHdrLen;
    }
    uint16_t upper = 0;
    if (!(c->option_flags & OPT_COMPAT)) {
        if (c->test_flags & TEST_REVERSE) upper |= UPPER_REVERSE;
        if (c->test_flags & TEST_FULL_DUPLEX) upper |= UPPER_FULL_DUPLEX;
    }
    // A zero start time is treated as absent, so UPPER_START_TIME is not sent for it.
    if ((c->test_flags & TEST_TXSTART) && (start_sec != 0 || start_usec != 0)) {
        upper |= UPPER_START_TIME;
    }
    if (udp) return generate_udp(c, buf, cap, start_sec, start_usec, upper);
    if (c->extra_flags & EXT_BOUNCEBACK) {
        if (cap < static_cast<size_t>(kBounceBackHdrLen)) return kHdr_TooShort;
        // Only the flags word is written, and the shorter first length is returned, even though
        // cap must hold the full bounce-back header.
        put32(buf, HDR_BOUNCEBACK);
        return kBounceBackFirstLen;
    }
    return generate_tcp(c, buf, cap, start_sec, start_usec, upper);
}

int Settings_ClientTestHdrLen(uint32_t flags, const thread_Settings *server) {
    const bool has_parts = (flags & (HDR_V1 | HDR_EXTEND | HDR_V2)) != 0;
    // A header with none of these parts counts as absent (0) unless the server requires a key.
    if (!has_parts && !(server->test_flags & TEST_PERMIT_KEY)) return 0;
    int len = 0;
    if (flags & HDR_LEN) {
        len = static_cast<int>((flags >> 1) & 0xFF);
    } else {
        // Without HDR_LEN the length is added up from the parts present, which cannot account for
        // a key, so a key check without HDR_LEN is rejected.
        if (flags & HDR_KEYCHECK) return kHdr_BadLength;
        if (flags & (HDR_V1 | HDR_EXTEND)) len += kClientHdrV1Len;
        if (flags & (HDR_EXTEND | HDR_V2)) len += 36;
    }
    int need = 0;
    if (flags & HDR_V1) need = kClientHdrV1Len;
    if (flags & HDR_V2) need = 36;
    // Each later assignment overrides the earlier ones, so the largest part decides. A key adds
    // its 2-byte length word, so HDR_LEN with HDR_EXTEND and HDR_KEYCHECK needs 62: a length of 62
    // passes and 60 fails.
    if (flags & HDR_EXTEND) need = kTcpBaseLen;
    if (flags & HDR_KEYCHECK) need = std::max(need, 4) + 2;
    if ((len > 0 && len < 4) || len < need) return kHdr_BadLength;
    return len;
}

int Settings_ClientKeyLen(const uint8_t *hdr, int len, int hdr_len) {
    // Six bytes is the smallest header that holds a key, the 4-byte flags word and the 2-byte
    // length word. hdr_len cannot pass the bytes actually read.
    if (hdr_len < 6 || hdr_len > len) return kHdr_TooShort;
    const int key_len = get16(hdr + hdr_len - 2);
    if (key_len < kHdrKeyMinLen || key_len > kPermitKeyMax) return kHdr_BadLength;
    return key_len;
}

int Settings_ReadClientSettingsV1(thread_Settings *s, const uint8_t *v1, int len) {
    if (len < kClientHdrV1Len) return kHdr_TooShort;
    ClientHdr h = ClientHdr();
    if (int r = read_v1_block(v1, is_udp(s), &h); r != kHdr_Ok) return r;
    // The buffer is made ready before any field changes, so a failure here leaves s untouched.
    if (!ensure_buffer(s, h.buf_len ? h.buf_len : s->buf_len)) return kHdr_NoMemory;
    apply_v1(s, h);
    return kHdr_Ok;
}

int Settings_ReadClientSettingsIsoch(thread_Settings *s, const uint8_t *block, int len) {
    if (len < kBlockLen) return kHdr_TooShort;
    ClientHdr h = ClientHdr();
    if (int r = read_isoch_block(block, &h); r != kHdr_Ok) return r;
    apply_isoch(s, h);
    return kHdr_Ok;
}

int Settings_ReadClientHdrTcp(thread_Settings *s, const uint8_t *hdr, int len, int64_t now_sec) {
    ClientHdr h;
    if (int r = hdr_client_read(hdr, len, false, &h); r != kHdr_Ok) return r;
    // The length of the first read is kept whether or not the header had any optional parts.
    s->first_read_len = len;
    const uint32_t flags = h.flags;
    apply_legacy_mode(s, flags);
    if (h.has_extend) {
        s->tos = h.tos;
        s->peer_version_hi = h.version_hi;
        s->peer_version_lo = h.version_lo;
        if (h.upper & UPPER_ISOCH) s->test_flags |= TEST_ISOCH;
        apply_start_times(s, h, now_sec);
        if (h.has_burst) {
            s->option_flags |= OPT_ENHANCED;
            s->test_flags |= TEST_FRAME_INTERVAL;
            s->extra_flags |= EXT_BURST;
            // A frame rate of zero is read as one frame per second.
            s->frame_rate = (h.burst_frame_rate == 0.0) ? 1.0 : h.burst_frame_rate;
        }
    }
    if ((flags & HDR_V2) && h.has_upper) {
        // Full duplex also sets TEST_SERVER_REVERSE, so the check of write_prefetch below holds
        // for both full-duplex and reverse tests.
        if (h.upper & UPPER_FULL_DUPLEX) s->test_flags |= TEST_FULL_DUPLEX | TEST_SERVER_REVERSE;
        if (h.upper & UPPER_REVERSE) {
            s->test_flags |= TEST_SERVER_REVERSE;
            s->thread_mode = kMode_Client;
        }
    }
    if ((s->test_flags & (TEST_FULL_DUPLEX | TEST_SERVER_REVERSE)) && h.has_extend &&
        (h.upper & UPPER_WRITE_PREFETCH)) {
        s->write_prefetch = h.write_prefetch;
        // A prefetch value of zero or less is stored but does not turn EXT_WRITE_PREFETCH on.
        if (h.write_prefetch > 0) s->extra_flags |= EXT_WRITE_PREFETCH;
    }
    if (h.has_upper && (h.upper & UPPER_QUICKACK)) s->extra_flags |= EXT_QUICKACK;
    return kHdr_Ok;
}

int Settings_ReadClientHdrUdp(thread_Settings *s, const uint8_t *dgram, int len, int64_t now_sec) {
    ClientHdr h;
    if (int r = hdr_client_read(dgram, len, true, &h); r != kHdr_Ok) return r;
    const uint32_t flags = h.flags;
    if (flags & HDR_SEQNO64) s->test_flags |= TEST_SEQNO64;
    if (flags & HDR_SMALL_TRIPTIME) {
        UdpHdr u;
        hdr_udp_read(dgram, len, (flags & HDR_SEQNO64) != 0, &u);
        // The start time comes from the first datagram that arrives, so a lost or reordered first
        // datagram moves it.
        if (u.seqno != 1) {
            printf(
                "WARN: first received packet (id=%d) was not first sent packet, report start "
                "time will be off\n",
                static_cast<int>(static_cast<int32_t>(u.seqno)));
        }
        // A header is built holding only the trip-time bit and the send time, so that
        // apply_start_times applies the trip window to the datagram's own time.
        ClientHdr trip = ClientHdr();
        trip.upper = UPPER_TRIP_TIMES;
        trip.has_start = true;
        trip.start_sec = u.sent_sec;
        trip.start_usec = u.sent_usec;
        apply_start_times(s, trip, now_sec);
        s->option_flags |= OPT_ENHANCED;
        // This returns early, so none of the later flags of a small trip-time header are read.
        return kHdr_Ok;
    }
    apply_legacy_mode(s, flags);
    if (h.has_extend) {
        s->tos = h.tos;
        s->peer_version_hi = h.version_hi;
        s->peer_version_lo = h.version_lo;
        apply_start_times(s, h, now_sec);
    }
    if ((flags & HDR_UDPTESTS) && h.has_upper) {
        if (h.upper & UPPER_ISOCH) s->test_flags |= TEST_ISOCH;
        if (h.upper & UPPER_IPV6) {
            s->option_flags |= OPT_IPV6;
        } else {
            s->option_flags &= ~OPT_IPV6;
        }
        if (h.upper & UPPER_L2CHECKS) s->test_flags |= TEST_L2CHECKS;
        if (h.upper & UPPER_NO_UDP_FIN) s->test_flags |= TEST_NO_UDP_FIN;
        if (h.upper & UPPER_LINE_RATE) s->extra_flags |= EXT_LINE_RATE;
    }
    if ((flags & HDR_V2) && h.has_upper) {
        if (h.upper & UPPER_FULL_DUPLEX) s->test_flags |= TEST_FULL_DUPLEX | TEST_SERVER_REVERSE;
        if (h.upper & UPPER_REVERSE) {
            s->thread_mode = kMode_Client;
            // In a UDP reverse test, the sending server also sends no final datagram and prints no
            // settings report.
            s->test_flags |= TEST_SERVER_REVERSE | TEST_NO_UDP_FIN;
            s->option_flags &= ~OPT_REPORT_SETTINGS;
        }
    }
    return kHdr_Ok;
}

bool Settings_TestAckWanted(uint32_t flags) {
    // HDR_EXTEND alone asks for an ack, and adding HDR_V2 withdraws the request unless
    // HDR_PEERDETECT is set.
    return ((flags & HDR_EXTEND) && !(flags & HDR_V2)) || (flags & HDR_PEERDETECT);
}

int Settings_GenerateClientSettings(thread_Settings *server, thread_Settings **client,
                                    const uint8_t *hdr, int len) {
    *client = nullptr;
    const bool udp = is_udp(server);
    ClientHdr h;
    if (int r = hdr_client_read(hdr, len, udp, &h); r != kHdr_Ok) return r;
    const uint32_t flags = h.flags;
    const bool legacy = (flags & HDR_V1) && !(flags & HDR_V2);
    const bool full_duplex = (server->test_flags & TEST_FULL_DUPLEX) != 0;
    const bool server_reverse = (server->test_flags & TEST_SERVER_REVERSE) != 0;
    // No sending side is needed here. kHdr_Ok comes back with *client still null, so callers must
    // check the pointer, not only the result.
    if (!full_duplex && !legacy && !server_reverse) return kHdr_Ok;
    if (!h.has_v1) return kHdr_BadValue;

    // In full duplex or legacy mode, the sending side gets its own copy. In a plain reverse test,
    // the server record itself becomes the client.
    const bool copied = full_duplex || legacy;
    thread_Settings *c = server;
    if (copied) {
        Settings_Copy(server, &c, false);
        if (flags & HDR_V1) c->test_flags &= ~TEST_FULL_DUPLEX;
    }
    // Everything is checked; only memory can fail from here on, and that
    // before any field of the server record changes.
    if (!ensure_buffer(c, h.buf_len ? h.buf_len : c->buf_len)) {
        if (copied) Settings_Destroy(c);
        return kHdr_NoMemory;
    }

    c->thread_mode = kMode_Client;
    apply_v1(c, h);
    // Only a copy stretches the server record's amount; in a plain reverse test, c is the server
    // record itself.
    if (copied) {
        server->amount =
            (c->amount > UINT64_MAX - kStretchAmount) ? UINT64_MAX : c->amount + kStretchAmount;
    }
    if (legacy) {
        c->test_flags |= TEST_SERVER_REVERSE;
        c->test_mode = (flags & HDR_RUN_NOW) ? kTest_DualTest : kTest_TradeOff;
    }
    if (h.has_extend) {
        c->rate = h.rate;
        if (udp) {
            if (h.upper & UPPER_NO_UDP_FIN) c->test_flags |= TEST_NO_UDP_FIN;
            if (h.upper & UPPER_RATE_PPS) c->rate_units = kRate_PPS;
            if (h.upper & UPPER_LINE_RATE) c->extra_flags |= EXT_LINE_RATE;
        }
        c->tos = h.tos;
        // The isochronous settings are taken only when the record is already in isochronous mode
        // and the header carried the block.
        if ((c->test_flags & TEST_ISOCH) && h.has_isoch) apply_isoch(c, h);
        if (!udp && (c->extra_flags & EXT_BURST) && h.has_burst) {
            c->frame_rate = (h.burst_frame_rate == 0.0) ? 1.0 : h.burst_frame_rate;
            if (h.has_burst_size && h.burst_size > 0) c->burst_size = h.burst_size;
        }
        if (h.has_fq) {
            c->test_flags |= TEST_FQ_RATE;
            c->fq_rate = h.fq_rate;
        }
    }
    c->option_flags |= OPT_NO_SETTINGS_REPORT;
    c->test_flags |= TEST_NO_CONNECT_SYNC;
    c->test_flags &= ~TEST_TXDELAY;
    if (legacy) {
        set_peer_host(c);
    } else {
        c->test_mode = kTest_Normal;
        // Pacing is set on the record's socket right away; set_pacing_rate skips a record without
        // a socket.
        if (c->test_flags & TEST_FQ_RATE) set_pacing_rate(c->sock, c->fq_rate);
    }
    *client = c;
    return kHdr_Ok;
}

int Settings_GenerateTestAck(const thread_Settings *server, uint8_t *buf, size_t cap,
                             int64_t now_sec, int64_t now_usec) {
    TestAck ack = TestAck();
    ack.trip_times = (server->test_flags & TEST_TRIP_TIMES) != 0;
    ack.version_hi = kHdrVersionHi;
    ack.version_lo = kHdrVersionLo;
    // When apply_start_times rejected the trip time, these fields are zero.
    ack.start_sec = server->trip_start_sec;
    ack.start_usec = server->trip_start_usec;
    ack.accept_sec = server->accept_sec;
    ack.accept_usec = server->accept_usec;
    ack.sent_sec = now_sec;
    ack.sent_usec = now_usec;
    return hdr_ack_write(buf, cap, ack);
}

int Settings_ReadBounceBackHdr(thread_Settings *s, const uint8_t *hdr, int len, int max_size) {
    BounceBackHdr b;
    // Any failure to read is reported as too short.
    if (hdr_bounceback_read(hdr, len, &b) != kHdr_Ok) return kHdr_TooShort;
    if (!(b.flags & HDR_BOUNCEBACK)) return kHdr_BadValue;
    if (b.size < static_cast<uint32_t>(kBounceBackHdrLen) || max_size < 0 ||
        b.size > static_cast<uint32_t>(max_size)) {
        return kHdr_BadLength;
    }
    if (b.hold_us < 0 || b.hold_us > kHdrMaxBounceBackHold_us) return kHdr_BadValue;
    if ((b.bb_flags & HDR_BB_TOS) && b.tos > 255) return kHdr_BadValue;
    // A bounce-back test runs by time only if the user asked for a time.
    if (!(s->option_flags & OPT_TIME_SET)) s->option_flags &= ~OPT_TIME_MODE;
    s->extra_flags |= EXT_BOUNCEBACK;
    s->bounceback_size = static_cast<int32_t>(b.size);
    s->bounceback_hold = b.hold_us;
    if (b.bb_flags & HDR_BB_TRIPTIMES) {
        s->test_flags |= TEST_TRIP_TIMES;
        // The client's send time becomes the trip start as it was carried, with no check against a
        // window.
        s->trip_start_sec = b.client_send_sec;
        s->trip_start_usec = b.client_send_usec;
    }
    if (b.bb_flags & HDR_BB_TOS) s->tos = b.tos;
    if (b.bb_flags & HDR_BB_QUICKACK) s->extra_flags |= EXT_QUICKACK;
    return kHdr_Ok;
}
