/*
 * Encodes and decodes server notices byte by byte, with the four head words in big-endian order
 * through put32 and get32, and with the text kept to printable ASCII both ways. notice_write fills
 * a caller's buffer in one pass. notice_read checks a receive that may be partial only as far as
 * it goes, so a stream reader can call it again with more bytes until it returns a whole length or
 * -1.
 */
#include "toril/core/notice.h"

#include "toril/core/challenge.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7E;
}

// Whether the n bytes at p agree with the start of the magic's low word.
bool magic_prefix(const uint8_t *p, int n) {
    uint8_t magic[4];
    put32(magic, kChallengeMagicLow);
    // Only the bytes received so far are compared, so two bytes matching the first two of the
    // magic still count as a possible notice.
    for (int i = 0; i < n && i < 4; ++i)
        if (p[i] != magic[i]) return false;
    return true;
}

}  // namespace

int notice_write(uint8_t *buf, size_t cap, uint32_t kind, const char *text) {
    if (cap < static_cast<size_t>(kNoticeHeadLen)) return 0;
    size_t room = cap - kNoticeHeadLen;
    if (room > static_cast<size_t>(kNoticeTextMax)) room = kNoticeTextMax;
    size_t n = 0;
    // Copying stops at the terminator or at any byte outside 0x20..0x7E, so "ok\tmore" sends "ok";
    // a null text sends an empty notice.
    while (text && n < room && printable(static_cast<uint8_t>(text[n]))) {
        buf[kNoticeHeadLen + n] = static_cast<uint8_t>(text[n]);
        ++n;
    }
    put32(buf, kChallengeMagicLow);
    put32(buf + 4, kind);
    put32(buf + 8, static_cast<uint32_t>(n));
    put32(buf + 12, kChallengeMagicHigh);
    return kNoticeHeadLen + static_cast<int>(n);
}

int notice_read(const uint8_t *buf, int len, Notice *notice) {
    if (len <= 0) return 0;
    if (!magic_prefix(buf, len)) return -1;
    if (len < kNoticeHeadLen) {
        // What came may still be a head: the rest of it decides.
        if (len >= 8) {
            const uint32_t kind = get32(buf + 4);
            if (kind != kNoticeRefused && kind != kNoticeTrimmed) return -1;
        }
        // With 12 bytes in hand, the text length is known and can already rule the bytes out.
        if (len >= 12 && get32(buf + 8) > static_cast<uint32_t>(kNoticeTextMax)) return -1;
        return 0;
    }
    const uint32_t kind = get32(buf + 4);
    const uint32_t n = get32(buf + 8);
    if ((kind != kNoticeRefused && kind != kNoticeTrimmed) ||
        n > static_cast<uint32_t>(kNoticeTextMax) || get32(buf + 12) != kChallengeMagicHigh)
        return -1;
    const int whole = kNoticeHeadLen + static_cast<int>(n);
    // Text bytes are checked as far as they have arrived, so a bad byte fails at once rather than
    // after the rest comes.
    for (int i = kNoticeHeadLen; i < whole && i < len; ++i)
        if (!printable(buf[i])) return -1;
    if (len < whole) return 0;
    notice->kind = kind;
    for (uint32_t i = 0; i < n; ++i) notice->text[i] = static_cast<char>(buf[kNoticeHeadLen + i]);
    notice->text[n] = '\0';
    return whole;
}
