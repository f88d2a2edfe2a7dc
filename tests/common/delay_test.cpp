/*
 * Tests the delay helpers: busy and sleeping waits that must return at once when nothing is left
 * to wait, a sleep that reports a signal instead of resuming, and the Box-Muller and log-normal
 * generators. The generators draw from rand(), so their tests seed it and run each check on a new
 * thread, where the generators' per-thread state starts empty. The sleep helpers report failures
 * on stderr, which the tests capture to check that only the expected ones appear.
 */
#include "common/delay.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs fn on a fresh thread, which starts with fresh per-thread delay state.
template <typename Fn>
void on_fresh_thread(Fn fn) {
    // Joining before returning keeps the variables that fn captured by reference alive, and their
    // values are visible to the caller afterwards.
    std::thread t(fn);
    t.join();
}

TEST(DelayLoop, ZeroAndShortDelaysReturn) {
    delay_loop(0);
    delay_loop(1);
}

TEST(ClockUsleep, NothingToSleepReturnsZero) {
    EXPECT_EQ(clock_usleep(0, 0), 0);
    EXPECT_EQ(clock_usleep(-1, 0), 0);
    EXPECT_EQ(clock_usleep(0, -5), 0);
    // Seconds and microseconds are combined before the check: 1 s minus 1000000 us is exactly
    // zero, so there is nothing to sleep.
    EXPECT_EQ(clock_usleep(1, -1000000), 0);  // normalised: exactly zero
    EXPECT_EQ(clock_usleep(0, 1000), 0);
}

TEST(ClockUsleep, MicrosecondsBeyondASecondAreNormalisedNotRejected) {
    testing::internal::CaptureStderr();
    // -1 s plus 1000100 us comes to 100 us, a short real sleep; an empty stderr shows it was not
    // reported as a failure.
    EXPECT_EQ(clock_usleep(-1, 1000100), 0);  // 100 us
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ClockUsleepAbstime, AnInstantAlreadyPastReturnsZero) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    testing::internal::CaptureStderr();
    EXPECT_EQ(clock_usleep_abstime(now.tv_sec - 10, 0), 0);
    EXPECT_EQ(clock_usleep_abstime(0, 0), 0);
    EXPECT_EQ(clock_usleep_abstime(-5, 0), 0);
    // now's microseconds plus 2000 can pass 999999, so this also requires an unnormalised
    // microsecond field to be accepted without complaint.
    EXPECT_EQ(clock_usleep_abstime(now.tv_sec, now.tv_nsec / 1000 + 2000), 0);  // 2 ms ahead
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

void no_op_handler(int) {}

TEST(ClockUsleep, AnInterruptedSleepIsReportedAndNotResumed) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = no_op_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART is set, so the handler makes the sleep fail with EINTR; the previous action is
    // put back at the end.
    sigaction(SIGUSR2, &sa, &old);
    std::atomic<bool> done{false};
    int rc = -1;
    testing::internal::CaptureStderr();
    std::thread sleeper([&] {
        rc = clock_usleep(30, 0);
        done = true;
    });
    // A signal every 5 ms, at most 1000 times (about five seconds), ends the 30 s sleep early; the
    // single captured message shows it was not retried after the first EINTR.
    for (int i = 0; i < 1000 && !done; i++) {
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(5ms);
    }
    sleeper.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed clock_nanosleep()=4\n");
    EXPECT_EQ(rc, EINTR);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(BoxMuller, SecondVariateIsTheCachedPartnerOfOneDraw) {
    float z1 = 0, z2 = 0, w1 = 0;
    int rand_after_two = 0, rand_after_one = 0;
    on_fresh_thread([&] {
        // Both threads seed rand() alike, so if the second box_muller call draws nothing, rand()
        // continues from the same point in both.
        srand(12345);
        z1 = box_muller();
        z2 = box_muller();
        rand_after_two = rand();
    });
    on_fresh_thread([&] {
        srand(12345);
        w1 = box_muller();
        rand_after_one = rand();
    });
    EXPECT_EQ(w1, z1);                          // the same accepted draw
    EXPECT_EQ(rand_after_two, rand_after_one);  // the second call used no rand()
    EXPECT_TRUE(std::isfinite(z1));
    EXPECT_TRUE(std::isfinite(z2));
    EXPECT_NE(z1, z2);
}

TEST(BoxMuller, VariatesAreStandardNormal) {
    on_fresh_thread([] {
        srand(4242);
        const int n = 20000;
        double sum = 0, sum_sq = 0;
        // With 20000 samples the standard error of the mean is 1/sqrt(20000), about 0.007, so the
        // 0.05 tolerance is roughly seven standard errors.
        for (int i = 0; i < n; i++) {
            float z = box_muller();
            ASSERT_TRUE(std::isfinite(z));
            sum += z;
            sum_sq += static_cast<double>(z) * z;
        }
        double mean = sum / n;
        EXPECT_NEAR(mean, 0.0, 0.05);
        // The variance is the mean of the squares minus the squared mean, which should be 1 for a
        // standard normal.
        EXPECT_NEAR(sum_sq / n - mean * mean, 1.0, 0.05);
    });
}

TEST(Lognormal, HasTheRequestedMeanAndDeviation) {
    on_fresh_thread([] {
        // With zero deviation the result must equal the requested mean to within 1e-4.
        EXPECT_NEAR(lognormal(5.0f, 0.0f), 5.0f, 1e-4);  // no spread: the mean itself
        srand(99);
        const int n = 20000;
        double sum = 0, sum_sq = 0;
        for (int i = 0; i < n; i++) {
            float v = lognormal(100.0f, 20.0f);
            ASSERT_GT(v, 0.0f);
            sum += v;
            sum_sq += static_cast<double>(v) * v;
        }
        double mean = sum / n;
        EXPECT_NEAR(mean, 100.0, 1.0);
        // Every value must be positive, and the sample standard deviation, sqrt of mean square
        // minus squared mean, must be within 1 of the requested 20.
        EXPECT_NEAR(std::sqrt(sum_sq / n - mean * mean), 20.0, 1.0);
    });
}

}  // namespace
