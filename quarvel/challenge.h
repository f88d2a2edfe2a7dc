// The return-routability check of quarvel's UDP server: before it runs a
// return test (dual or tradeoff) towards the sender of a first datagram, the
// server makes sure that sender receives at the address it claims.
//
//   client                                   server
//     first datagram (number 0, header) --->   asks for a return test: no test
//                                         <--- CHALLENGE (16 bytes, a cookie)
//     ANSWER (the first datagram again,   --->   cookie checked: the test and its
//             the cookie in it)                  return test start
//     datagram 1, 2, ...                  --->
//
// The cookie is a keyed hash (SipHash-2-4, a random key per process) of the
// sender's family, address and port and a coarse time slot, so the server
// keeps nothing for a datagram it challenged: a flood of forged first
// datagrams costs it one small answer each and no state. A challenge is never
// larger than the datagram that caused it (a first datagram with a header has
// at least 40 bytes).
//
// CHALLENGE (server -> client), 16 bytes, words big-endian:
//   offset  bytes  field
//   0       4      magic 0x51564348 ("QVCH"), where a datagram has its number
//   4       4      version, 1
//   8       8      cookie
// No datagram a server sends to a client's socket starts like this: the
// answer to a final datagram starts with its negative number, a hello with
// "HELL" (0x48454C4C).
//
// ANSWER (client -> server): the client's first datagram, at least 48 bytes,
// with two changes:
//   offset  bytes  field
//   0       4      magic 0x5156414E ("QVAN") in place of the number 0
//   4       8      send time, seconds and microseconds, as in any datagram
//   12      28     the test header (the request), as in the first datagram
//   40      8      cookie, in the header's last 8 bytes, which no receiver reads
//   48      ...    the rest of the datagram, as the client fills it
// An honest datagram of a running test with that number (the 1.36 billionth)
// would have to carry a valid cookie too; it fails the check and is taken as
// what it is.
//
// Codec functions keep no state and may run on any thread. challenge_cookie
// and challenge_verify read the process key, made once by challenge_init
// before any thread uses them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// The cookie's hash, siphash24.
#include "common/siphash.h"

constexpr uint32_t kChallengeMagic = 0x51564348;  // "QVCH"
constexpr uint32_t kAnswerMagic = 0x5156414E;     // "QVAN"
constexpr uint32_t kChallengeVersion = 1;
constexpr size_t kChallengeBytes = 16;
constexpr size_t kAnswerMinBytes = 48;
constexpr size_t kAnswerCookieOffset = 40;
// Length of one time slot of a cookie; a cookie holds for this slot and the next.
constexpr int64_t kCookieSlot_ms = 30 * 1000;

enum class ChallengeDecode {
    kOk,
    kTooShort,  // fewer bytes than the format has
    kNotOurs,   // no magic, or a version this program does not know
};

// Writes the 16 bytes of a challenge carrying cookie at out.
void challenge_encode(uint64_t cookie, uint8_t *out);
// Reads a challenge of len bytes (more are allowed and ignored).
ChallengeDecode challenge_decode(const uint8_t *in, size_t len, uint64_t *cookie);

// Turns a first datagram of len bytes (at least kAnswerMinBytes) into the
// answer: the magic over the number, the cookie at offset 40. False (nothing
// written) when the datagram is too short.
bool answer_encode(uint8_t *datagram, size_t len, uint64_t cookie);
// Reads the cookie of an answer of len bytes.
ChallengeDecode answer_decode(const uint8_t *in, size_t len, uint64_t *cookie);

// Draws the process key from the system's random source. Once, at start-up.
void challenge_init();
// The cookie of peer (family, address, port) for the time slot of now_ms
// (a monotonic time in milliseconds).
uint64_t challenge_cookie(const sockaddr_storage &peer, int64_t now_ms);
// True when cookie is peer's for the slot of now_ms or the slot before it.
bool challenge_verify(const sockaddr_storage &peer, uint64_t cookie, int64_t now_ms);
