#include "common/siphash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The reference vectors of SipHash-2-4: key 00..0f, the message the first
// len bytes of 00 01 02 ... Lengths 0 to 16 take every tail length of the
// last block, and 8 and 16 a whole block with an empty tail.
TEST(SipHash, ReferenceVectors) {
    const uint64_t expected[] = {
        0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
        0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
        0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
        0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
        0x3f2acc7f57c29bdbull,
    };
    uint8_t key[kSipHashKeyBytes];
    uint8_t message[sizeof(expected) / sizeof(expected[0])];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < sizeof(message); ++i) message[i] = static_cast<uint8_t>(i);
    for (size_t len = 0; len < sizeof(message); ++len)
        EXPECT_EQ(siphash24(key, message, len), expected[len]) << "length " << len;
}

// Two keys drawn in a row differ, and neither is left zero.
TEST(SipHash, RandomKeysDiffer) {
    uint8_t a[kSipHashKeyBytes] = {};
    uint8_t b[kSipHashKeyBytes] = {};
    const uint8_t zero[kSipHashKeyBytes] = {};
    siphash_random_key(a);
    siphash_random_key(b);
    EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    EXPECT_NE(memcmp(b, zero, sizeof(b)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

}  // namespace
