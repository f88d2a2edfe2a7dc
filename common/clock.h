// The clocks of the traffic generators and arithmetic on the times they give.
//
// Two clocks, one rule: the wall clock (real time) for times that travel on
// the wire, are printed, or are compared with a peer's; the monotonic clock
// for durations and deadlines that stay inside this process. Each reader
// names its clock, so a caller never gets the other one by accident.
//
// Plain functions and a plain value type; no state, any thread.
#pragma once

#include <time.h>

#include <cstdint>

// A point in time (or a span) as seconds and microseconds. The clocks and
// clock_add/clock_add_us give it normalised (0 <= tv_usec < 1000000); the
// differences and comparisons below take any value.
struct Timestamp {
    int64_t tv_sec;
    int64_t tv_usec;
};

// --- The wall clock ---

// Now, microseconds truncated (the resolution of gettimeofday).
Timestamp clock_wall_now();
// Now, microseconds rounded to the nearest (a carry goes into the seconds).
Timestamp clock_wall_now_rounded();
// Now in microseconds since the epoch.
int64_t clock_wall_us();
// Now in nanoseconds since the epoch.
int64_t clock_wall_ns();
// The instant us microseconds from now (us >= 0), normalised, as the timed
// waits take it (pthread_cond_timedwait, sem_timedwait on the real-time clock).
timespec clock_wall_deadline(int64_t us);

// --- The monotonic clock (arbitrary origin; for durations only) ---

int64_t clock_mono_ns();
int64_t clock_mono_us();  // truncated
int64_t clock_mono_ms();  // truncated
int64_t clock_mono_s();   // whole seconds
// The coarse monotonic clock in milliseconds: cheaper to read in a hot loop,
// at the price of lagging up to a scheduler tick.
int64_t clock_mono_coarse_ms();

// --- Arithmetic on Timestamps ---

// t + us microseconds (us may be negative or above a second), normalised.
Timestamp clock_add_us(const Timestamp &t, int64_t us);
// t + span (seconds and microseconds, either sign), normalised.
Timestamp clock_add(const Timestamp &t, const Timestamp &span);

// a - b in microseconds.
inline int64_t clock_diff_us(const Timestamp &a, const Timestamp &b) {
    return (a.tv_sec - b.tv_sec) * 1000000 + (a.tv_usec - b.tv_usec);
}

// a - b in seconds, in the double precision every report computes in.
inline double clock_diff_s(const Timestamp &a, const Timestamp &b) {
    return static_cast<double>(a.tv_sec - b.tv_sec) +
           static_cast<double>(a.tv_usec - b.tv_usec) / 1000000.0;
}

// True when a is strictly later than b (seconds first, then microseconds).
inline bool clock_after(const Timestamp &a, const Timestamp &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// True when the time was ever set (either word non-zero).
inline bool clock_isset(const Timestamp &t) {
    return t.tv_sec != 0 || t.tv_usec != 0;
}
