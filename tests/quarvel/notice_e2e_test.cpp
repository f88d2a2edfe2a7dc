// A quarvel client whose request is over a server's limit says so itself:
// one line on its standard error naming the limit, status 2 when the test
// (or its return test) was refused, 0 when it was trimmed. Both programs run
// as a user runs them, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

struct NoticeCase {
    const char *name;
    std::vector<std::string> server;  // after -s -p PORT
    std::vector<std::string> client;  // after -c 127.0.0.1 -p PORT
    int status;
    std::string line;  // on the client's standard error, after "[id] "
};

void PrintTo(const NoticeCase &c, std::ostream *os) {
    *os << c.name;
}

const NoticeCase kCases[] = {
    {"tcp_stream_over_max_streams",
     {"--max-streams", "1"},
     {"-P", "2", "-t", "1"},
     2,
     "ERROR: server refused the test: 2 streams from this address, 1 allowed (--max-streams)"},
    // Shorter than a round trip: the refusal comes after the last write.
    {"short_tcp_stream_over_max_per_host",
     {"--max-per-host", "1"},
     {"-P", "2", "-n", "1000"},
     2,
     "ERROR: server refused the test: 2 connections from this address, 1 allowed "
     "(--max-per-host)"},
    {"udp_stream_over_max_streams",
     {"-u", "--max-streams", "1"},
     {"-u", "-P", "2", "-t", "1"},
     2,
     "ERROR: server refused the test: 2 streams from this address, 1 allowed (--max-streams)"},
    {"single_threaded_udp_over_max_streams",
     {"-u", "-U", "--max-streams", "1"},
     {"-u", "-P", "2", "-t", "1"},
     2,
     "ERROR: server refused the test: 2 streams from this address, 1 allowed (--max-streams)"},
    {"tcp_return_test_over_max_tests",
     {"--max-tests", "1"},
     {"--dualtest", "-t", "1"},
     2,
     "ERROR: server refused the return test: 2 tests at once, 1 allowed (--max-tests)"},
    {"tcp_return_test_trimmed",
     {"--max-test-time", "0.5"},
     {"--dualtest", "-t", "1"},
     0,
     "WARNING: server trimmed the return test: 1.00 seconds, 0.50 allowed (--max-test-time)"},
    {"udp_return_test_trimmed",
     {"-u", "--max-send-rate", "500k"},
     {"-u", "--tradeoff", "-t", "0.5"},
     0,
     "WARNING: server trimmed the return test: 1048576 bits/sec for each stream, 500000 "
     "allowed (--max-send-rate)"},
};

class Notices : public testing::TestWithParam<NoticeCase> {};

TEST_P(Notices, ClientNamesTheLimit) {
    const NoticeCase &c = GetParam();
    const std::string port = std::to_string(testsupport::free_port());
    std::vector<std::string> server_args = {QUARVEL_BIN, "-s", "-p", port};
    server_args.insert(server_args.end(), c.server.begin(), c.server.end());
    testsupport::Background server;
    ASSERT_TRUE(server.start(server_args));
    ASSERT_TRUE(server.wait_for_output("Server listening", milliseconds(3000))) << server.err();

    std::vector<std::string> client_args = {
        QUARVEL_BIN, "-c", "127.0.0.1", "-p", port, "-L", std::to_string(testsupport::free_port())};
    client_args.insert(client_args.end(), c.client.begin(), c.client.end());
    testsupport::RunOptions opts;
    opts.timeout = milliseconds(10000);
    const auto from = std::chrono::steady_clock::now();
    const testsupport::RunResult r = testsupport::run(client_args, opts);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // One line of the client's own, and no failure it would print instead.
    size_t lines = 0;
    for (size_t at = r.err.find("] " + c.line + "\n"); at != std::string::npos;
         at = r.err.find("] " + c.line + "\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << r.err;
    EXPECT_EQ(r.err.find("write failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did not receive ack"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no return test came"), std::string::npos) << r.err;
    // A refused return test is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - from, milliseconds(5000));
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Limits, Notices, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<NoticeCase> &p) { return p.param.name; });

}  // namespace
