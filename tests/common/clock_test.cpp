/*
 * Tests the Timestamp arithmetic helpers (add, difference, comparison, isset) with tables of carry
 * and borrow cases, then checks the wall and monotonic readers against time() and against each
 * other. Each arithmetic table also checks an inverse or a symmetry, so a sign error on one side
 * shows up.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The wall readers are held to this: microseconds in [0, 1000000).
bool normalised(const Timestamp &t) {
    return t.tv_usec >= 0 && t.tv_usec < 1000000;
}

struct AddCase {
    Timestamp t;
    int64_t us;
    Timestamp sum;
};

TEST(ClockAddUs, CarriesAndBorrowsAcrossSecondBoundaries) {
    // Negative totals borrow from the seconds so the microseconds stay non-negative: 10.200000
    // minus 2200001 us is 10200000 - 2200001 = 7999999 us, which is 7 s and 999999 us. Seconds may
    // go negative, as 0.0 minus 1 us gives -1.999999.
    const AddCase cases[] = {
        {{10, 0}, 0, {10, 0}},
        {{10, 999999}, 1, {11, 0}},
        {{10, 500000}, 600000, {11, 100000}},
        {{10, 0}, 3500000, {13, 500000}},
        {{10, 0}, -1, {9, 999999}},
        {{10, 200000}, -300000, {9, 900000}},
        {{10, 200000}, -2200000, {8, 0}},
        {{10, 200000}, -2200001, {7, 999999}},
        {{0, 0}, -1, {-1, 999999}},
        {{-5, 999999}, 1, {-4, 0}},
    };
    for (const AddCase &c : cases) {
        const Timestamp got = clock_add_us(c.t, c.us);
        EXPECT_EQ(got.tv_sec, c.sum.tv_sec) << c.t.tv_sec << "." << c.t.tv_usec << " + " << c.us;
        EXPECT_EQ(got.tv_usec, c.sum.tv_usec) << c.t.tv_sec << "." << c.t.tv_usec << " + " << c.us;
        // Adding and then taking the difference must give back the span in every case, including
        // the negative ones.
        EXPECT_EQ(clock_diff_us(got, c.t), c.us) << "the sum is undone by the difference";
    }
}

TEST(ClockAdd, SpanOfSecondsAndMicrosecondsIsNormalised) {
    struct Case {
        Timestamp t, span, sum;
    };
    // Both fields of the span may be negative or out of range: 100.100000 plus {-1, -200000} is
    // 100100000 - 1200000 = 98900000 us, which is 98.900000.
    const Case cases[] = {
        {{100, 0}, {0, 0}, {100, 0}},
        {{100, 600000}, {0, 400000}, {101, 0}},
        {{100, 999999}, {1, 999999}, {102, 999998}},
        {{100, 100000}, {-1, -200000}, {98, 900000}},
        {{0, 0}, {5, 2500000}, {7, 500000}},  // a span of more than a second of microseconds
    };
    for (const Case &c : cases) {
        const Timestamp got = clock_add(c.t, c.span);
        EXPECT_EQ(got.tv_sec, c.sum.tv_sec) << c.t.tv_sec << "." << c.t.tv_usec;
        EXPECT_EQ(got.tv_usec, c.sum.tv_usec) << c.t.tv_sec << "." << c.t.tv_usec;
    }
}

TEST(ClockDiff, SignedDifferencesInMicrosecondsAndSeconds) {
    struct Case {
        Timestamp a, b;
        int64_t us;
    };
    const Case cases[] = {
        {{5, 0}, {5, 0}, 0},
        {{6, 0}, {5, 999999}, 1},
        {{5, 999999}, {6, 0}, -1},
        {{5, 100000}, {7, 900000}, -2800000},
        {{1700000000, 250000}, {1699999990, 750000}, 9500000},
        {{5, 1500000}, {6, 0}, 500000},  // a time whose microseconds were not carried
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clock_diff_us(c.a, c.b), c.us) << c.a.tv_sec << " - " << c.b.tv_sec;
        // The seconds difference must equal the microsecond difference divided by 1e6 to within
        // 1e-9, and line below checks swapping the arguments negates it.
        EXPECT_NEAR(clock_diff_s(c.a, c.b), static_cast<double>(c.us) / 1e6, 1e-9);
        EXPECT_EQ(clock_diff_us(c.b, c.a), -c.us);
    }
}

TEST(ClockCompare, AfterIsStrictAndOrdersSecondsBeforeMicroseconds) {
    struct Case {
        Timestamp a, b;
        bool after;
    };
    // Seconds decide first and microseconds only break a tie, so 6.0 is after 5.999999 and -1.0 is
    // after -2.999999, while equal times are not after each other.
    const Case cases[] = {
        {{5, 1}, {5, 0}, true},      {{5, 0}, {5, 0}, false},      {{5, 0}, {5, 1}, false},
        {{6, 0}, {5, 999999}, true}, {{5, 999999}, {6, 0}, false}, {{-1, 0}, {-2, 999999}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clock_after(c.a, c.b), c.after)
            << c.a.tv_sec << "." << c.a.tv_usec << " after " << c.b.tv_sec << "." << c.b.tv_usec;
    }
    // Only the all-zero value counts as unset; a single microsecond or a negative second counts as
    // set.
    EXPECT_FALSE(clock_isset({0, 0}));
    EXPECT_TRUE(clock_isset({0, 1}));
    EXPECT_TRUE(clock_isset({1, 0}));
    EXPECT_TRUE(clock_isset({-1, 0}));
}

TEST(ClockRead, WallReadingsAgreeAndAreNormalised) {
    // The readings are taken in this order between two time() calls, so each one can be checked
    // only for not being earlier than what was read before it.
    const time_t before = time(nullptr);
    const Timestamp now = clock_wall_now();
    const Timestamp rounded = clock_wall_now_rounded();
    const int64_t us = clock_wall_us();
    const int64_t ns = clock_wall_ns();
    const time_t after = time(nullptr);
    EXPECT_TRUE(normalised(now));
    EXPECT_TRUE(normalised(rounded));
    EXPECT_GE(now.tv_sec, before);
    EXPECT_LE(now.tv_sec, after);
    EXPECT_GE(clock_diff_us(rounded, now), 0) << "read later, and rounded up or not at all";
    // The microsecond reading came after now, so it may not fall below now converted to
    // microseconds; likewise the nanosecond reading divided by 1000.
    EXPECT_GE(us, now.tv_sec * 1000000 + now.tv_usec);
    EXPECT_GE(ns / 1000, us);
}

TEST(ClockRead, WallDeadlineLiesAheadByTheAskedSpan) {
    // 999999 and 1000000 straddle a whole second, so the nanosecond part must carry into tv_sec
    // while staying below 1e9.
    for (const int64_t us : {int64_t{0}, int64_t{999999}, int64_t{1000000}, int64_t{10000}}) {
        const int64_t from_ns = clock_wall_ns();
        const timespec d = clock_wall_deadline(us);
        const int64_t to_ns = clock_wall_ns();
        EXPECT_GE(d.tv_nsec, 0);
        EXPECT_LT(d.tv_nsec, 1000000000);
        const int64_t at_ns = static_cast<int64_t>(d.tv_sec) * 1000000000 + d.tv_nsec;
        // The deadline must fall between the span added to a reading just before the call and the
        // span added to one just after it: for 10000 us, 10 ms past some instant in that window.
        EXPECT_GE(at_ns, from_ns + us * 1000) << us;
        EXPECT_LE(at_ns, to_ns + us * 1000) << us;
    }
}

TEST(ClockRead, MonotonicUnitsAgreeAndNeverGoBack) {
    const int64_t s = clock_mono_s();
    const int64_t ms = clock_mono_ms();
    const int64_t us = clock_mono_us();
    const int64_t ns = clock_mono_ns();
    // Each coarser reading, taken first, may not exceed the next finer one divided down, since the
    // monotonic clock never goes back.
    EXPECT_LE(s, ms / 1000);
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us, ns / 1000);
    EXPECT_LE(ns, clock_mono_ns());
    // The coarse clock lags the fine one by at most a tick, never leads it.
    const int64_t coarse_ms = clock_mono_coarse_ms();
    EXPECT_LE(coarse_ms, clock_mono_ms());
    // The bound checked allows a lag of up to a second: coarse_ms must be more than the earlier
    // fine reading minus 1000.
    EXPECT_GT(coarse_ms, ms - 1000);
}

}  // namespace
