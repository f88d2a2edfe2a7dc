#include "common/delay.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"

namespace {

constexpr int64_t kUsPerSec = 1000000;

// Normal generator: toggle and the cached second variate of the last draw.
thread_local int generate = 0;
thread_local float y2 = 0.0f;

// sec + usec as a normalised timespec; false when the total is not positive.
bool to_timespec(int64_t sec, int64_t usec, struct timespec *ts) {
    sec += usec / kUsPerSec;
    usec %= kUsPerSec;
    if (usec < 0) {
        usec += kUsPerSec;
        sec -= 1;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(usec * 1000);
    return sec > 0 || (sec == 0 && usec > 0);
}

int report_sleep_result(int rc) {
    if (rc != 0) fprintf(stderr, "failed clock_nanosleep()=%d\n", rc);
    return rc;
}

}  // namespace

void delay_loop(uint64_t delay_us) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(delay_us / kUsPerSec);
    ts.tv_nsec = static_cast<long>((delay_us % kUsPerSec) * 1000);
    // An interrupted pacing sleep is not resumed: the loop re-checks its stop flag.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

int clock_usleep(int64_t sec, int64_t usec) {
    struct timespec ts;
    if (!to_timespec(sec, usec, &ts)) return 0;
    return report_sleep_result(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr));
}

int clock_usleep_abstime(int64_t sec, int64_t usec) {
    struct timespec ts;
    // An instant at or before the epoch is in the past.
    if (!to_timespec(sec, usec, &ts)) return 0;
    return report_sleep_result(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr));
}

float box_muller() {
    generate = !generate;
    if (!generate) return y2;
    float u1 = 0, u2 = 0, w = 0;
    int draws = 0;
    do {
        u1 = 2.0f * static_cast<float>(rand()) / 2147483648.0f - 1.0f;
        u2 = 2.0f * static_cast<float>(rand()) / 2147483648.0f - 1.0f;
        w = u1 * u1 + u2 * u2;
        draws++;
        // w = 0 would divide by zero below; the polar method needs 0 < w < 1.
    } while ((w >= 1.0f || w == 0.0f) && draws < 100);
    if (w >= 1.0f || w == 0.0f) {
        fprintf(stderr, "pdf box_muller() rand() error\n");
        return 0.0f;
    }
    w = std::sqrt(-2.0f * std::log(w) / w);
    y2 = u2 * w;
    return u1 * w;
}

float lognormal(float m, float s) {
    const float m2 = m * m;
    const float t = s * s + m2;
    const float mu = std::log(m2 / std::sqrt(t));
    const float sigma = std::sqrt(std::log(t / m2));
    return std::exp(mu + sigma * box_muller());
}
