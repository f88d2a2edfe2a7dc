// toril's client against toril's own server on loopback, run as a user runs
// them: the exit status and the lines both ends print for each kind of test.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ClientE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TORIL_BIN).empty()) GTEST_SKIP() << "toril is not built";
        port_ = std::to_string(testsupport::free_port());
    }

    // Starts the server with extra options; false when it did not come up.
    bool start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{TORIL_BIN, "-s", "-p", port_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!server_.start(argv)) return false;
        return server_.wait_for_output("listening on", 5s);
    }

    testsupport::RunResult client(std::vector<std::string> extra,
                                  const std::string &host = "127.0.0.1") {
        std::vector<std::string> argv{TORIL_BIN, "-c", host, "-p", port_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        testsupport::RunOptions opts;
        opts.timeout = 15s;
        return testsupport::run(argv, opts);
    }

    // Stops the server by its PID and returns what it printed.
    std::string server_output() {
        const testsupport::RunResult r = server_.stop();
        return r.out;
    }

    std::string port_;
    testsupport::Background server_;
};

TEST_F(ClientE2E, TimedTcpTest) {
    ASSERT_TRUE(start_server());
    const auto r = client({"-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find("Client connecting to 127.0.0.1, TCP port " + port_ + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[ ID] Interval       Transfer     Bandwidth\n"), std::string::npos);
    EXPECT_NE(r.out.find("[  1] 0.00-1.0"), std::string::npos) << r.out;
    const std::string srv = server_output();
    EXPECT_NE(srv.find("connected with 127.0.0.1 port"), std::string::npos) << srv;
}

