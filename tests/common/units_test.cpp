/*
 * Checks the unit parsers and printers from common/units.h against tables of inputs and expected
 * results. byte_atoi and byte_atof read a number with an optional unit letter. bitorbyte_atoi and
 * bitorbyte_atof read rates, where the letter's case picks bits or bytes. byte_snprintf prints a
 * byte count in a fixed or adaptive unit under a ByteFormatRules pair, and interval_snprintf
 * prints a time span. Each row goes through one expectation with its input streamed as context, so
 * a failure names its row; the tests share no state.
 */
#include "common/units.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct AtoiCase {
    const char *text;
    int64_t expected;
};

// Lower-case letters scale by powers of 1000 and upper-case by powers of 1024, so "1.5M" is 1.5 x
// 1048576 = 1572864 and "0.5K" is 512. Unknown letters (x, p, P) and a letter after a space leave
// the number unscaled. Fractions are cut toward zero, so "-1.9" gives -1.
TEST(ByteAtoi, SuffixesAndPlainNumbers) {
    const AtoiCase cases[] = {
        {"10k", 10000},  {"10K", 10240},     {"1.5M", 1572864},  {"8", 8},        {"10x", 10},
        {"2m", 2000000}, {"2g", 2000000000}, {"2G", 2147483648}, {"3M", 3145728}, {"1.5k", 1500},
        {"0.5K", 512},   {"10p", 10},        {"10P", 10},        {"  42", 42},    {"42 k", 42},
        {"1e3", 1000},   {"-5", -5},         {"-2K", -2048},     {"-1.9", -1},    {"1.9", 1},
        {"0", 0},        {"131072", 131072},
    };
    for (const auto &c : cases) EXPECT_EQ(byte_atoi(c.text), c.expected) << c.text;
}

// Results saturate instead of wrapping: one above INT64_MAX, 1e30 and inf all give INT64_MAX. Text
// with no number, and NaN, give 0.
TEST(ByteAtoi, HugeAndGarbageInputStayDefined) {
    const AtoiCase cases[] = {
        {"", 0},
        {"k", 0},
        {"garbage", 0},
        {"nan", 0},
        {"-nan", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"1e30", INT64_MAX},
        {"1e300G", INT64_MAX},
        {"1e999", INT64_MAX},
        {"inf", INT64_MAX},
        {"-inf", INT64_MIN},
        {"-1e30", INT64_MIN},
        {"-9223372036854775808", INT64_MIN},
        {"8589934591G", 9223372035781033984},  // (2^33 - 1) x 2^30 fits
        {"8589934592G", INT64_MAX},            // 2^63 does not
    };
    for (const auto &c : cases) EXPECT_EQ(byte_atoi(c.text), c.expected) << c.text;
    // A null text is accepted and reads as zero.
    EXPECT_EQ(byte_atoi(nullptr), 0);
}

// Unlike byte_atoi, the fraction survives ("0.25K" is 0.25 x 1024 = 256). Infinities and overflow
// clamp to plus or minus DBL_MAX, and NaN gives 0, so the result is always finite.
TEST(ByteAtof, KeepsFractionsAndIsAlwaysFinite) {
    EXPECT_DOUBLE_EQ(byte_atof("1.5k"), 1500.0);
    EXPECT_DOUBLE_EQ(byte_atof("0.25K"), 256.0);
    EXPECT_DOUBLE_EQ(byte_atof("1.1"), 1.1);
    EXPECT_DOUBLE_EQ(byte_atof("-3m"), -3e6);
    EXPECT_DOUBLE_EQ(byte_atof(""), 0.0);
    EXPECT_DOUBLE_EQ(byte_atof(nullptr), 0.0);
    EXPECT_DOUBLE_EQ(byte_atof("nan"), 0.0);
    EXPECT_DOUBLE_EQ(byte_atof("inf"), DBL_MAX);
    EXPECT_DOUBLE_EQ(byte_atof("-1e308G"), -DBL_MAX);
}

// Here both cases scale by 1000, and an upper-case letter then multiplies by 8: "1K" is 1000
// bytes, or 8000 bits. The result is unsigned, so a negative input gives 0 and overflow saturates
// at UINT64_MAX.
TEST(BitOrByte, LowerCaseIsBitsUpperCaseIsBytesInBits) {
    const struct {
        const char *text;
        uint64_t expected;
    } cases[] = {
        {"1M", 8000000},
        {"1m", 1000000},
        {"1k", 1000},
        {"1K", 8000},
        {"1g", 1000000000},
        {"1G", 8000000000},
        {"2.5m", 2500000},
        {"100", 100},
        {"100p", 100},
        {"100P", 100},
        {"-5m", 0},
        {"", 0},
        {"junk", 0},
        {"nan", 0},
        {"1e30", UINT64_MAX},
        {"inf", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"1e19", 10000000000000000000ull},
    };
    for (const auto &c : cases) EXPECT_EQ(bitorbyte_atoi(c.text), c.expected) << c.text;
    EXPECT_EQ(bitorbyte_atoi(nullptr), 0u);
}

