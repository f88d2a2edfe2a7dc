/*
 * Tests the blocking read and write helpers writen, recvn, recv_exact and readn over Unix socket
 * pairs, a pipe and a loopback TCP pair. Each test checks the returned count and, where the helper
 * gives them, the call count, the error out-parameter or errno, the text written to stderr and the
 * process-wide stop flag sInterupted. The fixture installs a do-nothing SIGUSR1 handler without
 * SA_RESTART and clears sInterupted before and after each test. Blocking cases run the helper on a
 * second thread while the test thread sends SIGUSR1 to it, sets sInterupted or sends data, then
 * joins it.
 */
#include "common/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/signals.h"

namespace {

using namespace std::chrono_literals;

// A connected pair of sockets, closed at the end of the test.
struct Pair {
    // Both stay -1 if socketpair fails, so the destructor skips them and the tests fail on their
    // calls instead.
    int a = -1, b = -1;
    explicit Pair(int type = SOCK_STREAM) {
        int fds[2];
        if (socketpair(AF_UNIX, type, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    // After this, writes on a fail with EPIPE and reads on a see end of stream; resetting b keeps
    // the destructor from closing it a second time.
    void close_b() {
        close(b);
        b = -1;
    }
};

void no_op_handler(int) {}

class IoTest : public testing::Test {
  protected:
    void SetUp() override {
        // The flag is process-wide: clearing it before and after keeps one test's stop request out
        // of the next.
        sInterupted = 0;
        // No SA_RESTART: a signal makes a blocked call fail with EINTR.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = no_op_handler;
        sigemptyset(&sa.sa_mask);
        // old_usr1_ keeps the previous action so TearDown can put it back.
        sigaction(SIGUSR1, &sa, &old_usr1_);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &old_usr1_, nullptr);
        sInterupted = 0;
    }

  private:
    struct sigaction old_usr1_;
};

// Reads until want bytes have arrived or read returns end of stream or an error; the result may be
// short, so tests compare sizes as well as contents.
std::string drain(int fd, size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// 4096-byte send and receive buffers fill long before a 1 MiB write completes, so writen has to
// block, retry or stop early.
void set_small_buffers(const Pair &p) {
    int size = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Sends SIGUSR1 to the thread until done is set (bounded).
void interrupt_until(pthread_t thread, const std::atomic<bool> &done) {
    // At most 500 rounds 2 ms apart, about a second: a call that ignores the signals leaves the
    // loop with done still false rather than hanging the test.
    for (int i = 0; i < 500 && !done; i++) {
        pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
}

// ---- writen ----

TEST_F(IoTest, WritenOfNothingMakesNoCall) {
    int calls = 99;
    testing::internal::CaptureStderr();
    // A length of zero or less returns 0 and resets calls from 99 to 0 before any write, so even
    // descriptor -1 gives no error message.
    EXPECT_EQ(writen(-1, "x", 0, &calls), 0);  // a bad descriptor is never touched
    EXPECT_EQ(writen(-1, "x", -3, &calls), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, WritenSendsEverythingAndCountsCalls) {
    Pair p;
    std::string data(300000, 'q');
    std::string got;
    // The reader runs alongside because 300000 bytes may be more than the pair buffers, in which
    // case writen would block until it is read.
    std::thread reader([&] { got = drain(p.b, data.size()); });
    int calls = 0;
    EXPECT_EQ(writen(p.a, data.data(), static_cast<int>(data.size()), &calls), 300000);
    reader.join();
    EXPECT_EQ(got, data);
    // How many writes the kernel needs is not fixed, so only at least one call is required.
    EXPECT_GE(calls, 1);
}

TEST_F(IoTest, WritenWorksOnPipes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    EXPECT_EQ(writen(fds[1], "hello", 5, &calls), 5);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(drain(fds[0], 5), "hello");
    close(fds[0]);
    close(fds[1]);
}

TEST_F(IoTest, WritenDoesNothingOnceInterrupted) {
    Pair p;
    // A stop request set before the call: writen makes no write, returns 0 and leaves the flag's
    // value as it was.
    sInterupted = 2;
    int calls = 7;
    EXPECT_EQ(writen(p.a, "abc", 3, &calls), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(sInterupted, 2);
}

TEST_F(IoTest, WritenToAClosedPeerWarnsAndEndsOnlyTheCall) {
    Pair p;
    p.close_b();
    int calls = 0, error = 0;
    testing::internal::CaptureStderr();
    // The error out-parameter receives EPIPE, which writen_timed_out does not count as a timeout,
    // and the call count shows exactly one write was tried.
    EXPECT_EQ(writen(p.a, "abc", 3, &calls, &error), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "writen fatal failed: Broken pipe\n");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, EPIPE);
    EXPECT_FALSE(writen_timed_out(error));
    EXPECT_EQ(sInterupted, 0) << "one broken stream must not stop the others";
}

// A full send buffer: non-blocking (EAGAIN at once) and with a send timeout
// (EAGAIN after the timeout). Both stop quietly with the short count.
TEST_F(IoTest, WritenStopsQuietlyOnAFullBufferWithTheShortCount) {
    for (const bool with_timeout : {false, true}) {
        SCOPED_TRACE(with_timeout ? "send timeout" : "non-blocking");
        Pair p;
        set_small_buffers(p);
        if (with_timeout) {
            struct timeval tv = {0, 50000};
            ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
        } else {
            fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
        }
        std::vector<char> data(1 << 20, 'z');
        int calls = 0, error = 0;
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        // Part of the 1 MiB fits in the buffers, so n is what was accepted; at least one partial
        // write and one failing write give calls of two or more.
        int n = writen(p.a, data.data(), static_cast<int>(data.size()), &calls, &error);
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(writen_timed_out(error)) << error;
        EXPECT_GT(n, 0);
        EXPECT_LT(n, static_cast<int>(data.size()));
        EXPECT_LT(waited, 5s) << "bounded by the timeout";
        // Exactly n bytes reach the peer, so the short count matches what was really sent.
        EXPECT_EQ(drain(p.b, static_cast<size_t>(n)).size(), static_cast<size_t>(n));
        EXPECT_GE(calls, 2);
        EXPECT_EQ(sInterupted, 0);
        // The socket stays usable: once the peer has read, writes go on.
        EXPECT_EQ(writen(p.a, "more", 4, &calls, &error), 4);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(drain(p.b, 4), "more");
    }
}

TEST_F(IoTest, WritenRetriesAfterSignalsUntilDone) {
    Pair p;
    set_small_buffers(p);
    const int len = 1 << 20;
    std::vector<char> data(len, 'w');
    std::atomic<bool> done{false};
    int result = -1, calls = 0;
    std::thread writer([&] {
        result = writen(p.a, data.data(), len, &calls);
        done = true;
    });
    // sInterupted stays 0, so each EINTR from these signals is retried; only draining the peer
    // lets the write finish.
    interrupt_until(writer.native_handle(), done);  // bursts of signals while it blocks...
    std::string got = drain(p.b, len);              // ...then the reader lets it finish
    writer.join();
    EXPECT_EQ(result, len);
    EXPECT_EQ(got.size(), static_cast<size_t>(len));
    EXPECT_GE(calls, 2);
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, WritenStopsWhenInterruptedWhileBlocked) {
    Pair p;
    set_small_buffers(p);
    const int len = 1 << 20;
    std::vector<char> data(len, 'w');
    std::atomic<bool> done{false};
    int result = -1, calls = 0;
    testing::internal::CaptureStderr();
    std::thread writer([&] {
        result = writen(p.a, data.data(), len, &calls);
        done = true;
    });
    // The pause lets the writer block on the full buffer before the flag is set; the next signal's
    // EINTR then ends writen with its partial count, silently, and the flag keeps the value 14.
    std::this_thread::sleep_for(20ms);
    sInterupted = 14;
    interrupt_until(writer.native_handle(), done);
    writer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(done);
    EXPECT_GE(result, 0);
    EXPECT_LT(result, len);
    EXPECT_EQ(sInterupted, 14);
}

// ---- recvn ----

TEST_F(IoTest, RecvnReceivesTheWholeLength) {
    Pair p;
    std::string data(200, 'r');
    std::thread sender([&] {
        // Two halves with a pause: MSG_WAITALL must join them.
        send(p.b, data.data(), 100, 0);
        std::this_thread::sleep_for(10ms);
        send(p.b, data.data() + 100, 100, 0);
    });
    char buf[200];
    // With flags 0 recvn must still wait for all 200 bytes across the two sends.
    EXPECT_EQ(recvn(p.a, buf, 200, 0), 200);
    sender.join();
    EXPECT_EQ(std::string(buf, 200), data);
}

TEST_F(IoTest, RecvnReturnsWhatCameBeforeAnOrderlyShutdown) {
    Pair p;
    std::string data(100, 's');
    ASSERT_EQ(send(p.b, data.data(), 100, 0), 100);
    shutdown(p.b, SHUT_WR);
    char buf[200];
    // The first call returns the 100 bytes sent before the shutdown; the second, with nothing
    // left, returns 0 for end of stream.
    EXPECT_EQ(recvn(p.a, buf, 200, 0), 100);
    EXPECT_EQ(recvn(p.a, buf, 200, 0), 0);
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, RecvnReturnsMinusTwoOnTimeoutOrWouldBlock) {
    Pair p;
    struct timeval tv = {0, 20000};
    setsockopt(p.a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    // A 20 ms receive timeout, then non-blocking mode: both give EAGAIN, which recvn reports as -2
    // without a message or a stop request.
    EXPECT_EQ(recvn(p.a, buf, 16, 0), -2);
    fcntl(p.a, F_SETFL, fcntl(p.a, F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(recvn(p.a, buf, 16, 0), -2);
    EXPECT_EQ(sInterupted, 0);  // not fatal
}

TEST_F(IoTest, RecvnReturnsMinusTwoWhenASignalInterrupts) {
    Pair p;
    std::atomic<bool> done{false};
    int result = 0;
    std::thread receiver([&] {
        char buf[16];
        result = recvn(p.a, buf, 16, 0);
        done = true;
    });
    // Nothing is sent, so the receive blocks; without SA_RESTART the first SIGUSR1 ends it with
    // EINTR, reported as -2.
    interrupt_until(receiver.native_handle(), done);
    if (!done) shutdown(p.b, SHUT_WR);  // unblock it whatever happened
    receiver.join();
    EXPECT_EQ(result, -2);
}

TEST_F(IoTest, RecvnFatalErrorWarnsAndEndsOnlyTheCall) {
    char buf[8];
    testing::internal::CaptureStderr();
    // Descriptor -1 fails with EBADF; recvn prints the error text and returns -1 but leaves the
    // stop flag clear.
    EXPECT_EQ(recvn(-1, buf, 8, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "recvn failed: Bad file descriptor\n");
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, RecvnDoesNothingForNoLengthOrOnceInterrupted) {
    Pair p;
    ASSERT_EQ(send(p.b, "abcd", 4, 0), 4);
    char buf[4];
    // Lengths of zero or less return 0 with or without MSG_PEEK, as does a set stop flag; none of
    // these consumes the four waiting bytes.
    EXPECT_EQ(recvn(p.a, buf, 0, 0), 0);
    EXPECT_EQ(recvn(p.a, buf, -1, 0), 0);
    EXPECT_EQ(recvn(p.a, buf, 0, MSG_PEEK), 0);
    sInterupted = 2;
    EXPECT_EQ(recvn(p.a, buf, 4, 0), 0);
    EXPECT_EQ(recvn(p.a, buf, 4, MSG_PEEK), 0);
    sInterupted = 0;
    EXPECT_EQ(recvn(p.a, buf, 4, 0), 4);  // the bytes are still there
}

TEST_F(IoTest, RecvnPeekLeavesTheBytesWaiting) {
    Pair p;
    ASSERT_EQ(send(p.b, "header-and-more", 15, 0), 15);
    char buf[16] = {};
    // The peek returns 6 of the 15 bytes without consuming them, so the plain read that follows
    // gets all 15 from the start.
    EXPECT_EQ(recvn(p.a, buf, 6, MSG_PEEK), 6);
    EXPECT_EQ(std::string(buf, 6), "header");
    EXPECT_EQ(recvn(p.a, buf, 15, 0), 15);
    EXPECT_EQ(std::string(buf, 15), "header-and-more");
}

TEST_F(IoTest, RecvnPeekWaitsForTheRestOfAStream) {
    Pair p;
    ASSERT_EQ(send(p.b, "head", 4, 0), 4);
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        send(p.b, "er", 2, 0);
    });
    char buf[6];
    // Only 4 bytes wait at first; the peek keeps going until 6 are available and returns once the
    // delayed "er" arrives.
    EXPECT_EQ(recvn(p.a, buf, 6, MSG_PEEK), 6);
    sender.join();
    EXPECT_EQ(std::string(buf, 6), "header");
}

TEST_F(IoTest, RecvnPeekEndsWhenNoMoreBytesCanCome) {
    {
        Pair p;  // peer shut down after a short message: the short peek is final
        ASSERT_EQ(send(p.b, "shor", 4, 0), 4);
        shutdown(p.b, SHUT_WR);
        char buf[16];
        // Each block has its own pair, so the shutdown here and the close below do not reach the
        // later cases.
        EXPECT_EQ(recvn(p.a, buf, 16, MSG_PEEK), 4);
    }
    {
        Pair p;  // peer closed with nothing waiting
        p.close_b();
        char buf[16];
        EXPECT_EQ(recvn(p.a, buf, 16, MSG_PEEK), 0);
    }
    {
        Pair p(SOCK_DGRAM);  // a short datagram never grows
        ASSERT_EQ(send(p.b, "dgram", 5, 0), 5);
        char buf[16];
        EXPECT_EQ(recvn(p.a, buf, 16, MSG_PEEK), 5);
    }
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, RecvnPeekStopsWhenInterrupted) {
    Pair p;
    ASSERT_EQ(send(p.b, "ab", 2, 0), 2);
    std::atomic<bool> done{false};
    int result = -9;
    std::thread peeker([&] {
        char buf[16];
        result = recvn(p.a, buf, 16, MSG_PEEK);
        done = true;
    });
    // The peeker keeps seeing the same 2 bytes while waiting for 16; once the flag is set it
    // returns its last count. The one-second wait and close_b keep join from hanging if it does
    // not stop.
    std::this_thread::sleep_for(20ms);
    sInterupted = 2;
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(2ms);
    if (!done) p.close_b();
    peeker.join();
    EXPECT_EQ(result, 2);  // the last peek's result
}

TEST_F(IoTest, RecvnPeekFatalErrorWarns) {
    char buf[8];
    testing::internal::CaptureStderr();
    EXPECT_EQ(recvn(-1, buf, 8, MSG_PEEK), -1);
    // Peek failures print a different message from plain receive failures, so the stderr text
    // tells which path failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "recvn peek failed: Bad file descriptor\n");
    EXPECT_EQ(sInterupted, 0);
}

// ---- recv_exact ----

// A connected TCP pair on loopback: receive time stamps need an IP socket.
struct TcpPair {
    int a = -1, b = -1;
    TcpPair() {
        // Binding to port 0 lets the kernel choose one; getsockname writes it back into addr for
        // connect. Any failure leaves a at -1, which the stamping test asserts.
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (listener >= 0) close(listener);
            return;
        }
        b = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(b, reinterpret_cast<sockaddr *>(&addr), len) == 0)
            a = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

struct SignalCase {
    const char *name;
    RecvSignals signals;
    bool plain_signal_ends;  // a signal without a stop request ends the wait
};

class RecvExactSignals : public IoTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(RecvExactSignals, ASignalEndsTheWaitOnlyWhereTheCallerSaysSo) {
    const SignalCase &c = GetParam();
    Pair p;
    ASSERT_EQ(send(p.b, "abc", 3, 0), 3);
    std::atomic<bool> done{false};
    int result = -9;
    int error = -9;
    std::thread receiver([&] {
        char buf[8];
        // Eight bytes are asked for with MSG_WAITALL and only 3 are waiting, so the call blocks;
        // errno is read at once on the same thread.
        result = recv_exact(p.a, buf, 8, MSG_WAITALL, c.signals, 0, nullptr);
        error = errno;
        done = true;
    });
    interrupt_until(receiver.native_handle(), done);
    // After about a second of plain signals, kEnd must have returned and kRetryUnlessInterrupted
    // must still be waiting.
    EXPECT_EQ(done.load(), c.plain_signal_ends);
    sInterupted = 15;  // a stop request ends either
    interrupt_until(receiver.native_handle(), done);
    // If neither signal nor stop request ended the wait, closing the peer does, so join cannot
    // hang.
    if (!done) p.close_b();
    receiver.join();
    EXPECT_EQ(result, 3);  // the bytes that came are kept
    EXPECT_EQ(error, EINTR);
}

// signal_case_name turns each name into the suffix of its test's name.
const SignalCase kSignalCases[] = {
    {"end", RecvSignals::kEnd, true},
    {"retry_unless_interrupted", RecvSignals::kRetryUnlessInterrupted, false},
};

std::string signal_case_name(const testing::TestParamInfo<SignalCase> &param_info) {
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecvExactSignals, testing::ValuesIn(kSignalCases),
                         signal_case_name);

TEST_F(IoTest, RecvExactDeadlineEndsATricklingPeer) {
    Pair p;
    std::atomic<bool> done{false};
    // One byte every 20 ms: each read gets something well within any
    // per-read timeout, and the whole would take two seconds.
    std::thread trickler([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            send(p.b, "t", 1, 0);
            std::this_thread::sleep_for(20ms);
        }
    });
    char buf[100];
    // The deadline is 100 ms ahead on the monotonic clock in microseconds; at one byte per 20 ms
    // only about five of the 100 arrive, so the deadline ends the call with EAGAIN.
    const int got = recv_exact(p.a, buf, 100, 0, RecvSignals::kRetryUnlessInterrupted,
                               clock_mono_us() + 100000, nullptr);
    const int error = errno;
    // Set after the call returns, it stops the trickler early so join is quick.
    done = true;
    trickler.join();
    EXPECT_LT(got, 100);
    EXPECT_EQ(error, EAGAIN);
}

TEST_F(IoTest, RecvExactPastItsDeadlineReadsNothing) {
    Pair p;
    ASSERT_EQ(send(p.b, "abcd", 4, 0), 4);
    char buf[4];
    // A deadline one microsecond in the past ends the call before any read, although 4 bytes are
    // waiting.
    EXPECT_EQ(recv_exact(p.a, buf, 4, 0, RecvSignals::kRetryUnlessInterrupted, clock_mono_us() - 1,
                         nullptr),
              0);
    EXPECT_EQ(errno, EAGAIN);
    // No deadline: the bytes are still there.
    EXPECT_EQ(recv_exact(p.a, buf, 4, 0, RecvSignals::kRetryUnlessInterrupted, 0, nullptr), 4);
}

TEST_F(IoTest, RecvExactTakesTheArrivalStampWhereTheSocketGivesOne) {
    TcpPair p;
    ASSERT_GE(p.a, 0);
    const int on = 1;
    // SO_TIMESTAMP asks the kernel to attach each packet's receive time; recv_exact copies it into
    // arrival.
    ASSERT_EQ(setsockopt(p.a, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    // The kernel turns receive stamping on a moment after the first socket
    // asks for it: the bytes of the first sends may come without a stamp.
    Timestamp before{}, read_at{}, arrival{};
    char buf[7];
    // Up to 100 rounds, each sending and reading one message, until a stamp comes back.
    for (int i = 0; i < 100 && !clock_isset(arrival); ++i) {
        before = clock_wall_now();
        ASSERT_EQ(send(p.b, "stamped", 7, 0), 7);
        // Read well after the bytes have arrived: the stamp must be their
        // arrival, not the read.
        pollfd pfd = {p.a, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        std::this_thread::sleep_for(5ms);
        read_at = clock_wall_now();
        ASSERT_EQ(
            recv_exact(p.a, buf, 7, MSG_WAITALL, RecvSignals::kRetryUnlessInterrupted, 0, &arrival),
            7);
    }
    ASSERT_TRUE(clock_isset(arrival));
    // The stamp may not be before the send started and must be strictly before read_at, taken
    // about 5 ms after the bytes were seen.
    EXPECT_FALSE(clock_after(before, arrival));
    EXPECT_TRUE(clock_after(read_at, arrival));
    // Without time stamps the caller's value stays.
    Pair unstamped;
    ASSERT_EQ(send(unstamped.b, "plain", 5, 0), 5);
    // This pair never asked for stamps, so the sentinel 12.000034 must come back unchanged
    // alongside the 5 bytes.
    Timestamp kept = {12, 34};
    EXPECT_EQ(recv_exact(unstamped.a, buf, 5, MSG_WAITALL, RecvSignals::kRetryUnlessInterrupted, 0,
                         &kept),
              5);
    EXPECT_EQ(kept.tv_sec, 12);
    EXPECT_EQ(kept.tv_usec, 34);
    EXPECT_EQ(std::string(buf, 5), "plain");
}

// ---- readn ----

TEST_F(IoTest, ReadnReadsTheWholeLengthOrWhatCameBeforeEof) {
    Pair p;
    ASSERT_EQ(send(p.b, "0123456789", 10, 0), 10);
    char buf[16];
    // A read of 4 takes just those; after the shutdown a read of 16 returns the 6 left, then 0 at
    // end of stream, and 0 for a zero length.
    EXPECT_EQ(readn(p.a, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    shutdown(p.b, SHUT_WR);
    EXPECT_EQ(readn(p.a, buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(readn(p.a, buf, 16), 0);
    EXPECT_EQ(readn(p.a, buf, 0), 0);
}

TEST_F(IoTest, ReadnErrorGivesMinusOneWithoutWarning) {
    char buf[4];
    testing::internal::CaptureStderr();
    // Unlike recvn, readn reports the bad descriptor with -1 and no message.
    EXPECT_EQ(readn(-1, buf, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sInterupted, 0);
}

TEST_F(IoTest, ReadnRetriesSignalsButStopsWhenInterrupted) {
    Pair p;
    ASSERT_EQ(send(p.b, "abc", 3, 0), 3);
    std::atomic<bool> done{false};
    int result = -9;
    std::thread reader([&] {
        char buf[8];
        result = readn(p.a, buf, 8);
        done = true;
    });
    interrupt_until(reader.native_handle(), done);
    // About a second of plain signals must not end readn.
    EXPECT_FALSE(done);  // plain signals do not end it
    sInterupted = 14;
    interrupt_until(reader.native_handle(), done);
    if (!done) p.close_b();
    reader.join();
    // The 3 bytes that came before the stop request are the result.
    EXPECT_EQ(result, 3);
}

}  // namespace
