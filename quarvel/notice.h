// What a quarvel server tells our client when it refuses or trims the
// client's request by one of its limits (--max-streams and the others), so
// that the client can say so on its own standard error.
//
//   client                                   server
//     test header, flags | HDR_NOTICES  --->   over a limit: its own line, and
//                                        <---  NOTICE (28 bytes)
//     one line on standard error, naming the limit; a refused test exits 2
//
// The client asks for notices with a bit of the test header's flags word,
// which older servers do not read; a server sends a notice only to a client
// that asked, except on a TCP connection it closes at once (its bytes cost
// nobody anything then). TCP: the notice goes on the test's own connection,
// before the server closes it or while the test runs on. UDP: one datagram,
// never larger than the datagram it answers (the first datagrams of a
// refused test, each answered alike; the request of a return test, whose
// sender has shown that it receives; the datagram that came after the
// test's time ran out).
//
// NOTICE, 28 bytes, words big-endian:
//   offset  bytes  field
//   0       4      magic 0x51564C4D ("QVLM"), where a datagram has its number
//   4       4      version, 1
//   8       2      what: 1 test refused, 2 return test refused,
//                  3 return test trimmed, 4 test ended
//   10      2      limit: 1 --max-per-host, 2 --max-tests, 3 --max-streams,
//                  4 --max-test-time, 5 --max-send-rate, 6 --max-buffer (a
//                  buffer length), 7 --max-buffer (a window)
//   12      8      asked: the value the request asked for or would reach
//                  (0: none): a count, milliseconds, bits per second or bytes
//   20      8      allowed: the server's limit, in the same unit
// No other datagram a server sends to a client starts like this (a report
// answers with a negative number, a challenge has "QVCH", a hello "HELL"),
// and on a TCP connection a server sends nothing else but the one zero byte
// of a return test (quarvel/return_test.h), after any notice.
//
// The functions keep no state and may run on any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kNoticeMagic = 0x51564C4D;  // "QVLM"
constexpr uint32_t kNoticeVersion = 1;
constexpr size_t kNoticeBytes = 28;

// Test header flags word: the client reads notices.
constexpr uint32_t HDR_NOTICES = 0x00000004;

enum class NoticeWhat : uint16_t {
    kTestRefused = 1,
    kReturnRefused = 2,
    kReturnTrimmed = 3,
    kTestEnded = 4,
};

enum class NoticeLimit : uint16_t {
    kMaxPerHost = 1,
    kMaxTests = 2,
    kMaxStreams = 3,
    kMaxTestTime = 4,
    kMaxSendRate = 5,
    kMaxBuffer = 6,
    kMaxWindow = 7,
};

struct Notice {
    NoticeWhat what;
    NoticeLimit limit;
    uint64_t asked;
    uint64_t allowed;
};

enum class NoticeDecode {
    kOk,
    kTooShort,  // fewer bytes than the format has
    kNotOurs,   // no magic, or a version this program does not know
};

// Writes the kNoticeBytes bytes of notice at out.
void notice_encode(const Notice &notice, uint8_t *out);
// Reads a notice of len bytes (more are allowed and ignored). Codes this
// program does not know are kept as they came.
NoticeDecode notice_decode(const uint8_t *in, size_t len, Notice *notice);

// True when the len bytes at in (a TCP stream's head) may be the start of a
// notice: they begin with as much of its magic as they hold.
bool notice_may_start(const uint8_t *in, size_t len);

// True when notice ends the client's test: a refusal of it or of its return
// test. A trim or an end by the server's time lets what ran stand.
bool notice_refuses(const Notice &notice);

// The client's line for notice, without its "[id] " prefix and newline, for
// example "ERROR: server refused the test: 17 streams from this address,
// 16 allowed (--max-streams)".
void notice_text(const Notice &notice, char *out, size_t size);

// Server side. TCP: the notice on fd, without waiting. UDP: the notice to
// peer from fd, when the datagram it answers had at least kNoticeBytes.
void notice_send_tcp(int fd, const Notice &notice);
void notice_send_udp(int fd, const sockaddr_storage &peer, size_t answered_len,
                     const Notice &notice);
