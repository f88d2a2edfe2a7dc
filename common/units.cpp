/*
 * Parses user numbers with unit suffixes and formats byte counts and report intervals, keeping no
 * state. Each parser reads the number and one following character through scan_number, applies
 * that character's multiplier, and passes the product through finite_or_clamped; the integer
 * parsers then clamp again to their return type. byte_snprintf picks a unit index either from the
 * letter or by repeated division, then uses that index in the label and conversion tables and
 * picks the decimals from the scaled magnitude.
 */
#include "common/units.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

const char *const kLabel_Byte[] = {"Byte", "KByte", "MByte", "GByte", "TByte", "PByte"};
const char *const kLabel_bit[] = {"bit", "Kbit", "Mbit", "Gbit", "Tbit", "Pbit"};
// Reciprocals of powers of 1024, indexed like kLabel_Byte, so index 2 turns bytes into MByte.
// kConversionForBits does the same with powers of 1000 for bits. All four tables have six entries,
// and byte_snprintf never uses an index above 5.
const double kConversion[] = {1.0,
                              1.0 / 1024,
                              1.0 / (1024.0 * 1024),
                              1.0 / (1024.0 * 1024 * 1024),
                              1.0 / (1024.0 * 1024 * 1024 * 1024),
                              1.0 / (1024.0 * 1024 * 1024 * 1024 * 1024)};
const double kConversionForBits[] = {1.0, 1.0 / 1e3, 1.0 / 1e6, 1.0 / 1e9, 1.0 / 1e12, 1.0 / 1e15};

// The number and the character after it; a text without a number gives 0.
double scan_number(const char *text, char *suffix) {
    double number = 0.0;
    *suffix = '\0';
    // suffix is cleared first, so "10" (sscanf returns 1) leaves '\0', which takes the default
    // multiplier of 1. No leading number makes sscanf return 0 or EOF, giving 0.
    if (text == nullptr || sscanf(text, "%lf%c", &number, suffix) < 1) return 0.0;
    return number;
}

double byte_multiplier(char suffix) {
    switch (suffix) {
        case 'k':
            return 1e3;
        case 'm':
            return 1e6;
        case 'g':
            return 1e9;
        case 'K':
            return 1024.0;
        case 'M':
            return 1024.0 * 1024;
        case 'G':
            return 1024.0 * 1024 * 1024;
        default:
            return 1.0;
    }
}

double bit_multiplier(char suffix) {
    switch (suffix) {
        case 'k':
            return 1e3;
        case 'm':
            return 1e6;
        case 'g':
            return 1e9;
        case 'K':
            // Upper case takes bytes and returns bits: "2M" is 2 × 8e6 = 1.6e7 bits.
            return 8e3;
        case 'M':
            return 8e6;
        case 'G':
            return 8e9;
        default:
            return 1.0;
    }
}

// The index of a unit letter in the tables (either case), -1 for any other.
int unit_index(char letter) {
    // The cast keeps a negative char value away from toupper, which accepts only unsigned char
    // values and EOF.
    switch (toupper(static_cast<unsigned char>(letter))) {
        case 'B':
            return 0;
        case 'K':
            return 1;
        case 'M':
            return 2;
        case 'G':
            return 3;
        case 'T':
            return 4;
        case 'P':
            return 5;
        default:
            return -1;
    }
}

double finite_or_clamped(double value) {
    if (std::isnan(value)) return 0.0;
    // A product can overflow, as "1e308G" does, and become infinite. Infinity then becomes
    // ±DBL_MAX, and NaN becomes 0.
    if (std::isinf(value)) return value > 0 ? DBL_MAX : -DBL_MAX;
    return value;
}

}  // namespace

double byte_atof(const char *text) {
    char suffix;
    double number = scan_number(text, &suffix);
    return finite_or_clamped(number * byte_multiplier(suffix));
}

int64_t byte_atoi(const char *text) {
    double value = byte_atof(text);
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    // The cast truncates towards zero: 1.9 gives 1 and -1.9 gives -1.
    return static_cast<int64_t>(value);
}

double bitorbyte_atof(const char *text) {
    char suffix;
    double number = scan_number(text, &suffix);
    // A packet rate takes no multiplier: "100p" gives -100.
    if (suffix == 'p' || suffix == 'P') return finite_or_clamped(-number);
    return finite_or_clamped(number * bit_multiplier(suffix));
}

uint64_t bitorbyte_atoi(const char *text) {
    char suffix;
    double value = finite_or_clamped(scan_number(text, &suffix) * bit_multiplier(suffix));
    // 'p' is not handled here, so it multiplies by 1. Zero and negative values give 0.
    if (value <= 0.0) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

int byte_snprintf(char *buf, size_t size, double value_bytes, char letter,
                  const ByteFormatRules &rules) {
    // Every letter that is not upper case counts as bits, including adaptive 'a' and non-letters.
    const bool bits = !isupper(static_cast<unsigned char>(letter));
    const int largest = unit_index(rules.largest_unit);
    const int max_index = largest < 0 ? 5 : largest;
    double value = bits ? value_bytes * 8 : value_bytes;

    int index = unit_index(letter);
    if (index > max_index) index = -1;
    if (index < 0) {
        const double step = bits ? 1000.0 : 1024.0;
        double magnitude = std::fabs(value);
        index = 0;
        // Bits example: 2.5e6 bytes is 2e7 bits. Dividing by 1000 twice gives 20, so the index is
        // 2 (Mbit). The loop also stops early at the largest unit.
        while (magnitude >= step && index < max_index) {
            magnitude /= step;
            index++;
        }
    }

    const double scaled = value * (bits ? kConversionForBits[index] : kConversion[index]);
    const char *label = bits ? kLabel_bit[index] : kLabel_Byte[index];
    const double magnitude = std::fabs(scaled);
    const char *format;
    // Each bound is where rounding would overflow the format's width. For example, 9.996 would
    // print "10.00" under %4.2f, so it takes %4.1f and prints "10.0".
    if (magnitude < 0.9995 && rules.three_decimals_below_one) {
        format = "%4.3f %s";
    } else if (magnitude < 9.995) {
        format = "%4.2f %s";
    } else if (magnitude < 99.95) {
        format = "%4.1f %s";
    } else {
        format = "%4.0f %s";
    }
    return snprintf(buf, size, format, scaled, label);
}

int interval_snprintf(char *buf, size_t size, double start_s, double end_s) {
    // Under 5 ms: a time halfway between two steps gets one decimal more.
    constexpr double kClose_s = 0.005 - 1e-9;
    int decimals = 1;
    // Tries 1 to 5 decimals; when none passes, decimals ends at 6. Example 0.00-3.01: at one
    // decimal, 3.01 rounds to 3.0, which is 0.01 off, so the loop moves to two decimals.
    for (; decimals < 6; decimals++) {
        const double step = std::pow(10.0, -decimals);
        const double start = std::round(start_s / step) * step;
        const double end = std::round(end_s / step) * step;
        const bool close =
            std::fabs(start - start_s) <= kClose_s && std::fabs(end - end_s) <= kClose_s;
        // Only a start before its end must stay ordered after rounding. An equal or reversed pair
        // needs no separation.
        const bool apart = !(start_s < end_s) || start < end;
        if (close && apart) break;
    }
    return snprintf(buf, size, "%.*f-%.*f", decimals, start_s, decimals, end_s);
}
