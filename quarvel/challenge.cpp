// The return-routability challenge: its two datagram forms and the cookie.
#include "quarvel/challenge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "common/bytes.h"

namespace {

uint8_t process_key[16];
std::once_flag key_made;

uint64_t get_le64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

void make_key() {
    size_t got = 0;
    while (got < sizeof(process_key)) {
        const ssize_t n = getrandom(process_key + got, sizeof(process_key) - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof(process_key)) return;
    // No getrandom: the device, and failing that the clock and the process
    // number, which still differ from one server to the next.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, process_key, sizeof(process_key));
        close(fd);
        if (n == static_cast<ssize_t>(sizeof(process_key))) return;
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t seed = (static_cast<uint64_t>(now.tv_sec) << 32) ^
                          static_cast<uint64_t>(now.tv_nsec) ^
                          (static_cast<uint64_t>(getpid()) << 16);
    put_be64(process_key, seed);
    put_be64(process_key + 8, ~seed * 0x9E3779B97F4A7C15ull);
}

}  // namespace

void challenge_encode(uint64_t cookie, uint8_t *out) {
    put_be32(out, kChallengeMagic);
    put_be32(out + 4, kChallengeVersion);
    put_be64(out + 8, cookie);
}

ChallengeDecode challenge_decode(const uint8_t *in, size_t len, uint64_t *cookie) {
    if (len < kChallengeBytes) return ChallengeDecode::kTooShort;
    if (get_be32(in) != kChallengeMagic || get_be32(in + 4) != kChallengeVersion)
        return ChallengeDecode::kNotOurs;
    *cookie = get_be64(in + 8);
    return ChallengeDecode::kOk;
}

bool answer_encode(uint8_t *datagram, size_t len, uint64_t cookie) {
    if (len < kAnswerMinBytes) return false;
    put_be32(datagram, kAnswerMagic);
    put_be64(datagram + kAnswerCookieOffset, cookie);
    return true;
}

ChallengeDecode answer_decode(const uint8_t *in, size_t len, uint64_t *cookie) {
    if (len < 4) return ChallengeDecode::kTooShort;
    if (get_be32(in) != kAnswerMagic) return ChallengeDecode::kNotOurs;
    if (len < kAnswerMinBytes) return ChallengeDecode::kTooShort;
    *cookie = get_be64(in + kAnswerCookieOffset);
    return ChallengeDecode::kOk;
}

uint64_t siphash24(const uint8_t key[16], const uint8_t *data, size_t len) {
    const uint64_t k0 = get_le64(key);
    const uint64_t k1 = get_le64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0;
    uint64_t v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0;
    uint64_t v3 = 0x7465646279746573ull ^ k1;
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = get_le64(data + i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

void challenge_init() {
    std::call_once(key_made, make_key);
}

uint64_t challenge_cookie(const sockaddr_storage &peer, int64_t now_ms) {
    challenge_init();
    // family (2), port (2), address (16, IPv4 in the first 4), slot (8)
    uint8_t message[28] = {};
    message[0] = static_cast<uint8_t>(peer.ss_family >> 8);
    message[1] = static_cast<uint8_t>(peer.ss_family);
    if (peer.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer);
        memcpy(message + 2, &a.sin6_port, 2);
        memcpy(message + 4, &a.sin6_addr, 16);
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(peer);
        memcpy(message + 2, &a.sin_port, 2);
        memcpy(message + 4, &a.sin_addr, 4);
    }
    const int64_t slot = now_ms / kCookieSlot_ms;
    put_be64(message + 20, static_cast<uint64_t>(slot));
    return siphash24(process_key, message, sizeof(message));
}

bool challenge_verify(const sockaddr_storage &peer, uint64_t cookie, int64_t now_ms) {
    return cookie == challenge_cookie(peer, now_ms) ||
           cookie == challenge_cookie(peer, now_ms - kCookieSlot_ms);
}
