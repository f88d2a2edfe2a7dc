/*
 * Waits out a requested delay by sleeping through most of it and spinning on the monotonic clock
 * to a deadline. Each achieved delay then feeds a one-dimensional Kalman filter, held per thread,
 * whose estimate x of the overshoot shortens every later target.
 */
#include "quarvel/delay_kalman.h"

#include <cmath>
#include <ctime>

#include "common/clock.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

thread_local KalmanState kalmanerr;

}  // namespace

void delay_kalman(uint64_t delay_us) {
    // The monotonic clock: a wall-clock step must not stretch the busy wait.
    const int64_t t0_ns = clock_mono_ns();
    const double request_ns = static_cast<double>(delay_us) * 1000.0;
    // The wait aims short by the learnt overshoot: asking for 100 us with x = 2000 ns gives a
    // target of 98000 ns.
    const double target_ns = request_ns - kalmanerr.x;
    // Beyond about 292 years the deadline does not fit; such a delay never ends anyway.
    const double deadline_d = static_cast<double>(t0_ns) + target_ns;
    const int64_t deadline_ns = deadline_d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(deadline_d);

    // Targets of 10 us or less, and negative targets where x exceeds the request, skip the sleep
    // and only spin.
    if (target_ns > 10000.0) {
        struct timespec ts;
        double whole_s = std::floor(target_ns / 1e9);
        ts.tv_sec = static_cast<time_t>(whole_s);
        ts.tv_nsec = static_cast<long>(target_ns - whole_s * 1e9);
        if (ts.tv_nsec >= kNsPerSec) ts.tv_nsec = kNsPerSec - 1;
        if (ts.tv_nsec < 0) ts.tv_nsec = 0;
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
    int64_t last_ns;
    do {
        last_ns = clock_mono_ns();
    } while (last_ns <= deadline_ns);

    const double elapsed_ns = static_cast<double>(last_ns - t0_ns);
    KalmanState &k = kalmanerr;
    k.P = k.P + k.Q;
    k.K = k.P / (k.P + k.R);
    // The measurement is this call's overshoot, elapsed minus requested. On the first call P
    // becomes 1.00001 and K about 0.909, so x moves most of the way to it.
    k.x = k.x + k.K * ((elapsed_ns - request_ns) - k.x);
    k.P = (1 - k.K) * k.P;
}

KalmanState delay_kalman_state() {
    return kalmanerr;
}
