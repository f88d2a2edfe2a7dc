// A server's places for peers: per address, in all, the return streams, and
// unstarted UDP tests giving way when the server is full.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/peers.h"

namespace {

sockaddr_storage v4(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

class Peers : public testing::Test {
  protected:
    void SetUp() override {
        peers_reset();
        limits.max_per_host = 3;
        limits.max_streams = 2;
        limits.max_tests = 4;
    }
    void TearDown() override { peers_reset(); }

    // The lines printed while f runs.
    template <typename F>
    std::string lines_of(F f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    ServerLimits limits;
    const sockaddr_storage a = v4("198.18.0.20", 1000);
    const sockaddr_storage a_other_port = v4("198.18.0.20", 2000);
    const sockaddr_storage b = v4("198.18.0.21", 1000);
};

TEST_F(Peers, ConnectionsPerAddressWhateverThePort) {
    EXPECT_TRUE(peers_admit_connection(a, limits));
    EXPECT_TRUE(peers_admit_connection(a_other_port, limits));
    EXPECT_TRUE(peers_admit_connection(a, limits));
    EXPECT_EQ(lines_of([&] { EXPECT_FALSE(peers_admit_connection(a_other_port, limits)); }),
              "refused connection from 198.18.0.20: 3 connections open, 3 allowed\n");
    EXPECT_TRUE(peers_admit_connection(b, limits));
    peers_release_connection(a);
    EXPECT_TRUE(peers_admit_connection(a, limits));
}

TEST_F(Peers, StreamsPerAddressAndTestsInAll) {
    const int64_t first = peers_admit_test(a, limits);
    const int64_t second = peers_admit_test(a, limits);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(lines_of([&] { EXPECT_EQ(peers_admit_test(a_other_port, limits), 0); }),
              "refused test from 198.18.0.20: 2 streams running, 2 allowed\n");
    EXPECT_GT(peers_admit_test(b, limits), 0);
    EXPECT_GT(peers_admit_test(b, limits), 0);
    EXPECT_EQ(peers_tests_running(), 4);
    // Full: b's third is refused for the total (started TCP tests give way to nobody).
    EXPECT_EQ(lines_of([&] { EXPECT_EQ(peers_admit_test(v4("198.18.0.22", 1), limits), 0); }),
              "refused test from 198.18.0.22: 4 tests running, 4 allowed\n");
    peers_end_test(a, first);
    EXPECT_EQ(peers_tests_running(), 3);
    EXPECT_GT(peers_admit_test(a, limits), 0);
}

// A forged first datagram holds a place only until a newer test needs it:
// the oldest unstarted test gives way, a started one never does.
TEST_F(Peers, UnstartedTestsGiveWayOldestFirst) {
    limits.max_streams = 16;
    const int64_t forged1 = peers_admit_test(a, limits, true);
    const int64_t honest = peers_admit_test(b, limits, true);
    const int64_t forged2 = peers_admit_test(a, limits, true);
    const int64_t forged3 = peers_admit_test(a, limits, true);
    peers_test_started(honest);
    int64_t newcomer = 0;
    EXPECT_EQ(lines_of([&] { newcomer = peers_admit_test(v4("198.18.0.22", 1), limits, true); }),
              "ended test from 198.18.0.20: no datagram after its first, and 4 tests run\n");
    EXPECT_GT(newcomer, 0);
    EXPECT_TRUE(peers_test_pushed_out(forged1));
    EXPECT_FALSE(peers_test_pushed_out(forged2));
    EXPECT_FALSE(peers_test_pushed_out(honest));
    // The next two newcomers push out forged2 and forged3; the honest
    // (started) test stays.
    EXPECT_GT(peers_admit_test(v4("198.18.0.23", 1), limits, true), 0);
    EXPECT_GT(peers_admit_test(v4("198.18.0.24", 1), limits, true), 0);
    EXPECT_TRUE(peers_test_pushed_out(forged3));
    EXPECT_FALSE(peers_test_pushed_out(honest));
    EXPECT_EQ(peers_tests_running(), 4);
    // The newcomers are unstarted too: the oldest of them gives way next.
    peers_test_started(newcomer);
    EXPECT_GT(peers_admit_test(v4("198.18.0.25", 1), limits, true), 0);
    EXPECT_FALSE(peers_test_pushed_out(newcomer));
    EXPECT_FALSE(peers_test_pushed_out(honest));
    // The pushed-out tests' ends change no count.
    peers_end_test(a, forged1);
    peers_end_test(a, forged2);
    peers_end_test(a, forged3);
    EXPECT_EQ(peers_tests_running(), 4);
    peers_end_test(b, honest);
    EXPECT_EQ(peers_tests_running(), 3);
}

TEST_F(Peers, ReturnStreamsPerAddress) {
    limits.max_streams = 4;
    EXPECT_EQ(lines_of([&] { EXPECT_FALSE(peers_admit_return(a, 5, limits)); }),
              "refused return test to 198.18.0.20: 5 streams asked, 4 allowed\n");
    EXPECT_TRUE(peers_admit_return(a, 3, limits));
    EXPECT_EQ(lines_of([&] { EXPECT_FALSE(peers_admit_return(a_other_port, 2, limits)); }),
              "refused return test to 198.18.0.20: 2 streams asked, 3 running, 4 allowed\n");
    EXPECT_TRUE(peers_admit_return(b, 4, limits));
    EXPECT_EQ(peers_tests_running(), 2);
    peers_end_return(a, 3);
    EXPECT_TRUE(peers_admit_return(a, 4, limits));
}

}  // namespace
