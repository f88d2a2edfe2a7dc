// toril -s against the program's own client on loopback, for the listener's
// side of a test: parallel UDP streams sorted into their own tests, tiny TCP
// tests counted in full, the tradeoff test's connection back to the client,
// and connections that never send a header or stop sending mid-test, which
// must not hold other clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "toril/core/headers.h"
#include "toril/core/notice.h"
#include "toril/core/settings.h"

namespace {

using std::chrono::milliseconds;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines matching re, with their first capture (or the whole match).
std::vector<std::string> matches(const std::string &text, const std::regex &re) {
    std::vector<std::string> found;
    for (const std::string &line : lines_of(text)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) found.push_back(m.size() > 1 ? m[1].str() : m[0].str());
    }
    return found;
}

int connect_tcp(uint16_t port) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
}

std::vector<uint8_t> tcp_header(int threads = 1, bool reads_notices = false) {
    thread_Settings c;
    Settings_Initialize(&c);
    c.thread_mode = kMode_Client;
    c.threads = threads;
    if (reads_notices) c.extra_flags |= EXT_NOTICES;
    std::vector<uint8_t> buf(kTcpClientHdrSpace, 0);
    const int len = Settings_GenerateClientHdr(&c, buf.data(), buf.size(), time(nullptr), 0);
    buf.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return buf;
}

// A first UDP datagram, just its header, asking threads.
std::vector<uint8_t> udp_first_datagram(int threads, bool reads_notices) {
    thread_Settings c;
    Settings_Initialize(&c);
    c.thread_mode = kMode_Client;
    c.option_flags |= OPT_UDP;
    c.threads = threads;
    if (reads_notices) c.extra_flags |= EXT_NOTICES;
    std::vector<uint8_t> d(kUdpClientHdrSpace, 0);
    const int hdr = Settings_GenerateClientHdr(&c, d.data(), d.size(), time(nullptr), 0);
    hdr_udp_write(d.data(), d.size(), UdpHdr{1, time(nullptr), 0});
    d.resize(hdr > 0 ? static_cast<size_t>(hdr) : 0);
    return d;
}

bool port_taken(uint16_t port, int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool taken = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) < 0;
    close(fd);
    return taken;
}

// True once something holds the port on 127.0.0.1, TCP or UDP (bounded wait).
bool wait_port_taken(uint16_t port, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_taken(port, SOCK_STREAM) || port_taken(port, SOCK_DGRAM)) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

class TorilListenerE2E : public testing::Test {
  protected:
    // The server binds a port of the system's choice (-p 0 in place of the
    // fixture's port). CSV output has no settings lines: the socket it bound
    // tells that it runs, and on which port.
    void Start(std::vector<std::string> args) {
        bool zero = false;
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-p" && args[i + 1] == std::to_string(port)) {
                args[i + 1] = "0";
                zero = true;
            }
        }
        args.insert(args.begin(), TORIL_BIN);
        ASSERT_TRUE(server.start(args));
        if (!zero) {
            ASSERT_TRUE(wait_port_taken(port, 5000)) << server.err();
            return;
        }
        std::vector<uint16_t> ports;
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return !(ports = testsupport::bound_ports(server.pid())).empty(); },
            milliseconds(10000)))
            << server.err();
        port = ports.front();
    }
    void TearDown() override {
        if (server.pid() > 0) {
            const testsupport::RunResult r = server.stop();
            if (HasFailure()) ADD_FAILURE() << "server output:\n" << r.out << "\n" << r.err;
        }
    }
    testsupport::RunResult Client(std::vector<std::string> args, int timeout_ms = 15000) {
        args.insert(args.begin(), {TORIL_BIN, "-c", "127.0.0.1", "-p", std::to_string(port)});
        testsupport::RunOptions opts;
        opts.timeout = milliseconds(timeout_ms);
        return testsupport::run(args, opts);
    }
    // Polls the server's output until count lines match re (bounded).
    bool WaitLines(const std::regex &re, size_t count, int limit_ms, bool on_stderr = false) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (matches(on_stderr ? server.err() : server.out(), re).size() >= count) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
    testsupport::Background server;
    uint16_t port = testsupport::free_port();
};

