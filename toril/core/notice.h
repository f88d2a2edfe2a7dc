// Server notices: what a toril server tells a client whose test it refused
// or trimmed, so that the client can say so in one line of its own.
//
// A server refuses or trims a test over one of its limits (server_limits.h)
// with a line on its own standard error. When the client's test header
// carries HDR_NOTICES (headers.h: our client reads notices), the server also
// sends the client a notice with the same reason: on a TCP test's connection
// (in place of the test acknowledgement and before the connection closes,
// for a refusal; after the acknowledgement and before any traffic of the
// server's own, for a trim), or in a UDP datagram from the test's port, never
// longer than the datagram it answers. A client that did not say so gets
// none, so an older peer never meets bytes it cannot place.
//
// Notice, kNoticeHeadLen + n bytes:
//
// | Offset | Size | Field |
// |---|---|---|
// | 0 | 4 | magic, low word: 0xA9C4E2B7 (as a challenge, challenge.h) |
// | 4 | 4 | kind: 3 refused, 4 trimmed |
// | 8 | 4 | n, the length of the text (0 to kNoticeTextMax) |
// | 12 | 4 | magic, high word: 0x7F3C5A1E |
// | 16 | n | text, printable ASCII, no terminator: "128 streams asked, 16 allowed" |
//
// The magic words make a notice what a challenge is: no datagram of a test
// (a UDP reader that does not know the kind drops it as a marked datagram),
// no acknowledgement (type 2), no pattern or header bytes a TCP sender starts
// its stream with. Kinds 1 and 2 are the challenge and its answer.
//
// The codec is byte by byte; the decoder takes the received length and never
// reads past it. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kNoticeRefused = 3;  // the test does not run
constexpr uint32_t kNoticeTrimmed = 4;  // the test runs, within the server's limits
constexpr int kNoticeHeadLen = 16;
constexpr int kNoticeTextMax = 112;
constexpr int kNoticeMaxLen = kNoticeHeadLen + kNoticeTextMax;

struct Notice {
    uint32_t kind = 0;
    char text[kNoticeTextMax + 1] = "";  // terminated
};

// Writes a notice of kind with text into buf (cap bytes): the text is cut to
// what fits in cap and kNoticeTextMax, and at a character that is not
// printable ASCII. Returns the bytes written, 0 when cap is below
// kNoticeHeadLen.
int notice_write(uint8_t *buf, size_t cap, uint32_t kind, const char *text);

// Decodes the notice at the start of buf (len bytes received): its whole
// length when buf starts with a whole notice of a known kind whose text is
// printable ASCII; 0 when the bytes so far are the start of one and more are
// needed; -1 when they are no notice.
int notice_read(const uint8_t *buf, int len, Notice *notice);
