/*
 * Builds and parses the 32-byte challenge and answer messages, and computes the cookies that prove
 * a peer receives datagrams at its address. challenge_write and challenge_read are the byte codec;
 * challenge_is_marked tells these messages apart from test datagrams by the two magic words alone.
 * challenge_cookie hashes the peer's address, port and a time slot under a key made on first use.
 * challenge_valid recomputes that cookie for the slot a message names, so the server keeps no
 * state between challenge and answer.
 */
#include "toril/core/challenge.h"

#include <netinet/in.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/siphash.h"

namespace {

// The first cookie call from any thread makes the key, and every later cookie in the process uses
// that same key.
std::once_flag key_once;
uint8_t key[kSipHashKeyBytes];

}  // namespace

int challenge_write(uint8_t *buf, size_t cap, const ChallengeMsg &msg) {
    if (cap < static_cast<size_t>(kChallengeLen)) return 0;
    put_be32(buf, kChallengeMagicLow);
    put_be32(buf + 4, msg.kind);
    put_be32(buf + 8, msg.slot);
    put_be32(buf + 12, kChallengeMagicHigh);
    put_be64(buf + 16, msg.cookie);
    put_be32(buf + 24, msg.first_len);
    put_be32(buf + 28, 0);
    return kChallengeLen;
}

bool challenge_is_marked(const uint8_t *buf, int len) {
    return len >= 16 && get_be32(buf) == kChallengeMagicLow &&
           get_be32(buf + 12) == kChallengeMagicHigh;
}

int challenge_read(const uint8_t *buf, int len, ChallengeMsg *msg) {
    if (len < kChallengeLen || !challenge_is_marked(buf, len)) return -1;
    const uint32_t kind = get_be32(buf + 4);
    if (kind != kChallengeKind && kind != kAnswerKind) return -1;
    msg->kind = kind;
    msg->slot = get_be32(buf + 8);
    msg->cookie = get_be64(buf + 16);
    msg->first_len = get_be32(buf + 24);
    return 0;
}

uint64_t challenge_cookie(const sockaddr_storage &peer, uint32_t slot) {
    std::call_once(key_once, [] { siphash_random_key(key); });
    // The input is the address bytes and the port, both as stored in network order, then the slot
    // in big-endian order: 10 bytes for IPv4 and 22 for IPv6. Any other family hashes the slot
    // alone.
    uint8_t in[24] = {};
    size_t n = 0;
    if (peer.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(peer);
        memcpy(in, &a.sin_addr, 4);
        memcpy(in + 4, &a.sin_port, 2);
        n = 6;
    } else if (peer.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer);
        memcpy(in, &a.sin6_addr, 16);
        memcpy(in + 16, &a.sin6_port, 2);
        n = 18;
    }
    put_be32(in + n, slot);
    n += 4;
    return siphash24(key, in, n);
}

uint32_t challenge_slot() {
    return static_cast<uint32_t>(clock_mono_s() / kCookieSlot_s);
}

bool challenge_valid(const sockaddr_storage &peer, const ChallengeMsg &msg) {
    const uint32_t now = challenge_slot();
    // Accepts the current slot and the one before it. A cookie made in slot 100 passes in slot 101
    // and fails in 102, so it stays good for 30 to 60 seconds.
    if (msg.slot != now && msg.slot + 1 != now) return false;
    const uint64_t want = challenge_cookie(peer, msg.slot);
    // Compared whole: the time does not depend on where they differ.
    return (want ^ msg.cookie) == 0;
}
