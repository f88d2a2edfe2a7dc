// Delay and pacing primitives and the random rate variates.
//
// delay_loop is a relative sleep on the monotonic clock that gives the
// processor away (quarvel paces with its own delay_kalman instead, in
// quarvel/delay_kalman.h). Delays are in microseconds. The normal generator's
// cached variate is kept per thread (no lock sits in the pacing path). Any
// thread may call every function.
#pragma once

#include <cstdint>

// The pacing delay: sleeps delay_us relative on the monotonic clock (a signal
// ends it early; it is not resumed).
void delay_loop(uint64_t delay_us);

// Relative sleep of sec seconds plus usec microseconds on the monotonic clock.
// Returns 0, or the clock_nanosleep error number after printing
// "failed clock_nanosleep()=%d\n" on stderr (EINTR included: not resumed).
// usec may exceed a second; a total of zero or less returns 0 at once.
int clock_usleep(int64_t sec, int64_t usec);

// Sleeps until the real-time instant sec.usec since the epoch. Returns as
// clock_usleep; an instant already past returns 0 at once.
int clock_usleep_abstime(int64_t sec, int64_t usec);

// A standard normal variate (polar Box-Muller on rand()); every second call
// returns the cached partner of the previous draw without calling rand().
// Prints "pdf box_muller() rand() error\n" and returns 0 when 100 draws fail.
float box_muller();

// A log-normal variate with mean m and standard deviation s (m must not be 0).
float lognormal(float m, float s);