// p or P marks a packet rate, which the real form returns negated. "18M" is 18e6 bytes x 8 = 144e6
// bits, and "0.5G" is 0.5e9 x 8 = 4e9.
TEST(BitOrByte, RealFormMarksPacketRatesNegative) {
    EXPECT_DOUBLE_EQ(bitorbyte_atof("100p"), -100.0);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("2.5P"), -2.5);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("18M"), 144e6);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("1m"), 1e6);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("0.5G"), 4e9);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("7"), 7.0);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("x"), 0.0);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("-inf"), -DBL_MAX);
    EXPECT_DOUBLE_EQ(bitorbyte_atof("infp"), -DBL_MAX);
}

// The two forms in use: the whole table with three decimals below one unit
// (toril), and a table that ends at G without them (quarvel).
constexpr ByteFormatRules kWhole = {'P', true};
// The first field is the largest unit the scale may reach (largest_unit). The second turns on
// three decimals for values below one unit.
constexpr ByteFormatRules kUpToGiga = {'G', false};

// Prints into a large buffer and checks that the returned count equals the written length, so a
// row never passes on truncated text.
std::string format(double bytes, char letter, const ByteFormatRules &rules = kWhole) {
    char buf[512];
    int n = byte_snprintf(buf, sizeof buf, bytes, letter, rules);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

struct FormatCase {
    double bytes;
    char letter;
    const char *expected;
};

// 'a' and 'A' pick the unit adaptively: bits step by 1000 and bytes by 1024. Width rules: below 10
// gets two decimals, below 100 gets one, and larger values get none, padded to four characters ("
// 300"). Examples: 1234567 bytes x 8 = 9876536 bits gives "9.88 Mbit". 124.9 bytes is 999.2 bits,
// printed " 999 bit". 100 bytes in 'K' is 0.0977 and gets three decimals, "0.098".
TEST(ByteSnprintf, FixedAndAdaptiveUnits) {
    const FormatCase cases[] = {
        {1234567, 'a', "9.88 Mbit"},
        {1024, 'A', "1.00 KByte"},
        {100, 'K', "0.098 KByte"},
        {999.6, 'A', "1000 Byte"},
        {-2048, 'A', "-2.00 KByte"},
        {0, 'A', "0.000 Byte"},
        {0, 'a', "0.000 bit"},
        {1, 'b', "8.00 bit"},
        {1, 'B', "1.00 Byte"},
        {125, 'k', "1.00 Kbit"},
        {125000, 'm', "1.00 Mbit"},
        {125000000, 'g', "1.00 Gbit"},
        {125e9, 't', "1.00 Tbit"},
        {125e12, 'p', "1.00 Pbit"},
        {1048576, 'M', "1.00 MByte"},
        {1073741824.0 * 5, 'G', "5.00 GByte"},
        {1099511627776.0 * 20, 'T', "20.0 TByte"},
        {1125899906842624.0 * 300, 'P', " 300 PByte"},
        {1023, 'A', "1023 Byte"},
        {50, 'A', "50.0 Byte"},
        {9.99, 'A', "9.99 Byte"},
        {9.996, 'A', "10.0 Byte"},
        {99.96, 'A', " 100 Byte"},
        {0.9994, 'A', "0.999 Byte"},
        {0.9996, 'A', "1.00 Byte"},
        {124.9, 'a', " 999 bit"},
        {125, 'a', "1.00 Kbit"},
        {1125899906842624.0 * 4096, 'A', "4096 PByte"},  // the table ends at P
        {1e18, 'a', "8000 Pbit"},
        {131072, 'z', "1.05 Mbit"},   // any other lower-case letter: adaptive bits
        {131072, 'Z', " 128 KByte"},  // any other upper-case letter: adaptive bytes
    };
    for (const auto &c : cases) EXPECT_EQ(format(c.bytes, c.letter), c.expected) << c.bytes;
}

// Under kUpToGiga, values below one unit get two decimals, and the scale stops at G. A fixed T or
// P therefore falls back to G, with no width cap ("1048576 GByte").
TEST(ByteSnprintf, TableUpToGigaWithoutThreeDecimals) {
    const FormatCase cases[] = {
        {100, 'K', "0.10 KByte"},
        {0, 'A', "0.00 Byte"},
        {0.9994, 'A', "1.00 Byte"},
        {1024, 'A', "1.00 KByte"},
        {1099511627776.0, 'A', "1024 GByte"},  // the table ends at G
        {1e12, 'a', "8000 Gbit"},
        {1099511627776.0, 'T', "1024 GByte"},  // T is not a unit letter here
        {1125899906842624.0, 'P', "1048576 GByte"},
        {125e9, 't', "1000 Gbit"},
        {1073741824.0, 'G', "1.00 GByte"},
        {125000, 'm', "1.00 Mbit"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format(c.bytes, c.letter, kUpToGiga), c.expected) << c.bytes << c.letter;
    }
}

// Each rule field is varied alone. 'B' as the largest unit stops all scaling, even for a fixed
// 'K'. Either case of the letter names the unit, and a letter that is no unit leaves the table
// running to P.
TEST(ByteSnprintf, TheTwoRulesAreIndependent) {
    const struct {
        ByteFormatRules rules;
        double bytes;
        char letter;
        const char *expected;
    } cases[] = {
        {{'G', true}, 100, 'K', "0.098 KByte"},
        {{'G', true}, 1099511627776.0, 'A', "1024 GByte"},
        {{'P', false}, 100, 'K', "0.10 KByte"},
        {{'P', false}, 1099511627776.0, 'A', "1.00 TByte"},
        {{'B', true}, 4096, 'A', "4096 Byte"},  // no scaling at all
        {{'B', true}, 4096, 'K', "4096 Byte"},
        {{'M', false}, 1073741824.0, 'a', "8590 Mbit"},
        {{'g', false}, 1099511627776.0, 'A', "1024 GByte"},           // either case names the unit
        {{'x', true}, 1125899906842624.0 * 4096, 'A', "4096 PByte"},  // not a unit: the whole table
        {{'\0', true}, 1125899906842624.0, 'P', "1.00 PByte"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format(c.bytes, c.letter, c.rules), c.expected)
            << c.rules.largest_unit << " " << c.bytes << c.letter;
    }
}

// Behaves like snprintf: the text is cut to the buffer size less the terminator, but the return
// value is the full length (10). A null buffer of size 0 only measures.
TEST(ByteSnprintf, CutsToTheBufferAndReportsTheFullLength) {
    char buf[6];
    EXPECT_EQ(byte_snprintf(buf, sizeof buf, 1024, 'A', kWhole), 10);  // "1.00 KByte"
    EXPECT_STREQ(buf, "1.00 ");
    EXPECT_EQ(byte_snprintf(nullptr, 0, 1024, 'A', kUpToGiga), 10);
}

// NaN keeps the base unit, while infinities climb to the table's largest unit and stop there. This
// test shows that the scaling loop ends.
TEST(ByteSnprintf, NonFiniteValuesPrintWithoutLooping) {
    EXPECT_EQ(format(NAN, 'A'), " nan Byte");
    EXPECT_EQ(format(INFINITY, 'A'), " inf PByte");
    EXPECT_EQ(format(-INFINITY, 'a'), "-inf Pbit");
    EXPECT_EQ(format(INFINITY, 'A', kUpToGiga), " inf GByte");
}

// --- Intervals of comma-separated lines ---

TEST(IntervalSnprintf, OneDecimalWhereItIsExactEnoughElseMore) {
    // One decimal is used when both printed ends lie within 5 ms of the true ones; otherwise more
    // decimals are used. For 0.1-0.125, two decimals give 0.12 or 0.13, which is 5 ms off, so
    // three are used. The returned length must equal the expected text's length.
    const struct {
        double start, end;
        const char *text;
    } cases[] = {
        {0.0, 1.0, "0.0-1.0"},
        {9.0, 10.0, "9.0-10.0"},
        {0.0, 10.0023, "0.0-10.0"},  // within 5 ms
        {0.0, 0.5, "0.0-0.5"},
        // -i 0.05: one decimal gave 0.1-0.1 again and again.
        {0.05, 0.1, "0.05-0.10"},
        {0.1, 0.15, "0.10-0.15"},
        {0.0, 3.0123, "0.00-3.01"},
        {0.1, 0.125, "0.100-0.125"},  // 0.12 or 0.13 would be 5 ms off
        {0.001, 0.002, "0.001-0.002"},
        {0.0012, 0.0014, "0.0012-0.0014"},
        {2.0, 2.0, "2.0-2.0"},  // a line of no time stays as it is
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_EQ(interval_snprintf(buf, sizeof buf, c.start, c.end),
                  static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text) << c.start << "-" << c.end;
    }
}

// Sweeps 200 consecutive intervals for each of four step sizes and parses each line back. Each
// bound must be within 0.005 s of its true value, and each line's start must print below its end.
TEST(IntervalSnprintf, EveryBoundaryOfShortIntervalsWithinFiveMilliseconds) {
    for (double step : {0.05, 0.01, 0.025, 0.3}) {
        for (int k = 0; k < 200; ++k) {
            const double start = k * step;
            const double end = (k + 1) * step;
            char buf[64];
            interval_snprintf(buf, sizeof buf, start, end);
            double printed_start = 0, printed_end = 0;
            // ASSERT ends the test here, so the comparisons never read bounds that failed to
            // parse.
            ASSERT_EQ(sscanf(buf, "%lf-%lf", &printed_start, &printed_end), 2) << buf;
            EXPECT_LT(std::fabs(printed_start - start), 0.005) << buf;
            EXPECT_LT(std::fabs(printed_end - end), 0.005) << buf;
            EXPECT_LT(printed_start, printed_end) << buf;
        }
    }
}

}  // namespace
