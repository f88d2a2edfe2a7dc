// toril's UDP datagrams sent and received in batches, client against server
// on loopback: the exact counts both ends print when a batch is cut at the
// test's end, and the line-rate mode (segmentation offload sends, coalesced
// reads) end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

struct Counts {
    bool found = false;
    long lost = -1;
    long total = -1;
};

// The last "lost/total (percent)" of a text report.
Counts last_loss(const std::string &text) {
    static const std::regex loss(R"((\d+)/\s*(\d+) \()");
    Counts c;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loss);
         it != std::sregex_iterator(); ++it) {
        c.found = true;
        c.lost = std::stol((*it)[1]);
        c.total = std::stol((*it)[2]);
    }
    return c;
}

long sent_datagrams(const std::string &text) {
    static const std::regex sent(R"(\] Sent (\d+) datagrams)");
    std::smatch m;
    return std::regex_search(text, m, sent) ? std::stol(m[1]) : -1;
}

class UdpBatchE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TORIL_BIN).empty()) GTEST_SKIP() << "toril is not built";
        port_ = std::to_string(testsupport::free_port());
        ASSERT_NO_FATAL_FAILURE(start_server());
    }

    // A roomy receive buffer: these tests count datagrams, and a server kept
    // off the processor by a busy machine must not drop a burst.
    void start_server() {
        ASSERT_TRUE(server_.start({TORIL_BIN, "-s", "-u", "-p", port_, "-w", "4M"}));
        ASSERT_TRUE(server_.wait_for_output("listening on", 5s));
    }

    testsupport::RunResult client(std::vector<std::string> extra) {
        std::vector<std::string> argv{TORIL_BIN, "-c", "127.0.0.1", "-u", "-p", port_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        testsupport::RunOptions opts;
        opts.timeout = 20s;
        return testsupport::run(argv, opts);
    }

    // Waits until the server printed its final line for the test, then stops it.
    std::string server_output() {
        server_.wait_for_output("%)", 10s);
        return server_.stop().out;
    }

    std::string port_;
    testsupport::Background server_;
};

TEST_F(UdpBatchE2E, ByteCountCutsTheLastBatchAtTheExactAmount) {
    // 100000 bytes of 1470-byte datagrams at the highest rate after the
    // header datagram (which does not count towards -n): batches of whole
    // datagrams, the last batch cut where the amount leaves less than one
    // datagram, then that datagram alone with 40 bytes.
    // The burst outruns the listener: its first datagrams wait on the
    // listening socket while the rest reach the test's own socket, and the
    // server must still read them in order, the final datagram last.
    const auto r = client({"-n", "100000", "-l", "1470", "-b", "10g"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sent_datagrams(r.out), 70) << r.out;
    EXPECT_NE(r.out.find(" 99.1 KBytes "), std::string::npos) << r.out;
    const std::string srv = server_output();
    const Counts c = last_loss(srv);
    ASSERT_TRUE(c.found) << srv;
    EXPECT_EQ(c.lost, 0) << srv;
    EXPECT_EQ(c.total, 70) << srv;
    EXPECT_NE(srv.find(" 99.1 KBytes "), std::string::npos) << srv;
}

TEST_F(UdpBatchE2E, LineRateModeCountsEveryDatagramExactly) {
    const auto r = client({"--line-rate", "-t", "1", "-b", "500m"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.err.find("segmentation offload not available") != std::string::npos)
        GTEST_SKIP() << "no UDP segmentation offload here: " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Line-rate mode: up to 44 datagrams per send (UDP segmentation offload); "
                         "the receiver reads them coalesced, so arrival times, latency and jitter "
                         "are per coalesced batch\n"),
              std::string::npos)
        << r.out;
    const long sent = sent_datagrams(r.out);
    EXPECT_GT(sent, 40000) << r.out;  // about 42517 at 500 Mbit/s
    const Counts relayed = last_loss(r.out);
    EXPECT_EQ(relayed.lost, 0) << r.out;
    EXPECT_EQ(relayed.total, sent) << r.out;
    const std::string srv = server_output();
    EXPECT_NE(srv.find("(line-rate)"), std::string::npos) << srv;
    const Counts c = last_loss(srv);
    ASSERT_TRUE(c.found) << srv;
    EXPECT_EQ(c.lost, 0) << srv;
    EXPECT_EQ(c.total, sent) << srv;
}

TEST_F(UdpBatchE2E, LineRateAtTheHighestRateLosesNothingItDoesNotCount) {
    // Whatever the machine manages: the server's count of datagrams (received
    // and lost) is the client's.
    const auto r = client({"--line-rate", "-t", "1", "-b", "10g"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (r.err.find("segmentation offload not available") != std::string::npos)
        GTEST_SKIP() << "no UDP segmentation offload here: " << r.err;
    const long sent = sent_datagrams(r.out);
    const std::string srv = server_output();
    const Counts c = last_loss(srv);
    ASSERT_TRUE(c.found) << srv;
    EXPECT_EQ(c.total, sent) << r.out << srv;
}

TEST(UdpBatchOptions, LineRateNeedsUdp) {
    if (std::string(TORIL_BIN).empty()) GTEST_SKIP() << "toril is not built";
    const auto r = testsupport::run({TORIL_BIN, "-c", "127.0.0.1", "--line-rate"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("ERROR: option --line-rate requires -u UDP\n"), std::string::npos)
        << r.err;
}

}  // namespace