TEST_F(ClientE2E, ByteCountTcpTestReportsTheAmount) {
    ASSERT_TRUE(start_server());
    const auto r = client({"-n", "1M"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" sec  1.00 MBytes "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ClientE2E, UdpTestReceivesTheServerReport) {
    ASSERT_TRUE(start_server({"-u"}));
    const auto r = client({"-u", "-b", "10M", "-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Client connecting to 127.0.0.1, UDP port " + port_), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Sending 1470 byte datagrams"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] Server Report:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("did not receive ack of last datagram"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" datagrams\n"), std::string::npos) << r.out;
}

TEST_F(ClientE2E, ParallelStreamsGetASumLine) {
    ASSERT_TRUE(start_server());
    const auto r = client({"-P", "4", "-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char *id : {"[  1] ", "[  2] ", "[  3] ", "[  4] "})
        EXPECT_NE(r.out.find(std::string(id) + "0.00-"), std::string::npos) << id << r.out;
    EXPECT_EQ(count_of(r.out, "[SUM] 0.00-"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "Client connecting to"), 1u) << "one settings report";
}

TEST_F(ClientE2E, IsochronousTcpFrames) {
    ASSERT_TRUE(start_server());
    const auto r = client({"--isochronous", "-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(isoch)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("isoch:tx/miss/slip"), std::string::npos) << r.out;
}

TEST_F(ClientE2E, PeriodicBursts) {
    ASSERT_TRUE(start_server());
    const auto r =
        client({"--burst-period", "0.2", "--burst-size", "100K", "-l", "10K", "-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("burst written"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[  1] 0.00-1."), std::string::npos) << r.out;
}

TEST_F(ClientE2E, BouncebackRoundTrips) {
    ASSERT_TRUE(start_server());
    const auto r = client({"--bounceback", "-t", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("BB cnt=avg/min/max/stdev"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("bounce-back"), std::string::npos) << r.err;
}

// A period longer than the test (given in seconds) still ends with -t.
TEST_F(ClientE2E, PeriodLongerThanTheTestEndsWithTheTest) {
    const std::vector<std::vector<std::string>> cases{
        {"--bounceback", "--bounceback-period", "60"},
        {"--burst-period", "60", "--burst-size", "100K", "-l", "10K"},
        {"--isochronous=0.02:1m,0"},
    };
    ASSERT_TRUE(start_server());
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"-t", "1"});
        const auto r = client(args);
        EXPECT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("[  1] 0.00-1.0"), std::string::npos) << r.out;
    }
}

TEST_F(ClientE2E, ConnectOnlyMakesTenConnects) {
    ASSERT_TRUE(start_server());
    const auto r = client({"--connect-only"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "connected with 127.0.0.1 port " + port_), 10u) << r.out;
}

// Connects that fail at once post a report each and leave the reporter idle
// in between, where it once cleared the interrupt flag: SIGINT was lost about
// every other run. A few runs, each interrupted once it is well under way.
TEST_F(ClientE2E, EndlessConnectLoopEndsOnSigint) {
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        testsupport::Background c;
        ASSERT_TRUE(c.start({TORIL_BIN, "-c", "127.0.0.1", "-p", port_, "--connect-only=0"}));
        ASSERT_TRUE(testsupport::wait_until(
            [&c] { return count_of(c.err(), "tcp connect failed") >= 200; }, 5s))
            << c.err();
        kill(c.pid(), SIGINT);
        ASSERT_TRUE(c.wait(3s)) << "still connecting 3 s after SIGINT";
        EXPECT_EQ(c.result().exit_code, 2);  // no connect succeeded
    }
}

TEST_F(ClientE2E, TcpOverIpv6) {
    ASSERT_TRUE(start_server({"-V"}));
    const auto r = client({"-V", "-t", "1"}, "::1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Client connecting to ::1, TCP port " + port_), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("connected with ::1 port " + port_), std::string::npos) << r.out;
}

// A test over a server limit: the server refuses or trims it (its own line)
// and tells our client, which says so in one line. A refused test ran
// nowhere: status 2 and no report line; a trimmed one runs and ends with 0.
struct LimitCase {
    const char *name;
    std::vector<std::string> server;  // after -s -p <port>
    std::vector<std::string> client;  // after -c 127.0.0.1 -p <port>
    int status;
    std::string err;  // the client's whole standard error
    bool reports;     // whether the client prints report lines
};

void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

class ServerLimits : public ClientE2E, public testing::WithParamInterface<LimitCase> {};

TEST_P(ServerLimits, OurClientSaysWhatTheServerRefusedOrTrimmed) {
    const LimitCase &c = GetParam();
    ASSERT_TRUE(start_server(c.server));
    const auto r = client(c.client);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find(" sec ") != std::string::npos, c.reports) << r.out;
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
}

const std::string kRefused = "refused by the server: 4 streams asked, 2 allowed\n";

const LimitCase kLimitCases[] = {
    {"tcp", {"--max-streams", "2"}, {"-P", "4", "-t", "1"}, 2, kRefused, false},
    {"tcp_reverse", {"--max-streams", "2"}, {"-P", "4", "-t", "1", "-R"}, 2, kRefused, false},
    {"tcp_full_duplex",
     {"--max-streams", "2"},
     {"-P", "4", "-t", "1", "--full-duplex"},
     2,
     kRefused,
     false},
    // The refusal comes in place of the acknowledgement the client waits for.
    {"tcp_peer_detect", {"--max-streams", "2"}, {"-P", "4", "-t", "1", "-X"}, 2, kRefused, false},
    {"tcp_trip_times",
     {"--max-streams", "2"},
     {"-P", "4", "-t", "1", "--trip-times"},
     2,
     kRefused,
     false},
    // Over before the refusal came: it is read with the server's close.
    {"tcp_one_kilobyte", {"--max-streams", "2"}, {"-P", "4", "-n", "1K"}, 2, kRefused, false},
    // No test comes back: the wait for it ends with the refusal, unsaid.
    {"tcp_dual", {"--max-streams", "2"}, {"-P", "4", "-t", "1", "-d"}, 2, kRefused, false},
    {"tcp_tradeoff", {"--max-streams", "2"}, {"-P", "4", "-t", "1", "-r"}, 2, kRefused, false},
    {"udp", {"-u", "--max-streams", "2"}, {"-u", "-P", "4", "-t", "1"}, 2, kRefused, false},
    {"udp_reverse",
     {"-u", "--max-streams", "2"},
     {"-u", "-P", "4", "-t", "1", "-R"},
     2,
     kRefused,
     false},
    {"udp_full_duplex",
     {"-u", "--max-streams", "2"},
     {"-u", "-P", "4", "-t", "1", "--full-duplex"},
     2,
     kRefused,
     false},
    {"tcp_trimmed_time",
     {"--max-test-time", "1"},
     {"-t", "2"},
     0,
     "trimmed by the server: 2 s asked, 1 allowed\n",
     true},
    {"udp_reverse_trimmed_rate",
     {"-u", "--max-send-rate", "10M"},
     {"-u", "-R", "-b", "100M", "-t", "0.5"},
     0,
     "trimmed by the server: 104857600 bit/s asked, 10485760 allowed\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerLimits, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase> &limit) {
                             return std::string(limit.param.name);
                         });

TEST_F(ClientE2E, NoServerListeningReportsTheFailedConnect) {
    const auto r = client({"-t", "1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "tcp connect failed: Connection refused (127.0.0.1 port " + port_ + ")\n");
    EXPECT_EQ(r.out.find("connected with"), std::string::npos) << r.out;
}

}  // namespace
