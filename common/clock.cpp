#include "common/clock.h"

namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

timespec read(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

int64_t to_ns(const timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

int64_t to_us(const timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * kUsPerSec + ts.tv_nsec / 1000;
}

int64_t to_ms(const timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

Timestamp clock_wall_now() {
    const timespec ts = read(CLOCK_REALTIME);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

Timestamp clock_wall_now_rounded() {
    const timespec ts = read(CLOCK_REALTIME);
    Timestamp t{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>((ts.tv_nsec + 500) / 1000)};
    if (t.tv_usec >= kUsPerSec) {  // the microseconds stay below a second
        t.tv_sec++;
        t.tv_usec -= kUsPerSec;
    }
    return t;
}

int64_t clock_wall_us() {
    return to_us(read(CLOCK_REALTIME));
}

int64_t clock_wall_ns() {
    return to_ns(read(CLOCK_REALTIME));
}

timespec clock_wall_deadline(int64_t us) {
    timespec ts = read(CLOCK_REALTIME);
    ts.tv_sec += static_cast<time_t>(us / kUsPerSec);
    ts.tv_nsec += static_cast<long>((us % kUsPerSec) * 1000);
    if (ts.tv_nsec >= kNsPerSec) {
        ts.tv_sec++;
        ts.tv_nsec -= kNsPerSec;
    }
    return ts;
}

int64_t clock_mono_ns() {
    return to_ns(read(CLOCK_MONOTONIC));
}

int64_t clock_mono_us() {
    return to_us(read(CLOCK_MONOTONIC));
}

int64_t clock_mono_ms() {
    return to_ms(read(CLOCK_MONOTONIC));
}

int64_t clock_mono_s() {
    return static_cast<int64_t>(read(CLOCK_MONOTONIC).tv_sec);
}

int64_t clock_mono_coarse_ms() {
    return to_ms(read(CLOCK_MONOTONIC_COARSE));
}

Timestamp clock_add_us(const Timestamp &t, int64_t us) {
    int64_t total = t.tv_usec + us;
    int64_t sec = t.tv_sec + total / kUsPerSec;
    total %= kUsPerSec;
    if (total < 0) {
        total += kUsPerSec;
        --sec;
    }
    return {sec, total};
}

Timestamp clock_add(const Timestamp &t, const Timestamp &span) {
    return clock_add_us({t.tv_sec + span.tv_sec, t.tv_usec}, span.tv_usec);
}
