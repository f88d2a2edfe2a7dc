// The server's notice of a limit: its datagram form, its text and its sending.
#include "quarvel/notice.h"

#include <cstdio>

#include "common/bytes.h"
#include "common/sockaddr.h"

namespace {

// Widens a 64-bit value for the %llu conversions below, which take an unsigned long long.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// A kind value outside the four named cases falls through to the general "limited" headline, so a
// notice from a newer server still prints.
const char *subject_of(NoticeWhat what) {
    switch (what) {
        case NoticeWhat::kTestRefused:
            return "ERROR: server refused the test";
        case NoticeWhat::kReturnRefused:
            return "ERROR: server refused the return test";
        case NoticeWhat::kReturnTrimmed:
            return "WARNING: server trimmed the return test";
        case NoticeWhat::kTestEnded:
            return "WARNING: server ended the test";
    }
    return "WARNING: server limited the test";
}

// The option and the words for its values.
struct LimitWords {
    const char *option;
    const char *unit;  // after the asked value
    bool seconds;      // values in milliseconds, printed in seconds
};

// A limit outside the named cases gets a null option, which notice_text takes as a limit it cannot
// name and prints by number.
LimitWords words_of(NoticeLimit limit) {
    switch (limit) {
        case NoticeLimit::kMaxPerHost:
            return {"--max-per-host", " connections from this address", false};
        case NoticeLimit::kMaxTests:
            return {"--max-tests", " tests at once", false};
        case NoticeLimit::kMaxStreams:
            return {"--max-streams", " streams from this address", false};
        case NoticeLimit::kMaxTestTime:
            return {"--max-test-time", " seconds", true};
        case NoticeLimit::kMaxSendRate:
            return {"--max-send-rate", " bits/sec for each stream", false};
        case NoticeLimit::kMaxBuffer:
            return {"--max-buffer", " bytes of buffer", false};
        case NoticeLimit::kMaxWindow:
            // The window limit is shown under the same --max-buffer option as the buffer; only its
            // unit differs.
            return {"--max-buffer", " bytes of window", false};
    }
    return {nullptr, "", false};
}

}  // namespace

// Writes big-endian fields: magic at 0, version at 4, kind at 8, limit at 10, asked at 12 and
// allowed at 20, so out must hold the 28 bytes written.
void notice_encode(const Notice &notice, uint8_t *out) {
    put_be32(out, kNoticeMagic);
    put_be32(out + 4, kNoticeVersion);
    put_be16(out + 8, static_cast<uint16_t>(notice.what));
    put_be16(out + 10, static_cast<uint16_t>(notice.limit));
    put_be64(out + 12, notice.asked);
    put_be64(out + 20, notice.allowed);
}

// Magic and version are checked once 8 bytes are present, before the full length. A foreign
// datagram of 8 or more bytes is therefore kNotOurs, while ours cut short below kNoticeBytes is
// kTooShort. The kind and limit values are cast without a range check.
NoticeDecode notice_decode(const uint8_t *in, size_t len, Notice *notice) {
    if (len < 8) return NoticeDecode::kTooShort;
    if (get_be32(in) != kNoticeMagic || get_be32(in + 4) != kNoticeVersion)
        return NoticeDecode::kNotOurs;
    if (len < kNoticeBytes) return NoticeDecode::kTooShort;
    notice->what = static_cast<NoticeWhat>(get_be16(in + 8));
    notice->limit = static_cast<NoticeLimit>(get_be16(in + 10));
    notice->asked = get_be64(in + 12);
    notice->allowed = get_be64(in + 20);
    return NoticeDecode::kOk;
}

// Compares only the first min(len, 4) bytes with the magic, so a partial read that could still
// grow into a notice is not refused; len 0 gives true.
bool notice_may_start(const uint8_t *in, size_t len) {
    uint8_t magic[4];
    put_be32(magic, kNoticeMagic);
    for (size_t i = 0; i < len && i < sizeof(magic); ++i)
        if (in[i] != magic[i]) return false;
    return true;
}

// Only the two refused kinds count; a trimmed or ended test still runs.
bool notice_refuses(const Notice &notice) {
    return notice.what == NoticeWhat::kTestRefused || notice.what == NoticeWhat::kReturnRefused;
}

void notice_text(const Notice &notice, char *out, size_t size) {
    const char *subject = subject_of(notice.what);
    const LimitWords w = words_of(notice.limit);
    if (!w.option) {
        // A limit of a newer server: its number, and the values as they came.
        snprintf(out, size, "%s: limit %u, %llu asked, %llu allowed", subject,
                 static_cast<unsigned>(notice.limit), ull(notice.asked), ull(notice.allowed));
        return;
    }
    char asked[32];
    char allowed[32];
    // Time values come in milliseconds: an asked value of 600000 prints as "600.00".
    if (w.seconds) {
        snprintf(asked, sizeof asked, "%.2f", static_cast<double>(notice.asked) / 1000);
        snprintf(allowed, sizeof allowed, "%.2f", static_cast<double>(notice.allowed) / 1000);
    } else {
        snprintf(asked, sizeof asked, "%llu", ull(notice.asked));
        snprintf(allowed, sizeof allowed, "%llu", ull(notice.allowed));
    }
    // "17 streams from this address, 16 allowed"; without an asked value
    // "600.00 seconds allowed".
    if (notice.asked) {
        snprintf(out, size, "%s: %s%s, %s allowed (%s)", subject, asked, w.unit, allowed, w.option);
    } else {
        snprintf(out, size, "%s: %s%s allowed (%s)", subject, allowed, w.unit, w.option);
    }
}

// One non-blocking send without SIGPIPE; its result is discarded, so a short or failed send goes
// unreported.
void notice_send_tcp(int fd, const Notice &notice) {
    uint8_t bytes[kNoticeBytes];
    notice_encode(notice, bytes);
    (void)!send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void notice_send_udp(int fd, const sockaddr_storage &peer, size_t answered_len,
                     const Notice &notice) {
    // A request shorter than kNoticeBytes gets no answer, so no reply is longer than what the peer
    // sent: a 20-byte datagram gets nothing.
    if (answered_len < kNoticeBytes) return;
    uint8_t bytes[kNoticeBytes];
    notice_encode(notice, bytes);
    (void)!sendto(fd, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&peer),
                  SockAddr_get_sizeof_sockaddr(&peer));
}
