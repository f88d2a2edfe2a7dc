// Report lines of real toril runs over loopback: a three-second TCP and UDP
// test with one-second intervals, both ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

bool starts_with(const std::string &s, const std::string &head) {
    return s.compare(0, head.size(), head) == 0;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The data lines of stream 1 (interval and final), in order.
std::vector<std::string> data_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (const auto &line : lines_of(out))
        if (starts_with(line, "[  1] ") && line.find(" sec  ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// "[  1] <start>-<end> sec  <n> <unit>Bytes  <n> <unit>bits/sec" plus a tail,
// where the end lies within 0.1 s of end_s: the receiving end's clock starts
// at its first read, so its last line may end a little before the sender's.
void expect_line(const std::string &line, const std::string &start, double end_s,
                 const std::string &tail) {
    const std::string head = "[  1] " + start + "-";
    ASSERT_TRUE(starts_with(line, head)) << line;
    const size_t sec = line.find(" sec  ", head.size());
    ASSERT_NE(sec, std::string::npos) << line;
    const double end = std::stod(line.substr(head.size(), sec - head.size()));
    EXPECT_NEAR(end, end_s, 0.1) << line;
    EXPECT_NE(line.find("Bytes  ", sec), std::string::npos) << line;
    EXPECT_NE(line.find("bits/sec", sec), std::string::npos) << line;
    EXPECT_TRUE(ends_with(line, tail)) << line;
}

// Three one-second intervals, then the whole test.
void expect_test_lines(const std::vector<std::string> &lines, const std::string &tail) {
    ASSERT_GE(lines.size(), 4u);
    expect_line(lines[0], "0.00", 1.0, tail);
    expect_line(lines[1], "1.00", 2.0, tail);
    expect_line(lines[2], "2.00", 3.0, tail);
    expect_line(lines[3], "0.00", 3.0, tail);
}

class TorilRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(TORIL_BIN).empty()) GTEST_SKIP() << "toril is not built";
        port_ = std::to_string(testsupport::free_port());
    }

    bool start_server(std::vector<std::string> extra) {
        std::vector<std::string> argv = {TORIL_BIN, "-s", "-p", port_, "-i", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!server_.start(argv)) return false;
        return server_.wait_for_output("Server listening", 5000ms);
    }

    testsupport::RunResult run_client(std::vector<std::string> extra) {
        std::vector<std::string> argv = {TORIL_BIN, "-c", "127.0.0.1", "-p", port_,
                                         "-t",      "3",  "-i",        "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        testsupport::RunOptions opts;
        opts.timeout = 20000ms;
        return testsupport::run(argv, opts);
    }

    // The server's lines once its final line is out.
    std::vector<std::string> server_lines(size_t count) {
        for (int i = 0; i < 50 && data_lines(server_.out()).size() < count; ++i)
            std::this_thread::sleep_for(100ms);
        server_.stop();
        return data_lines(server_.out());
    }

    std::string port_;
    testsupport::Background server_;
};

TEST_F(TorilRun, TcpThreeIntervalsAndAFinalLineOnBothSides) {
    ASSERT_TRUE(start_server({}));
    const auto client = run_client({});
    if (client.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build has no client role";
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_NE(client.out.find("[ ID] Interval       Transfer     Bandwidth\n"), std::string::npos);
    const auto lines = data_lines(client.out);
    ASSERT_EQ(lines.size(), 4u) << client.out;
    expect_test_lines(lines, "bits/sec");

    const auto server = server_lines(4);
    ASSERT_EQ(server.size(), 4u) << server_.out();
    expect_test_lines(server, "bits/sec");
}

// The "lost/total" field of a UDP data line ("... ms 8/2677 (0.3%)").
bool loss_field(const std::string &line, long *lost, long *total) {
    const size_t ms = line.rfind(" ms ");
    if (ms == std::string::npos) return false;
    return std::sscanf(line.c_str() + ms, " ms %ld/%ld (", lost, total) == 2;
}

// Loopback at 10 Mbit/s rarely drops a datagram, but a loaded machine may
// overflow the receive buffer now and then: what must hold is that the
// server's report relayed to the client is the server's own final line.
TEST_F(TorilRun, UdpAtTenMegabitsRelaysTheServersOwnCounts) {
    ASSERT_TRUE(start_server({"-u"}));
    const auto client = run_client({"-u", "-b", "10M"});
    if (client.err.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build has no client role";
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    const auto lines = data_lines(client.out);
    // Three intervals, the final line, and the server's report relayed.
    ASSERT_EQ(lines.size(), 5u) << client.out;
    expect_test_lines(lines, "bits/sec");
    EXPECT_TRUE(ends_with(lines[4], "%)")) << lines[4];
    EXPECT_NE(client.out.find("[  1] Sent "), std::string::npos);
    EXPECT_NE(client.out.find("[  1] Server Report:\n"), std::string::npos);

    const auto server = server_lines(4);
    ASSERT_EQ(server.size(), 4u) << server_.out();
    expect_test_lines(server, "%)");
    long relayed_lost = -1, relayed_total = -1, lost = -2, total = -2;
    ASSERT_TRUE(loss_field(lines[4], &relayed_lost, &relayed_total)) << lines[4];
    ASSERT_TRUE(loss_field(server[3], &lost, &total)) << server[3];
    EXPECT_EQ(relayed_lost, lost);
    EXPECT_EQ(relayed_total, total);
    // Three seconds at 10 Mbit/s of 1470-byte datagrams: about 2670 of them.
    EXPECT_GT(total, 2000);
    EXPECT_LT(lost * 10, total) << server[3];
}

// The bytes field of the last CSV line of a text ("...,<id>,<interval>,<bytes>,<bps>...").
long long csv_bytes(const std::string &out) {
    const std::vector<std::string> lines = lines_of(out);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t comma; (comma = line->find(',', from)) != std::string::npos; from = comma + 1)
            fields.push_back(line->substr(from, comma - from));
        fields.push_back(line->substr(from));
        if (fields.size() >= 9) return std::stoll(fields[7]);
    }
    return -1;
}

// The permit key travels in front of the test's bytes and the client counts
// it in its byte count: the server, which reads it, counts it too.
TEST_F(TorilRun, PermitKeyServerCountsTheWholeTransfer) {
    ASSERT_TRUE(start_server({"--permit-key=abcdefghij"}));
    testsupport::RunOptions opts;
    opts.timeout = 20000ms;
    const auto client = testsupport::run({TORIL_BIN, "-c", "127.0.0.1", "-p", port_, "-n", "1M",
                                          "--permit-key=abcdefghij", "-y", "C"},
                                         opts);
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_EQ(csv_bytes(client.out), 1048576) << client.out;
    // 1048576 bytes print as 1.00 MBytes; a few bytes fewer as 1024 KBytes.
    const std::string line = "[abcdefghij(1)] 0.00-";
    server_.wait_for_output(line, 5000ms);
    server_.stop();
    const std::string out = server_.out();
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string final_line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(final_line.find("  1.00 MBytes  "), std::string::npos) << final_line;
}

// A UDP path of delay_ms each way between a client and a server on
// loopback: datagrams are held, then passed on. A client that has closed its
// port refuses what reaches it; the relay then lets its own port go too, so
// that what the server sends afterwards is refused, as a real path would
// carry the refusal back.
class DelayPath {
  public:
    DelayPath(uint16_t server_port, int delay_ms) : delay_(delay_ms) {
        client_side_ = socket(AF_INET, SOCK_DGRAM, 0);
        server_side_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(client_side_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(client_side_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        server_ = loopback(server_port);
        connect(server_side_, reinterpret_cast<sockaddr *>(&server_), sizeof server_);
        len = sizeof server_side_addr_;
        getsockname(server_side_, reinterpret_cast<sockaddr *>(&server_side_addr_), &len);
        thread_ = std::thread([this] { run(); });
    }
    ~DelayPath() {
        stop_ = true;
        thread_.join();
        close(client_side_);
        if (server_side_ >= 0) close(server_side_);
    }
    DelayPath(const DelayPath &) = delete;
    DelayPath &operator=(const DelayPath &) = delete;
    uint16_t port() const { return port_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::string bytes;
    };
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    void to_server(const std::string &bytes) {
        if (server_side_ >= 0) {
            send(server_side_, bytes.data(), bytes.size(), 0);
            return;
        }
        // The client is gone: its late datagrams still arrive, from a port
        // that is closed again before the server can answer.
        const int once = socket(AF_INET, SOCK_DGRAM, 0);
        bind(once, reinterpret_cast<const sockaddr *>(&server_side_addr_),
             sizeof server_side_addr_);
        sendto(once, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&server_),
               sizeof server_);
        close(once);
    }
    void client_gone() {
        if (server_side_ < 0) return;
        close(server_side_);
        server_side_ = -1;
    }
    void run() {
        std::deque<Held> up, down;
        bool client_known = false;
        char buf[65536];
        while (!stop_) {
            const Clock::time_point now = Clock::now();
            for (; !up.empty() && up.front().due <= now; up.pop_front())
                to_server(up.front().bytes);
            for (; !down.empty() && down.front().due <= now; down.pop_front()) {
                const std::string &bytes = down.front().bytes;
                if (send(client_side_, bytes.data(), bytes.size(), 0) < 0 && errno == ECONNREFUSED)
                    client_gone();
            }
            pollfd p[2] = {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
            poll(p, 2, 1);
            if (p[0].revents) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(client_side_, buf, sizeof buf, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0 && errno == ECONNREFUSED) client_gone();
                if (n >= 0) {
                    if (!client_known)
                        connect(client_side_, reinterpret_cast<sockaddr *>(&from), len);
                    client_known = true;
                    up.push_back({Clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
                }
            }
            if (server_side_ >= 0 && (p[1].revents & POLLIN)) {
                const ssize_t n = recv(server_side_, buf, sizeof buf, MSG_DONTWAIT);
                if (n >= 0)
                    down.push_back(
                        {Clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
            }
        }
    }

    std::chrono::milliseconds delay_;
    int client_side_ = -1;
    int server_side_ = -1;
    sockaddr_in server_{};
    sockaddr_in server_side_addr_{};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Over a path of 20 ms each way the client's final datagrams keep coming for
// a while after the server's report left, and the client closes its port
// once the report is in: neither is a failed exchange.
TEST_F(TorilRun, UdpOverATwentyMillisecondPathEndsWithoutAWarning) {
    ASSERT_TRUE(start_server({"-u"}));
    DelayPath path(static_cast<uint16_t>(std::stoi(port_)), 20);
    testsupport::RunOptions opts;
    opts.timeout = 20000ms;
    const auto client = testsupport::run(
        {TORIL_BIN, "-c", "127.0.0.1", "-p", std::to_string(path.port()), "-u", "-t", "1"}, opts);
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_NE(client.out.find("[  1] Server Report:\n"), std::string::npos) << client.out;
    EXPECT_EQ(client.err, "");
    // Watch the server's end of the exchange (a warning would come within it).
    for (int i = 0; i < 30 && server_.err().empty(); ++i) std::this_thread::sleep_for(50ms);
    server_.stop();
    EXPECT_EQ(server_.err(), "");
}

// Fields of each line of a comma-separated report.
std::vector<std::vector<std::string>> csv_fields(const std::string &out) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : lines_of(out)) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
            fields.push_back(line.substr(from, comma - from));
        fields.push_back(line.substr(from));
        rows.push_back(fields);
    }
    return rows;
}

// A UDP client in CSV style: its own lines have no receiver fields (it has
// no such figures), and the server's report comes as a line of its own.
TEST_F(TorilRun, UdpClientCsvCarriesTheServersReportAsALineOfItsOwn) {
    ASSERT_TRUE(start_server({"-u"}));
    const auto client = run_client({"-u", "-b", "10M", "-y", "C", "-t", "2"});
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    const auto rows = csv_fields(client.out);
    ASSERT_EQ(rows.size(), 4u) << client.out;  // two intervals, the final line, the report
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].size(), 9u) << client.out;
    ASSERT_EQ(rows[3].size(), 14u) << client.out;
    EXPECT_EQ(rows[3][5], "1");

    const auto server = server_lines(3);
    ASSERT_EQ(server.size(), 3u) << server_.out();
    long lost = -1, total = -1;
    ASSERT_TRUE(loss_field(server[2], &lost, &total)) << server[2];
    EXPECT_EQ(rows[3][10], std::to_string(lost)) << client.out << server[2];
    EXPECT_EQ(rows[3][11], std::to_string(total)) << client.out << server[2];
}

// Parallel streams in CSV style: the sum of each interval and of the whole
// test has a line, id -1, without ports.
TEST_F(TorilRun, ParallelClientCsvHasSumLines) {
    ASSERT_TRUE(start_server({}));
    const auto client = run_client({"-P", "2", "-y", "C", "-t", "2"});
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    std::vector<std::string> sums;
    for (const auto &row : csv_fields(client.out)) {
        ASSERT_EQ(row.size(), 9u) << client.out;
        if (row[5] != "-1") continue;
        EXPECT_EQ(row[2], "0");
        EXPECT_EQ(row[4], "0");
        sums.push_back(row[6]);
    }
    // The first second, the rest (whole or as the partial interval of the
    // test's end, as the last records fall), then the whole test to the end
    // of its slower stream, which waits for the server to close.
    ASSERT_GE(sums.size(), 2u) << client.out;
    EXPECT_EQ(sums.front(), "0.0-1.0");
    EXPECT_TRUE(starts_with(sums.back(), "0.0")) << sums.back();
    EXPECT_GE(std::stod(sums.back().substr(sums.back().find('-') + 1)), 2.0) << sums.back();
}

}  // namespace
