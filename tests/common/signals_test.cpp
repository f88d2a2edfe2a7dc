// Signal handling: the interrupt handler in a child process with running
// threads (first interrupt releases the listener and says so, a second one on
// the same thread ends the process at once), the alarm of timed tests, SIGPIPE
// ignored, and the installer and timer helpers in-process.
#include "common/signals.h"

#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;

// The child program's path is fixed at build time. Every test passes it a mode as the first
// argument, as the child's own header lists.
const std::string kChild = SIGNALS_CHILD_BIN;
// This is the exact line the common interrupt handler writes at the first interrupt. Tests compare
// all of stderr with it, so a second copy or any other text fails them.
const std::string kWaiting =
    "Waiting for server threads to complete. Interrupt again to force quit.\n";

// Polls the child's stderr every 10 ms, because the output keeps growing while the child runs.
// Returns false once the limit passes without the text appearing.
bool err_contains(const Background &child, const std::string &text,
                  std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (child.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test gets its own temporary directory and a release file inside it. The child's server
// thread polls for that file, so creating it is the only way that thread ends by itself.
class SignalChild : public testing::Test {
  protected:
    // Succeeds only when the child has printed "ready\n" within 10 s. Until then its threads may
    // not be polling yet, so no signal is sent before that point.
    bool start(const std::string &variant) {
        release_ = dir_.file("release");
        return child_.start({kChild, variant, release_}) &&
               child_.wait_for_output("ready\n", 10000ms);
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file exists
    // when the call returns.
    void release_server() { std::ofstream(release_) << "go"; }
    // A failed ASSERT here returns only from this helper, not from the test.
    void interrupt(int signo) { ASSERT_EQ(kill(child_.pid(), signo), 0); }

    testsupport::TempDir dir_;
    std::string release_;
    Background child_;
};

TEST_F(SignalChild, FirstInterruptReleasesTheListenerAndWaitsForTheServer) {
    ASSERT_TRUE(start("toril"));
    interrupt(SIGINT);
    ASSERT_TRUE(err_contains(child_, kWaiting, 5000ms));
    // The pause gives the process time to end if the handler ended it. A child still running
    // afterwards shows that only the listener was released.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child_.running());  // the server still runs
    release_server();
    ASSERT_TRUE(child_.wait(10000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ready\njoined\n");
    EXPECT_EQ(r.err, kWaiting);
}

TEST_F(SignalChild, SecondInterruptOnTheSameThreadEndsAtOnce) {
    ASSERT_TRUE(start("toril"));
    interrupt(SIGINT);
    ASSERT_TRUE(err_contains(child_, kWaiting, 5000ms));
    // The second SIGINT reaches the process while the join still waits. Exit 0 without "joined"
    // shows the process ended without the join returning.
    interrupt(SIGINT);
    ASSERT_TRUE(child_.wait(5000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ready\n");  // the join never returned
    EXPECT_EQ(r.err, kWaiting);
}

TEST_F(SignalChild, TerminateReleasesTheListenerLikeAnInterrupt) {
    ASSERT_TRUE(start("toril"));
    // The common handler treats SIGTERM like SIGINT: the same message, and the same wait for the
    // server.
    interrupt(SIGTERM);
    ASSERT_TRUE(err_contains(child_, kWaiting, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child_.running());
    release_server();
    ASSERT_TRUE(child_.wait(10000ms));
    EXPECT_EQ(child_.result().exit_code, 0);
    EXPECT_EQ(child_.result().out, "ready\njoined\n");
}

TEST_F(SignalChild, QuarvelEndsAtTheFirstInterrupt) {
    // In quarvel mode the first interrupt ends the child with exit 0 and writes nothing to stderr.
    ASSERT_TRUE(start("quarvel"));
    interrupt(SIGINT);
    ASSERT_TRUE(child_.wait(5000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
}

// quarvel's handler sets the flag 1 ms before it releases the listener, which
// may end by itself in between: whether the release is announced on stderr
// is a race, so those tests leave stderr alone.
const std::string kSawIt = "ready\nserver saw an interrupt\n";

// The slow variant's 60 s stop cannot end the child during the test. The SIGALRM here is sent by
// hand, not by a timer.
TEST_F(SignalChild, QuarvelAlarmStopsTheListenerAndWaitsForTheServer) {
    ASSERT_TRUE(start("quarvel-server-slow"));
    interrupt(SIGALRM);
    // The server prints its line from its polling loop, up to 1 ms after the signal, so the test
    // waits for stdout rather than checking it at once.
    ASSERT_TRUE(child_.wait_for_output(kSawIt, 5000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child_.running());  // an alarm starts no stop
    release_server();
    ASSERT_TRUE(child_.wait(10000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kSawIt + "joined\n");
}

// This mode sets nflag_c before the threads start. With it, even an alarm ends the process at
// once.
TEST_F(SignalChild, QuarvelWaitingNatClientEndsAtOnceEvenOnTheAlarm) {
    ASSERT_TRUE(start("quarvel-nat"));
    interrupt(SIGALRM);
    ASSERT_TRUE(child_.wait(5000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "");
}

// The release file is never created, so only the 300 ms limit can end the child. That is why
// stdout has no "joined".
TEST_F(SignalChild, QuarvelServerStopEndsAtItsLimitWhenTestsRunOn) {
    ASSERT_TRUE(start("quarvel-server"));
    interrupt(SIGTERM);
    // The server never ends by itself here: the limit's alarm ends the process.
    ASSERT_TRUE(child_.wait(5000ms));
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kSawIt);
}

TEST_F(SignalChild, QuarvelServerStopLetsTheServerEnd) {
    ASSERT_TRUE(start("quarvel-server-slow"));
    interrupt(SIGTERM);
    ASSERT_TRUE(child_.wait_for_output(kSawIt, 5000ms));
    release_server();
    ASSERT_TRUE(child_.wait(5000ms));  // well within the 60 s limit
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kSawIt + "joined\n");
}

// A second signal of another kind, SIGINT after SIGTERM, still ends the child at once.
TEST_F(SignalChild, QuarvelServerStopEndsAtOnceOnASecondSignal) {
    ASSERT_TRUE(start("quarvel-server-slow"));
    interrupt(SIGTERM);
    ASSERT_TRUE(child_.wait_for_output(kSawIt, 5000ms));
    interrupt(SIGINT);
    ASSERT_TRUE(child_.wait(5000ms));  // well within the 60 s limit
    const auto r = child_.result();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kSawIt);
}

// The child arms set_itimer with 100 ms, and its server has no release file. The server therefore
// ends on the alarm and prints the signal number, 14 being SIGALRM on Linux.
TEST(SignalAlarm, TimedServerStopsOnTheAlarm) {
    const auto r = testsupport::run({kChild, "alarm"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ready\nserver stopped by signal 14\njoined\n");
    EXPECT_EQ(r.err, "");
}

// main installs the handlers in every mode, so the write returns -1 with EPIPE instead of SIGPIPE
// ending the process.
TEST(SignalPipe, WriteToAClosedPipeFailsInsteadOfKilling) {
    const auto r = testsupport::run({kChild, "pipe"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "write -1 EPIPE\n");
}

// A handler that does nothing. It can be told apart from SIG_DFL, and it lets a stray alarm pass
// harmlessly.
void noop_handler(int) {}

// For each signal the old disposition is saved and then restored, so later tests see it unchanged.
// SIGUSR1 must get SA_RESTART and SIGALRM must not. SIGKILL cannot be caught, so my_signal gives
// SIG_ERR.
TEST(MySignal, RestartsEverythingButTheAlarmAndReturnsThePrevious) {
    struct Case {
        int signo;
        bool restart;
    };
    for (const Case c : {Case{SIGUSR1, true}, Case{SIGALRM, false}}) {
        struct sigaction saved = {};
        sigaction(c.signo, nullptr, &saved);
        EXPECT_EQ(my_signal(c.signo, noop_handler), saved.sa_handler);
        struct sigaction now = {};
        sigaction(c.signo, nullptr, &now);
        EXPECT_EQ(now.sa_handler, noop_handler);
        EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, c.restart) << c.signo;
        EXPECT_EQ(my_signal(c.signo, SIG_DFL), noop_handler);
        sigaction(c.signo, &saved, nullptr);
    }
    EXPECT_EQ(my_signal(SIGKILL, noop_handler), SIG_ERR);
}

// set_itimer takes microseconds: 5 * 1000 * 1000 is 5 s, so the time left just after must exceed
// 4000000. A negative value only prints a line and keeps the armed timer. disarm_itimer sets the
// time left to zero.
TEST(SetItimer, ArmsOnceDisarmsAndRefusesNegativeTimes) {
    struct sigaction saved = {};
    sigaction(SIGALRM, nullptr, &saved);
    my_signal(SIGALRM, noop_handler);  // the process must survive a stray alarm
    itimerval timer = {};
    set_itimer(5 * 1000 * 1000);
    getitimer(ITIMER_REAL, &timer);
    EXPECT_GT(timer.it_value.tv_sec * 1000000 + timer.it_value.tv_usec, 4000000);
    EXPECT_EQ(timer.it_interval.tv_sec, 0);  // one shot
    EXPECT_EQ(timer.it_interval.tv_usec, 0);

    testing::internal::CaptureStderr();
    set_itimer(-1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "set_itimer value invalid failed\n");
    getitimer(ITIMER_REAL, &timer);
    EXPECT_GT(timer.it_value.tv_sec, 0);  // the armed timer is unchanged

    disarm_itimer();
    getitimer(ITIMER_REAL, &timer);
    EXPECT_EQ(timer.it_value.tv_sec, 0);
    EXPECT_EQ(timer.it_value.tv_usec, 0);
    sigaction(SIGALRM, &saved, nullptr);
}

}  // namespace