// Parallel UDP streams of one client start at once: the first datagrams of
// one stream reach the listening socket while another stream's test is being
// set up. Each server test must count exactly its own client stream.
class UdpParallel : public TorilListenerE2E, public testing::WithParamInterface<int> {};

TEST_P(UdpParallel, EachServerStreamCountsExactlyItsClientStream) {
    const int streams = GetParam();
    Start({"-s", "-u", "-p", std::to_string(port)});
    const std::regex sent(R"(^\[ *\d+\] Sent (\d+) datagrams$)");
    const std::regex stream_line(
        R"(^\[(?: *\d+|SUM)\] 0\.00-\d+\.\d+ sec +(\S+ \S+) .* (\d+)/(\d+) \()");
    size_t server_lines = 0;
    std::string total;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const testsupport::RunResult r =
            Client({"-u", "-P", std::to_string(streams), "-n", "200K", "-b", "2M"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::vector<std::string> counts = matches(r.out, sent);
        ASSERT_EQ(counts.size(), static_cast<size_t>(streams)) << r.out;
        total = counts.front();
        for (const std::string &c : counts) ASSERT_EQ(c, total) << r.out;
        // The relayed server reports: every stream lost nothing of its own.
        int reports = 0;
        for (const std::string &line : lines_of(r.out)) {
            std::smatch m;
            if (!std::regex_search(line, m, stream_line) || line.find("SUM") != std::string::npos)
                continue;
            ++reports;
            EXPECT_EQ(m[2].str() + "/" + m[3].str(), "0/" + total) << line << "\n" << r.out;
        }
        EXPECT_EQ(reports, streams) << r.out;
        // The server's own final lines, one per stream and a sum.
        server_lines += static_cast<size_t>(streams) + 1;
        ASSERT_TRUE(WaitLines(stream_line, server_lines, 5000))
            << "the server said:\n"
            << server.out() << "\nthe client said:\n"
            << r.out;
    }
    for (const std::string &line : lines_of(server.out())) {
        std::smatch m;
        if (!std::regex_search(line, m, stream_line)) continue;
        const bool sum = line.rfind("[SUM]", 0) == 0;
        const std::string want = sum ? std::to_string(streams * std::stoi(total)) : total;
        EXPECT_EQ(m[2].str() + "/" + m[3].str(), "0/" + want) << line;
        if (!sum) {
            EXPECT_EQ(m[1].str(), "201 KBytes") << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, UdpParallel, testing::Values(2, 3));

// Tests that end within a millisecond: the server's count of each must be
// the client's byte count, every time.
struct TinyCase {
    const char *amount;
    const char *bytes;
};

class TinyTcp : public TorilListenerE2E, public testing::WithParamInterface<TinyCase> {};

TEST_P(TinyTcp, ServerCountsEveryByteOfEachTest) {
    const TinyCase c = GetParam();
    Start({"-s", "-p", std::to_string(port), "-y", "C"});
    constexpr int kRuns = 30;
    for (int i = 0; i < kRuns; ++i) {
        const testsupport::RunResult r = Client({"-n", c.amount, "-y", "C"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // CSV: ...,id,interval,bytes,bits per second
    const std::regex csv(R"(,\d+,[0-9.]+-[0-9.]+,(\d+),\d+$)");
    ASSERT_TRUE(WaitLines(csv, kRuns, 5000)) << server.out();
    const std::vector<std::string> counts = matches(server.out(), csv);
    ASSERT_EQ(counts.size(), static_cast<size_t>(kRuns)) << server.out();
    for (const std::string &n : counts) EXPECT_EQ(n, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Amounts, TinyTcp,
                         testing::Values(TinyCase{"64K", "65536"}, TinyCase{"1M", "1048576"}));

// The same in text form: a test shorter than 5 ms keeps its bytes in its
// final line.
TEST_F(TorilListenerE2E, TinyTcpTestsShowTheirBytesInTheTextLine) {
    Start({"-s", "-p", std::to_string(port)});
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Client({"-n", "64K"}).exit_code, 0);
    const std::regex final_line(R"(^\[ *\d+\] 0\.00-\d+\.\d+ sec +(\S+ \S+) )");
    ASSERT_TRUE(WaitLines(final_line, 30, 5000)) << server.out();
    for (const std::string &t : matches(server.out(), final_line)) EXPECT_EQ(t, "64.0 KBytes");
}

// CSV lines of a full-duplex test without interval reports: every line of
// both ends carries the time of printing (not 1970) and both addresses,
// the client's receiving line as a reverse test's does (server first).
TEST_F(TorilListenerE2E, FullDuplexCsvLinesCarryTimeAndBothAddresses) {
    Start({"-s", "-p", std::to_string(port), "-y", "C"});
    const testsupport::RunResult r = Client({"-t", "1", "--full-duplex", "-y", "C"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string p = std::to_string(port);
    // A test that does not end on a tenth of a second has more decimals.
    const std::regex line(
        R"(^20\d{12},127\.0\.0\.1,(\d+),127\.0\.0\.1,(\d+),\d+,0\.0+-\d+\.\d+,\d+,\d+$)");
    // The sum of both directions has a line of its own: id -1, no ports.
    const std::regex sum(R"(^20\d{12},127\.0\.0\.1,0,127\.0\.0\.1,0,-1,0\.0+-\d+\.\d+,\d+,\d+$)");
    std::vector<std::pair<std::string, std::string>> client_ports;
    int sums = 0;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_match(l, sum)) {
            ++sums;
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        client_ports.emplace_back(m[1], m[2]);
    }
    ASSERT_EQ(client_ports.size(), 2u) << r.out;
    EXPECT_EQ(sums, 1) << r.out;
    // The two directions report in either order: the sending line puts the
    // client's own port first, the receiving line the server's.
    std::sort(client_ports.begin(), client_ports.end(),
              [&p](const auto &a, const auto &b) { return (a.first == p) < (b.first == p); });
    const std::string mine = client_ports[0].first;
    EXPECT_NE(mine, p);
    EXPECT_EQ(client_ports[0].second, p);
    EXPECT_EQ(client_ports[1], std::make_pair(p, mine));
    ASSERT_TRUE(WaitLines(line, 2, 5000)) << server.out();
}

// A tradeoff test: the client's test, then the server's test back to the
// client's own listener. On loopback the server holds the test's port, so
// without -L the client listens on a free port and tells the server.
class Tradeoff : public TorilListenerE2E, public testing::WithParamInterface<bool> {};

TEST_P(Tradeoff, RunsBothDirectionsWithExactLines) {
    const bool with_listen_port = GetParam();
    Start({"-s", "-p", std::to_string(port)});
    std::vector<std::string> args = {"-r", "-t", "1"};
    const uint16_t back = testsupport::free_port();
    if (with_listen_port) args.insert(args.end(), {"-L", std::to_string(back)});
    const testsupport::RunResult r = Client(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string p = std::to_string(port);

    const std::vector<std::string> listening =
        matches(r.out, std::regex(R"(^Server listening on TCP port (\d+)$)"));
    ASSERT_EQ(listening.size(), 1u) << r.out;
    const std::string listen_port = listening.front();
    if (with_listen_port)
        EXPECT_EQ(listen_port, std::to_string(back));
    else
        EXPECT_NE(listen_port, p);
    EXPECT_EQ(
        matches(r.out, std::regex(R"(^Client connecting to 127\.0\.0\.1, TCP port )" + p + "$"))
            .size(),
        1u)
        << r.out;
    EXPECT_EQ(matches(r.out, std::regex(R"(^\[  1\] local 127\.0\.0\.1 port \d+ connected with )"
                                        R"(127\.0\.0\.1 port )" +
                                        p + " "))
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(matches(r.out, std::regex(R"(^\[  2\] local 127\.0\.0\.1 port )" + listen_port +
                                        R"( connected with 127\.0\.0\.1 port \d+$)"))
                  .size(),
              1u)
        << r.out;
    const std::regex final_line(R"(^\[  ([12])\] 0\.00-\d\.\d\d sec +\S+ [KMG]?Bytes +\S+ )");
    const std::vector<std::string> finals = matches(r.out, final_line);
    EXPECT_EQ(finals, (std::vector<std::string>{"1", "2"})) << r.out;
    EXPECT_EQ(r.out.find("[ *2]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0.00-0.00 sec"), std::string::npos) << r.out;

    // The server's side: its test and the connection back, marked reverse.
    const std::regex reverse(R"(^\[ \*2\] local 127\.0\.0\.1 port \d+ connected with )"
                             R"(127\.0\.0\.1 port )" +
                             listen_port + R"( \(reverse\))");
    ASSERT_TRUE(WaitLines(reverse, 1, 5000)) << server.out();
    ASSERT_TRUE(WaitLines(std::regex(R"(^\[ \*2\] 0\.00-\d\.\d\d sec +\S+ [KMG]Bytes)"), 1, 5000))
        << server.out();
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(ListenPort, Tradeoff, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "WithL" : "WithoutL";
                         });

// What a refused client gets on the wire: the notice (and, over TCP, the
// connection's end) when its header says it reads notices; nothing at all
// when it does not, as before notices existed, so that an older client never
// meets bytes it cannot place. A UDP notice is no longer than the datagram
// that asked.
TEST_F(TorilListenerE2E, RefusalIsToldOnlyToAClientThatReadsNotices) {
    Start({"-s", "-p", std::to_string(port), "--max-streams", "2"});
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads notices" : "older client");
        std::vector<uint8_t> header = tcp_header(4, reads);
        const int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(header.size()));
        std::string got;
        char buf[256];
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        Notice notice;
        if (reads) {
            ASSERT_EQ(notice_read(reinterpret_cast<const uint8_t *>(got.data()),
                                  static_cast<int>(got.size()), &notice),
                      static_cast<int>(got.size()));
            EXPECT_EQ(notice.kind, kNoticeRefused);
            EXPECT_STREQ(notice.text, "4 streams asked, 2 allowed");
        } else {
            EXPECT_EQ(got, "");
        }
    }
    server.stop();

    Start({"-s", "-u", "-p", std::to_string(port), "--max-streams", "2"});
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads notices" : "older client");
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
        const std::vector<uint8_t> first = udp_first_datagram(4, reads);
        ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        pollfd p{fd, POLLIN, 0};
        uint8_t reply[1500];
        const ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, reply, sizeof reply, 0) : -1;
        close(fd);
        Notice notice;
        if (reads) {
            ASSERT_GT(n, 0);
            EXPECT_LE(static_cast<size_t>(n), first.size());
            ASSERT_EQ(notice_read(reply, static_cast<int>(n), &notice), n);
            EXPECT_EQ(notice.kind, kNoticeRefused);
            EXPECT_STREQ(notice.text, "4 streams asked, 2 allowed");
        } else {
            EXPECT_EQ(n, -1) << "an older client got " << n << " bytes";
        }
    }
}

// A trimmed test runs; only a client that reads notices hears of the trim,
// at once (the header asks for ten seconds, the server allows two, more than
// the half second looked at). An older client gets no byte more: the TCP
// acknowledgement it asked for, and nothing on a UDP test.
TEST_F(TorilListenerE2E, TrimIsToldOnlyToAClientThatReadsNotices) {
    // Whatever arrives on fd within ms (or until the peer closes).
    const auto arrivals = [](int fd, int ms) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            char buf[256];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    const auto expect_trim_notice = [](const std::string &got) {
        Notice notice;
        ASSERT_EQ(notice_read(reinterpret_cast<const uint8_t *>(got.data()),
                              static_cast<int>(got.size()), &notice),
                  static_cast<int>(got.size()));
        EXPECT_EQ(notice.kind, kNoticeTrimmed);
        EXPECT_STREQ(notice.text, "10 s asked, 2 allowed");
    };
    Start({"-s", "-p", std::to_string(port), "--max-test-time", "2"});
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "tcp, reads notices" : "tcp, older client");
        const std::vector<uint8_t> header = tcp_header(1, reads);
        const int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(header.size()));
        const std::string got = arrivals(fd, 500);
        close(fd);
        // The test's acknowledgement, as before notices; the notice after it.
        TestAck ack;
        ASSERT_GE(got.size(), static_cast<size_t>(kTestAckLen));
        ASSERT_EQ(hdr_ack_read(reinterpret_cast<const uint8_t *>(got.data()), kTestAckLen, &ack),
                  kHdr_Ok);
        if (reads)
            expect_trim_notice(got.substr(kTestAckLen));
        else
            EXPECT_EQ(got.size(), static_cast<size_t>(kTestAckLen));
    }
    server.stop();

    Start({"-s", "-u", "-p", std::to_string(port), "--max-test-time", "2"});
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "udp, reads notices" : "udp, older client");
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0);
        const std::vector<uint8_t> first = udp_first_datagram(1, reads);
        ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        const std::string got = arrivals(fd, 500);
        close(fd);
        if (reads) {
            EXPECT_LE(got.size(), first.size());
            expect_trim_notice(got);
        } else {
            EXPECT_EQ(got.size(), 0u);
        }
    }
}

