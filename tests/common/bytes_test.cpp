/*
 * Checks the big-endian byte helpers against fixed byte strings in both directions, from zero
 * through a mixed pattern and a top-and-bottom-bit value to all ones. Each 64-bit case is reused
 * for the 32- and 16-bit helpers through its low bits. A separate test reads signed 32-bit words
 * at their limits.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// Golden bytes both ways, with edge values; writes stay inside their word.
TEST(Bytes, WordsBothWays) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> be64;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x8000000000000001ull, {0x80, 0, 0, 0, 0, 0, 0, 1}},
        {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case &c : cases) {
        // The extra byte on each side holds the 0xaa sentinel, so a write that strays one byte
        // before or past the eight-byte word changes front() or back().
        std::vector<uint8_t> out(10, 0xaa);
        put_be64(out.data() + 1, c.value);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end() - 1), c.be64);
        EXPECT_EQ(out.front(), 0xaa);
        EXPECT_EQ(out.back(), 0xaa);
        EXPECT_EQ(get_be64(c.be64.data()), c.value);

        // The low word and the low half-word sit at the end of the long one.
        const uint32_t low32 = static_cast<uint32_t>(c.value);
        std::vector<uint8_t> out32(4);
        put_be32(out32.data(), low32);
        // For 0x0102030405060708 the low 32 bits are 0x05060708, whose bytes 5, 6, 7, 8 are the
        // last four of the 64-bit encoding.
        EXPECT_EQ(out32, std::vector<uint8_t>(c.be64.begin() + 4, c.be64.end()));
        EXPECT_EQ(get_be32(c.be64.data() + 4), low32);

        const uint16_t low16 = static_cast<uint16_t>(c.value);
        std::vector<uint8_t> out16(2);
        put_be16(out16.data(), low16);
        EXPECT_EQ(out16, std::vector<uint8_t>(c.be64.begin() + 6, c.be64.end()));
        EXPECT_EQ(get_be16(c.be64.data() + 6), low16);
    }
}

TEST(Bytes, SignedWords) {
    const uint8_t minus_one[] = {0xff, 0xff, 0xff, 0xff};
    const uint8_t most_negative[] = {0x80, 0, 0, 0};
    const uint8_t most_positive[] = {0x7f, 0xff, 0xff, 0xff};
    // A word of all ones read signed must give -1, the two's-complement reading, not the unsigned
    // 4294967295.
    EXPECT_EQ(get_be32s(minus_one), -1);
    EXPECT_EQ(get_be32s(most_negative), INT32_MIN);
    EXPECT_EQ(get_be32s(most_positive), INT32_MAX);
}

}  // namespace
