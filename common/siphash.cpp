/*
 * Computes SipHash-2-4 over a byte buffer and makes the 16-byte key it needs. siphash24 reads the
 * key and each full 8-byte block as little-endian words through get_le64. Each block is mixed into
 * four state words with two sip_round calls, the tail and length are folded into one last block,
 * and four closing rounds follow. siphash_random_key tries each random source in turn until one
 * fills the key.
 */
#include "common/siphash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include "common/bytes.h"
#include "common/clock.h"

namespace {

uint64_t get_le64(const uint8_t *at) {
    uint64_t value = 0;
    // Byte 0 ends up lowest whatever the host's byte order: bytes 01 02 … 08 give
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t v[4]) {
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

}  // namespace

uint64_t siphash24(const uint8_t key[kSipHashKeyBytes], const uint8_t *data, size_t len) {
    const uint64_t k0 = get_le64(key);
    const uint64_t k1 = get_le64(key + 8);
    uint64_t v[4] = {0x736f6d6570736575ull ^ k0, 0x646f72616e646f6dull ^ k1,
                     0x6c7967656e657261ull ^ k0, 0x7465646279746573ull ^ k1};
    // Bytes that fill whole 8-byte blocks; for len 11 that is 8, and the 3 left go into the last
    // block with 11 in its top byte.
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = get_le64(data + i);
        v[3] ^= m;
        sip_round(v);
        sip_round(v);
        v[0] ^= m;
    }
    // The last block: the tail bytes and the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    v[3] ^= last;
    sip_round(v);
    sip_round(v);
    v[0] ^= last;
    // Marks the start of finalization, as the algorithm requires before its four closing rounds.
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

void siphash_random_key(uint8_t key[kSipHashKeyBytes]) {
    size_t got = 0;
    while (got < kSipHashKeyBytes) {
        const ssize_t n = getrandom(key + got, kSipHashKeyBytes - got, 0);
        // A failed or empty call ends the loop; the device below is then read from the start,
        // overwriting any part got here.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == kSipHashKeyBytes) return;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, key, kSipHashKeyBytes);
        close(fd);
        if (n == static_cast<ssize_t>(kSipHashKeyBytes)) return;
    }
    // Weaker, but still unknown to a peer that cannot read this process and
    // different from one server to the next.
    const int64_t now_ns = clock_wall_ns();
    const uint64_t seed = (static_cast<uint64_t>(now_ns / 1000000000) << 32) ^
                          static_cast<uint64_t>(now_ns % 1000000000) ^
                          (static_cast<uint64_t>(getpid()) << 16);
    put_be64(key, seed);
    put_be64(key + 8, ~seed * 0x9E3779B97F4A7C15ull);
}
