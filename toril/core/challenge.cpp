#include "toril/core/challenge.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "common/bytes.h"

namespace {

// SipHash-2-4: a keyed hash that a peer who does not know the key cannot
// forge, cheap enough to answer every datagram of a flood.
uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sipround(uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
}

uint64_t load64_le(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t siphash(const uint64_t key[2], const uint8_t *in, size_t len) {
    uint64_t v[4] = {0x736f6d6570736575ULL ^ key[0], 0x646f72616e646f6dULL ^ key[1],
                     0x6c7967656e657261ULL ^ key[0], 0x7465646279746573ULL ^ key[1]};
    const size_t whole = len - (len % 8);
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load64_le(in + i);
        v[3] ^= m;
        sipround(v);
        sipround(v);
        v[0] ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
    v[3] ^= last;
    sipround(v);
    sipround(v);
    v[0] ^= last;
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sipround(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::once_flag key_once;
uint64_t key[2];

void make_key() {
    uint8_t bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No kernel randomness: a key from the clocks is weaker but still
        // unknown to a peer that cannot read this process.
        timespec a, b;
        clock_gettime(CLOCK_REALTIME, &a);
        clock_gettime(CLOCK_MONOTONIC, &b);
        key[0] ^= static_cast<uint64_t>(a.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
                  static_cast<uint64_t>(a.tv_sec);
        key[1] ^= static_cast<uint64_t>(b.tv_nsec) * 0xC2B2AE3D27D4EB4FULL ^
                  static_cast<uint64_t>(b.tv_sec);
    }
    key[0] ^= load64_le(bytes);
    key[1] ^= load64_le(bytes + 8);
}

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
    std::call_once(key_once, make_key);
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
    return siphash(key, in, n);
}

uint32_t challenge_slot() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec / kCookieSlot_s);
}

bool challenge_valid(const sockaddr_storage &peer, const ChallengeMsg &msg) {
    const uint32_t now = challenge_slot();
    if (msg.slot != now && msg.slot + 1 != now) return false;
    const uint64_t want = challenge_cookie(peer, msg.slot);
    // Compared whole: the time does not depend on where they differ.
    return (want ^ msg.cookie) == 0;
}
