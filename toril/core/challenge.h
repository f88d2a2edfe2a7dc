// The return-routability check of UDP tests in which a toril server sends.
//
// A first datagram that asks the server to send (reverse, full duplex, dual,
// tradeoff) may carry any source address. Before it sends more than a small
// answer, the server makes the address show that it receives: it answers
// with a challenge carrying a cookie, a keyed hash (per-process random key)
// of the peer's address, port and a coarse time slot, and keeps nothing. The
// client sends the cookie back in an answer that also carries its first
// datagram again; only then does the server create the test. A flood of
// forged first datagrams so costs the server no state, and the address it
// names gets one challenge per datagram, never larger than the datagram.
//
// Challenge (server to client), kChallengeLen bytes:
//
// | Offset | Size | Field |
// |---|---|---|
// | 0 | 4 | magic, low word: 0xA9C4E2B7 (where a datagram carries its sequence number) |
// | 4 | 4 | kind: 1 challenge, 2 answer |
// | 8 | 4 | time slot of the cookie |
// | 12 | 4 | magic, high word: 0x7F3C5A1E (the sequence number's high word) |
// | 16 | 8 | cookie |
// | 24 | 4 | answer: length of the client's first datagram as it sent it; challenge: 0 |
// | 28 | 4 | reserved, 0 |
//
// Answer (client to server): the same 32 bytes with kind 2, followed by the
// client's first datagram (at least its header bytes).
//
// As a 64-bit sequence number the two magic words are 0x7F3C5A1E_A9C4E2B7,
// which no test reaches; as a 32-bit one the low word is negative (a final
// datagram), which starts no test on a server that does not know this
// format. The words also differ from every first datagram (sequence number 1)
// and every final datagram (high word 0 or all ones).
//
// The codec is byte by byte; decoders take the received length and never read
// past it. The cookie functions are thread-safe (the key is made once).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr int kChallengeLen = 32;
constexpr uint32_t kChallengeMagicLow = 0xA9C4E2B7;
constexpr uint32_t kChallengeMagicHigh = 0x7F3C5A1E;
constexpr uint32_t kChallengeKind = 1;
constexpr uint32_t kAnswerKind = 2;
constexpr int kCookieSlot_s = 30;  // a cookie is good in its slot and the next

struct ChallengeMsg {
    uint32_t kind = 0;
    uint32_t slot = 0;
    uint64_t cookie = 0;
    uint32_t first_len = 0;  // answer only
};

// Writes the 32 bytes into buf (cap bytes). Returns kChallengeLen, or 0 when
// cap is too small.
int challenge_write(uint8_t *buf, size_t cap, const ChallengeMsg &msg);

// Decodes buf (len bytes received). 0 when it is a challenge or an answer
// (both magic words and a known kind), -1 otherwise (too short included).
int challenge_read(const uint8_t *buf, int len, ChallengeMsg *msg);

// True when the datagram bears the two magic words (any kind): not a
// datagram of a test, whatever else it carries.
bool challenge_is_marked(const uint8_t *buf, int len);

// The cookie of a peer (address and port) for a time slot.
uint64_t challenge_cookie(const sockaddr_storage &peer, uint32_t slot);
// The current slot (monotonic seconds / kCookieSlot_s).
uint32_t challenge_slot();
// True when msg's cookie is the peer's for its slot, and the slot is the
// current or the previous one.
bool challenge_valid(const sockaddr_storage &peer, const ChallengeMsg &msg);
