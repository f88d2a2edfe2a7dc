#include "toril/endpoints/isochronous.h"

#include <time.h>

#include "common/delay.h"
#include "common/warn.h"

namespace Isochronous {

namespace {

uint32_t period_of(double frequency) {
    if (!(frequency > 0)) return 0;
    const double period = 1e6 / frequency;
    return period >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(period);
}

}  // namespace

FrameCounter::FrameCounter(double frequency) : FrameCounter(frequency, clock_wall_now()) {}

FrameCounter::FrameCounter(double frequency, const Timestamp &start)
    : frequency_(frequency), start_(start), next_tick_(start), period_us_(period_of(frequency)) {}

int FrameCounter::wait_tick(const Timestamp *until) {
    const Timestamp now = clock_wall_now();
    if (frame_ == 0) {
        frame_ = 1;
        next_tick_ = now;
    } else if (!clock_after(next_tick_, now)) {
        if (period_us_ == 0) {
            // No usable frequency: every call is the next frame, at once.
            next_tick_ = now;
            ++frame_;
        } else {
            // Whole periods are skipped at once, so a long stall costs one
            // division instead of a loop per missed frame.
            const double behind_us = clock_diff_s(now, next_tick_) * 1e6;
            const int64_t periods = static_cast<int64_t>(behind_us / period_us_) + 1;
            const int64_t span_us = periods * static_cast<int64_t>(period_us_);
            next_tick_ = clock_add_us(next_tick_, span_us);
            if (!clock_after(next_tick_, now)) {
                next_tick_ = clock_add_us(next_tick_, period_us_);
                ++frame_;
            }
            frame_ += static_cast<int>(periods);
        }
        if (last_frame_ != 0 && frame_ != last_frame_ && frame_ != last_frame_ + 1) ++missed_ticks_;
    }
    if (until && clock_after(next_tick_, *until)) {
        // A period longer than what is left of the test must not stretch it.
        if (clock_usleep_abstime(until->tv_sec, until->tv_usec) != 0) WARN("wait_tick failed");
        return 0;
    }
    if (clock_usleep_abstime(next_tick_.tv_sec, next_tick_.tv_usec) != 0) WARN("wait_tick failed");
    last_frame_ = frame_;
    return frame_;
}

}  // namespace Isochronous
