// quarvel's self-correcting delay: the first update of the estimate, and the
// estimate kept per thread.
#include "quarvel/delay_kalman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

// Runs fn on a fresh thread, which starts with a fresh estimate.
template <typename Fn>
void on_fresh_thread(Fn fn) {
    std::thread t(fn);
    t.join();
}

TEST(DelayKalman, ZeroAndShortDelaysReturn) {
    on_fresh_thread([] {
        delay_kalman(0);
        delay_kalman(1);
        delay_kalman(50);
    });
}

TEST(DelayKalman, FirstCallMovesMostOfTheWayToTheMeasuredOvershoot) {
    on_fresh_thread([] {
        KalmanState start = delay_kalman_state();
        EXPECT_DOUBLE_EQ(start.Q, 0.00001);
        EXPECT_DOUBLE_EQ(start.R, 0.1);
        EXPECT_DOUBLE_EQ(start.x, 0.0);
        EXPECT_DOUBLE_EQ(start.P, 1.0);
        EXPECT_DOUBLE_EQ(start.K, 0.75);

        delay_kalman(100);
        KalmanState k = delay_kalman_state();
        const double p1 = 1.0 + 0.00001;  // P + Q, as the update adds them
        const double gain = p1 / (p1 + 0.1);
        EXPECT_NEAR(gain, 1.00001 / 1.10001, 1e-12);
        EXPECT_DOUBLE_EQ(k.K, gain);
        EXPECT_DOUBLE_EQ(k.P, (1 - gain) * p1);
        EXPECT_NEAR(k.P, 0.0909, 0.0001);
        // The busy wait ends strictly after the deadline, so the overshoot is positive.
        EXPECT_GT(k.x, 0.0);
    });
}

TEST(DelayKalman, EstimateStaysWithItsThreadAndRemainsSane) {
    KalmanState before = delay_kalman_state();
    on_fresh_thread([] {
        for (int i = 0; i < 50; i++) delay_kalman(200);
        KalmanState k = delay_kalman_state();
        EXPECT_TRUE(std::isfinite(k.x));
        EXPECT_GT(k.x, 0.0);
        EXPECT_LT(k.P, 0.1);
        delay_kalman(4);  // served by the busy wait alone
        delay_kalman(0);
    });
    KalmanState after = delay_kalman_state();
    EXPECT_DOUBLE_EQ(after.x, before.x);
    EXPECT_DOUBLE_EQ(after.P, before.P);
}

}  // namespace