// Connections that never send a header hold only themselves: a test that
// comes after them is served at once, and each of them is dropped once its
// header time (--header-timeout, 3 s here) is up.
TEST_F(TorilListenerE2E, SilentConnectionsDoNotHoldOtherClients) {
    Start({"-s", "-p", std::to_string(port), "--header-timeout", "3"});
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_tcp(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Before, each silent connection held the listener for its header time
    // in turn; this client would have waited for all of them.
    const testsupport::RunResult r = Client({"-t", "1"}, 3500);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(WaitLines(std::regex(R"(^\[  \d\] 0\.00-\d\.\d\d sec +\S+ [KMG]Bytes)"), 1, 3000))
        << server.out();
    ASSERT_TRUE(
        WaitLines(std::regex(R"(^refused test from 127\.0\.0\.1: no whole header within 3 s$)"), 3,
                  8000, true))
        << server.err();
    for (const int fd : silent) close(fd);
    EXPECT_TRUE(server.running());
}

// A peer that trickles its header a byte at a time gets no more time than a
// silent one: the header time counts from the connection, not per byte.
TEST_F(TorilListenerE2E, ATricklingHeaderGetsNoMoreTimeThanASilentOne) {
    Start({"-s", "-p", std::to_string(port), "--header-timeout", "3"});
    const int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> header = tcp_header();
    ASSERT_GT(header.size(), 8u);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < header.size() && !closed; ++i) {
        if (send(fd, &header[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) == 1) {
            char buf[64];
            closed = recv(fd, buf, sizeof(buf), 0) <= 0;
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(8000));
    ASSERT_TRUE(
        WaitLines(std::regex(R"(^refused test from 127\.0\.0\.1: no whole header within 3 s$)"), 1,
                  3000, true))
        << server.err();
}

// A client that sends its header and some data and then stops without
// closing holds only its own test (which ends after a long idle limit);
// other clients are served meanwhile.
TEST_F(TorilListenerE2E, AStalledTestLeavesOtherClientsServed) {
    Start({"-s", "-p", std::to_string(port)});
    const int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes = tcp_header();
    ASSERT_FALSE(bytes.empty());
    bytes.resize(bytes.size() + 10000, 0x61);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    for (int i = 0; i < 2; ++i) {
        const testsupport::RunResult r = Client({"-t", "1"}, 5000);
        EXPECT_FALSE(r.timed_out) << r.out << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Two finished tests; the stalled one has no final line yet.
    const std::regex final_line(R"(^\[  (\d)\] 0\.00-\d\.\d\d sec )");
    ASSERT_TRUE(WaitLines(final_line, 2, 3000)) << server.out();
    EXPECT_EQ(matches(server.out(), final_line), (std::vector<std::string>{"2", "3"}))
        << server.out();
    close(fd);
    ASSERT_TRUE(WaitLines(final_line, 3, 5000)) << server.out();
}

}  // namespace
