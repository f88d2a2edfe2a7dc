// quarvel's listener and server run as a user runs them, driven by small
// hand-made peers: TCP and UDP tests, the server report datagram, hostile
// peers each followed by an honest test, accept counts, the timed listener,
// the single-threaded UDP server and both NAT modes on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>

#include "tests/quarvel/server_support.h"

namespace {

using namespace quarveltest;
using std::chrono::milliseconds;
using testsupport::Background;
using testsupport::free_port;

constexpr size_t kMiB = 1024 * 1024;

bool wait_for_err(const Background &bg, const std::string &text, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bg.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

bool is_hello(const std::vector<uint8_t> &d) {
    return d.size() == 50 && memcmp(d.data(), "HELLO:", 6) == 0;
}

// The answer to the final datagram, skipping hellos of a NAT server.
std::vector<uint8_t> udp_test_answer(int fd, int count, size_t len, const Header &h = {}) {
    std::vector<uint8_t> answer = udp_test(fd, count, len, h);
    while (is_hello(answer)) answer = receive(fd, 1500);
    return answer;
}

class Server : public testing::Test {
  protected:
    void start(std::vector<std::string> args) {
        port = free_port();
        args.insert(args.end(), {"-p", std::to_string(port)});
        ASSERT_TRUE(start_quarvel(bg, args));
        ASSERT_TRUE(bg.wait_for_output("Server listening", milliseconds(3000))) << bg.err();
    }

    Background bg;
    uint16_t port = 0;
};

// --- TCP ---

TEST_F(Server, TcpTestIsReported) {
    start({"-s"});
    ASSERT_TRUE(tcp_test(port, kMiB));
    EXPECT_TRUE(bg.wait_for_output(" 1.00 MBytes", milliseconds(5000))) << bg.out();
    EXPECT_NE(bg.out().find(" local 127.0.0.1 port " + std::to_string(port) +
                            " connected with 127.0.0.1 port "),
              std::string::npos);
    EXPECT_EQ(bg.err(), "");
}

struct TcpHostile {
    const char *name;
    std::function<int(uint16_t port)> act;  // returns a descriptor to hold open, or -1
    const char *warning;                    // on standard error, or ""
};

std::ostream &operator<<(std::ostream &os, const TcpHostile &c) {
    return os << c.name;
}

int send_header(uint16_t port, const Header &h) {
    const int fd = tcp_connect(port);
    std::vector<uint8_t> buf(36, '0');
    put_header(buf, 0, h);
    send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    return fd;
}

const TcpHostile kTcpHostile[] = {
    {"silent_connection", [](uint16_t port) { return tcp_connect(port); }, ""},
    {"header_cut_short",
     [](uint16_t port) {
         Fd fd(tcp_connect(port));
         send(fd.get(), "\x80\0\0\0\0\0", 6, MSG_NOSIGNAL);
         return -1;
     },
     ""},
    {"reset_at_once",
     [](uint16_t port) {
         const int fd = tcp_connect(port);
         const linger abort_close{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
         close(fd);
         return -1;
     },
     ""},
    {"lying_threads",
     [](uint16_t port) {
         Header h;
         h.flags = 0x80000001;
         h.threads = 0x7fffffff;
         h.port = port;
         return send_header(port, h);
     },
     "refused return test to 127.0.0.1: 2147483647 streams asked, 16 allowed\n"},
    {"lying_buffer_length",
     [](uint16_t port) {
         Header h;
         h.flags = 0x80000000;
         h.port = port;
         h.buf_len = 0x7fffffff;
         return send_header(port, h);
     },
     "trimmed return test to 127.0.0.1: buffer of 2147483647 bytes asked, 1048576 allowed\n"},
    {"negative_threads",
     [](uint16_t port) {
         Header h;
         h.flags = 0x80000001;
         h.threads = 0xffffffff;
         h.port = port;
         return send_header(port, h);
     },
     "WARNING: test header refused (threads -1,"},
    // A return test that runs for ever, with a window of -1, towards a port
    // where nobody listens: only the return test fails.
    {"return_test_nobody_takes",
     [](uint16_t port) {
         Header h;
         h.flags = 0x80000001;
         h.port = free_port();
         h.window = 0xffffffff;
         h.amount = 0x80000001;
         return send_header(port, h);
     },
     "connect failed: Connection refused (127.0.0.1 port "},
};

class TcpHostileCase : public Server, public testing::WithParamInterface<TcpHostile> {};

TEST_P(TcpHostileCase, CostsOnlyItsOwnTest) {
    const TcpHostile &c = GetParam();
    start({"-s"});
    Fd held(c.act(port));
    if (*c.warning) {
        EXPECT_TRUE(wait_for_err(bg, c.warning, milliseconds(3000))) << bg.err();
    }
    // The honest test that follows is served while the hostile one is held.
    ASSERT_TRUE(tcp_test(port, 2 * kMiB));
    EXPECT_TRUE(bg.wait_for_output(" 2.00 MBytes", milliseconds(5000))) << bg.out();
    EXPECT_TRUE(bg.running());
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpHostileCase, testing::ValuesIn(kTcpHostile),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// --- UDP ---

TEST_F(Server, UdpFinalDatagramGetsTheServerReport) {
    start({"-s", "-u"});
    Fd fd(udp_socket(0, port));
    const std::vector<uint8_t> answer = udp_test_answer(fd.get(), 50, 1470);
    ASSERT_EQ(answer.size(), 1470u);
    EXPECT_EQ(static_cast<int32_t>(get32(answer, 0)), -50);
    EXPECT_EQ(get32(answer, 12), 0x80000000u);
    // The first datagram carries the header and is not counted: numbers 1 to
    // 49 and the final datagram are.
    EXPECT_EQ(get32(answer, 16), 0u);
    EXPECT_EQ(get32(answer, 20), 50u * 1470u);
    EXPECT_EQ(get32(answer, 32), 0u);    // lost
    EXPECT_EQ(get32(answer, 36), 0u);    // out of order
    EXPECT_EQ(get32(answer, 40), 50u);   // datagrams
    EXPECT_EQ(get32(answer, 100), 50u);  // transit samples
    EXPECT_EQ(get32(answer, 108), 1u);
    EXPECT_EQ(answer[112], '7');  // the rest of the final datagram
    EXPECT_TRUE(bg.wait_for_output("0/   50 (0%)", milliseconds(3000))) << bg.out();
}

// The end times of the UDP receiver's final lines ("[  3]  0.0- 0.5 sec ..."), in order.
std::vector<double> final_ends(const std::string &out) {
    std::vector<double> ends;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("]  0.0-");
        if (at == std::string::npos || line.find(" ms ") == std::string::npos) continue;
        ends.push_back(std::stod(line.substr(at + 7)));
    }
    return ends;
}

// A second test from the same host starts while the first one's server
// still waits out its final exchange: each test's time is its own.
TEST_F(Server, UdpTestsOfOneHostInARowEachHaveTheirOwnTime) {
    start({"-s", "-u"});
    for (int test = 0; test < 2; ++test) {
        Fd fd(udp_socket(0, port));
        ASSERT_EQ(udp_test_answer(fd.get(), 150, 1470).size(), 1470u) << "test " << test;
    }
    std::vector<double> ends;
    for (int i = 0; i < 100 && ends.size() < 2; ++i) {
        std::this_thread::sleep_for(milliseconds(30));
        ends = final_ends(bg.out());
    }
    ASSERT_EQ(ends.size(), 2u) << bg.out();
    EXPECT_GT(ends[0], 0.2) << bg.out();
    EXPECT_NEAR(ends[1], ends[0], 0.15) << bg.out();
}

TEST_F(Server, UdpSmallBufferSendsTheFinalDatagramBack) {
    start({"-s", "-u", "-l", "100"});
    Fd fd(udp_socket(0, port));
    const std::vector<uint8_t> answer = udp_test_answer(fd.get(), 10, 100);
    ASSERT_EQ(answer.size(), 100u);
    EXPECT_EQ(static_cast<int32_t>(get32(answer, 0)), -10);
    EXPECT_EQ(std::string(answer.begin() + 12, answer.end()), std::string(88, '7'));
}

struct UdpHostile {
    const char *name;
    std::function<void(uint16_t port)> act;
    const char *warning;
};

std::ostream &operator<<(std::ostream &os, const UdpHostile &c) {
    return os << c.name;
}

const UdpHostile kUdpHostile[] = {
    {"datagram_without_header",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         send(fd.get(), "abcde", 5, 0);
         EXPECT_TRUE(receive(fd.get(), 300).empty());
     },
     ""},
    {"late_final_datagram",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         const std::vector<uint8_t> d = datagram(-7, 1470);
         send(fd.get(), d.data(), d.size(), 0);
         EXPECT_TRUE(receive(fd.get(), 300).empty());
     },
     ""},
    // A return test is run only for a sender that answers the challenge;
    // this one does and is refused its return test, not its own test.
    {"lying_header_threads",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         Header h;
         h.flags = 0x80000001;
         h.threads = 100000;
         h.port = port;
         const std::vector<uint8_t> answer = udp_test(fd.get(), 5, 1470, h, true);
         ASSERT_EQ(answer.size(), 1470u);
         EXPECT_EQ(get32(answer, 12), 0x80000000u);
     },
     "refused return test to 127.0.0.1: 100000 streams asked, 16 allowed\n"},
    // One that does not answer gets one small challenge a datagram and no test.
    {"return_test_without_answer",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         Header h;
         h.flags = 0x80000001;
         h.port = port;
         const std::vector<uint8_t> answer = udp_test(fd.get(), 5, 1470, h);
         ASSERT_EQ(answer.size(), 16u);
         EXPECT_EQ(get32(answer, 0), 0x51564348u);
     },
     ""},
    {"header_cut_short",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         std::vector<uint8_t> d = datagram(0, 20);
         put32(d, 12, 0x80000001);
         send(fd.get(), d.data(), d.size(), 0);
         std::this_thread::sleep_for(milliseconds(100));
         const std::vector<uint8_t> fin = datagram(-1, 1470);
         send(fd.get(), fin.data(), fin.size(), 0);
         EXPECT_EQ(receive(fd.get(), 2000).size(), 1470u);
     },
     "WARNING: test header of 8 bytes is too short for a reverse test."},
    {"short_datagram_inside_a_test",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         const std::vector<uint8_t> first = datagram(0, 1470);
         send(fd.get(), first.data(), first.size(), 0);
         std::this_thread::sleep_for(milliseconds(50));
         send(fd.get(), "xyz", 3, 0);
         const std::vector<uint8_t> fin = datagram(-1, 1470);
         send(fd.get(), fin.data(), fin.size(), 0);
         const std::vector<uint8_t> answer = receive(fd.get(), 2000);
         ASSERT_EQ(answer.size(), 1470u);
         EXPECT_EQ(get32(answer, 12), 0x80000000u);
     },
     "WARNING: datagram of 3 bytes without a header."},
    // Numbers far ahead and back again, send times that are no times, and a
    // final datagram of the one number without a positive twin.
    {"forged_numbers_and_times",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         std::vector<std::vector<uint8_t>> forged = {datagram(0, 1470), datagram(2147483646, 1470),
                                                     datagram(1, 1470), datagram(INT32_MIN, 1470)};
         put32(forged[1], 4, 0xffffffff);
         put32(forged[1], 8, 0xffffffff);
         put32(forged[2], 8, 999999999);
         for (const auto &d : forged) send(fd.get(), d.data(), d.size(), 0);
         const std::vector<uint8_t> answer = receive(fd.get(), 2000);
         ASSERT_EQ(answer.size(), 1470u);
         EXPECT_EQ(get32(answer, 12), 0x80000000u);
         EXPECT_EQ(get32(answer, 40), 2147483647u);  // the highest number seen
     },
     ""},
    // A datagram shaped like a NAT server's hello starts a test of its own
    // that never ends with a final datagram; the honest test runs beside it.
    {"hello_shaped_datagram",
     [](uint16_t port) {
         Fd fd(udp_socket(0, port));
         std::vector<uint8_t> hello(50, 0);
         memcpy(hello.data(), "HELLO:Thank you UDP", 19);
         send(fd.get(), hello.data(), hello.size(), 0);
         EXPECT_TRUE(receive(fd.get(), 300).empty());
     },
     ""},
};

class UdpHostileCase : public Server, public testing::WithParamInterface<UdpHostile> {};

TEST_P(UdpHostileCase, CostsOnlyItsOwnTest) {
    const UdpHostile &c = GetParam();
    start({"-s", "-u"});
    c.act(port);
    if (*c.warning) {
        EXPECT_TRUE(wait_for_err(bg, c.warning, milliseconds(3000))) << bg.err();
    }
    Fd fd(udp_socket(0, port));
    const std::vector<uint8_t> answer = udp_test_answer(fd.get(), 20, 1470);
    ASSERT_EQ(answer.size(), 1470u);
    EXPECT_EQ(get32(answer, 12), 0x80000000u);
    EXPECT_EQ(get32(answer, 40), 20u);
    EXPECT_TRUE(bg.running());
}

INSTANTIATE_TEST_SUITE_P(Peers, UdpHostileCase, testing::ValuesIn(kUdpHostile),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// --- Return tests and the unsafe option ---

// Datagrams arriving at fd within wait_ms.
int datagrams_within(int fd, int wait_ms) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!receive(fd, 50).empty()) n++;
    }
    return n;
}

struct Verification {
    const char *name;
    std::vector<std::string> server_extra;
    bool answer;        // the requester answers the challenge
    bool return_comes;  // its return test arrives
};

std::ostream &operator<<(std::ostream &os, const Verification &c) {
    return os << c.name;
}

class UdpReturnCase : public Server, public testing::WithParamInterface<Verification> {};

// A dual request by hand: its return test comes only to a sender that has
// answered the challenge, unless the server runs with --unverified-peers.
TEST_P(UdpReturnCase, ReturnTestFollowsTheCheck) {
    const Verification &c = GetParam();
    std::vector<std::string> args = {"-s", "-u"};
    args.insert(args.end(), c.server_extra.begin(), c.server_extra.end());
    start(args);
    Fd back(udp_socket(0, 0));
    sockaddr_in back_addr{};
    socklen_t len = sizeof back_addr;
    getsockname(back.get(), reinterpret_cast<sockaddr *>(&back_addr), &len);
    Fd fd(udp_socket(0, port));
    Header h;
    h.flags = 0x80000001;
    h.port = ntohs(back_addr.sin_port);
    h.amount = static_cast<uint32_t>(-100);  // one second
    std::vector<uint8_t> first = datagram(0, 1470);
    put_header(first, 12, h);
    send(fd.get(), first.data(), first.size(), 0);
    if (c.answer) {
        ASSERT_TRUE(answer_challenge(fd.get(), first));
    }
    for (int i = 1; i < 20; ++i) {
        const std::vector<uint8_t> d = datagram(i, 1470);
        send(fd.get(), d.data(), d.size(), 0);
    }
    const int arrived = datagrams_within(back.get(), 800);
    if (c.return_comes) {
        EXPECT_GT(arrived, 0) << bg.err();
    } else {
        EXPECT_EQ(arrived, 0) << bg.err();
    }
}

const Verification kVerifications[] = {
    {"answered", {}, true, true},
    {"not_answered", {}, false, false},
    {"unverified_peers_option", {"--unverified-peers"}, false, true},
};
INSTANTIATE_TEST_SUITE_P(Checks, UdpReturnCase, testing::ValuesIn(kVerifications),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A TCP return test runs while the request's connection is open, and ends
// once it closes.
TEST_F(Server, TcpReturnTestEndsWithItsRequestsConnection) {
    start({"-s"});
    Fd sink_listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(sink_listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(sink_listener.get(), 4), 0);
    socklen_t len = sizeof a;
    getsockname(sink_listener.get(), reinterpret_cast<sockaddr *>(&a), &len);
    Header h;
    h.flags = 0x80000001;
    h.port = ntohs(a.sin_port);
    h.amount = static_cast<uint32_t>(-3000);  // thirty seconds
    Fd request(send_header(port, h));
    pollfd p{sink_listener.get(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0) << bg.err();
    Fd back(accept(sink_listener.get(), nullptr, nullptr));
    std::vector<uint8_t> buf(65536);
    ASSERT_GT(recv(back.get(), buf.data(), buf.size(), 0), 0);
    request.reset();
    // The server sees the close and stops: the stream back ends well before
    // its thirty seconds.
    const auto from = std::chrono::steady_clock::now();
    while (recv(back.get(), buf.data(), buf.size(), 0) > 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - from, milliseconds(3000));
    }
}

// --- Stopping ---

// SIGTERM ends a server promptly, each running test with its final line.
TEST_F(Server, SigtermEndsRunningTestsWithTheirFinalLines) {
    start({"-s"});
    Fd fd(tcp_connect(port));
    ASSERT_GE(fd.get(), 0);
    std::vector<uint8_t> buf(36 + kMiB, '5');
    put_header(buf, 0, Header{});
    ASSERT_EQ(send(fd.get(), buf.data(), buf.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(buf.size()));
    ASSERT_TRUE(bg.wait_for_output("connected with", milliseconds(3000)));
    const auto from = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(bg.pid(), SIGTERM), 0);
    ASSERT_TRUE(bg.wait(milliseconds(3000))) << bg.out() << bg.err();
    EXPECT_LT(std::chrono::steady_clock::now() - from, milliseconds(2000));
    EXPECT_EQ(bg.result().exit_code, 0);
    EXPECT_NE(bg.out().find(" 1.00 MBytes"), std::string::npos) << bg.out();
}

// --- Notices of the server's limits ---

// A sender over --max-tests while another test runs: it is told why in one
// datagram no larger than its own, only when its header asks (0x4); an older
// peer gets nothing it would not expect. The running test, started, is not
// pushed out for it, also on the single-threaded server.
class UdpRefusalCase : public Server, public testing::WithParamInterface<const char *> {};

TEST_P(UdpRefusalCase, SenderIsToldOnlyWhenItAsks) {
    std::vector<std::string> args = {"-s", "-u", "--max-tests", "1"};
    if (*GetParam()) args.push_back(GetParam());
    start(args);
    Fd running(udp_socket(0, port));
    std::vector<uint8_t> first = datagram(0, 200);
    put_header(first, 12, Header{});
    send(running.get(), first.data(), first.size(), 0);
    for (int i = 1; i <= 3; ++i) {
        const std::vector<uint8_t> d = datagram(i, 200);
        send(running.get(), d.data(), d.size(), 0);
    }
    ASSERT_TRUE(bg.wait_for_output("connected with", milliseconds(3000)));
    std::this_thread::sleep_for(milliseconds(100));

    const std::vector<uint8_t> golden = {0x51, 0x56, 0x4C, 0x4D, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0,
                                         0,    0,    0,    0,    0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const bool asks : {false, true}) {
        Fd refused(udp_socket(0, port));
        std::vector<uint8_t> d = datagram(0, 100);
        Header h;
        h.flags = asks ? 0x4 : 0;
        put_header(d, 12, h);
        send(refused.get(), d.data(), d.size(), 0);
        const std::vector<uint8_t> answer = receive(refused.get(), 500);
        if (asks) {
            EXPECT_EQ(answer, golden);
        } else {
            EXPECT_TRUE(answer.empty()) << answer.size() << " bytes";
        }
        // A datagram too short for a notice gets none either.
        if (asks) {
            std::vector<uint8_t> small = datagram(1, 27);
            put_header(d, 12, h);
            std::copy(d.begin() + 12, d.begin() + 27, small.begin() + 12);
            send(refused.get(), small.data(), small.size(), 0);
            EXPECT_TRUE(receive(refused.get(), 300).empty());
        }
    }
    EXPECT_TRUE(wait_for_err(bg, "refused test from 127.0.0.1: 1 tests running, 1 allowed",
                             milliseconds(1000)))
        << bg.err();
    // The running test goes on to its report.
    const std::vector<uint8_t> fin = datagram(-5, 200);
    send(running.get(), fin.data(), fin.size(), 0);
    const std::vector<uint8_t> report = receive(running.get(), 2000);
    ASSERT_EQ(report.size(), 200u);
    EXPECT_EQ(get32(report, 12), 0x80000000u);
    EXPECT_EQ(get32(report, 40), 5u);
}

INSTANTIATE_TEST_SUITE_P(Servers, UdpRefusalCase, testing::Values("", "-U"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(*p.param ? "single_threaded" : "threaded");
                         });

// --- One UDP port, one server ---

struct PortCase {
    const char *name;
    std::vector<std::string> first;   // the server that holds the port
    bool test_first;                  // it has run a test (its listening socket was made anew)
    std::vector<std::string> second;  // started while the first runs
    bool shared;                      // the second one runs too
};

std::ostream &operator<<(std::ostream &os, const PortCase &c) {
    return os << c.name;
}

const PortCase kPortCases[] = {
    {"second_udp_server", {"-s", "-u"}, false, {"-s", "-u"}, false},
    {"after_a_test", {"-s", "-u"}, true, {"-s", "-u"}, false},
    {"single_threaded", {"-s", "-u", "-U"}, false, {"-s", "-u"}, false},
    {"only_the_second_shares", {"-s", "-u"}, false, {"-s", "-u", "--share-port"}, false},
    {"both_share", {"-s", "-u", "--share-port"}, true, {"-s", "-u", "--share-port"}, true},
};

class UdpPortCase : public testing::TestWithParam<PortCase> {};

TEST_P(UdpPortCase, SecondServerIsRefusedUnlessBothShare) {
    const PortCase &c = GetParam();
    const std::string port = std::to_string(free_port());
    Background first;
    std::vector<std::string> args = c.first;
    args.insert(args.end(), {"-p", port});
    ASSERT_TRUE(start_quarvel(first, args));
    ASSERT_TRUE(first.wait_for_output("Server listening", milliseconds(3000))) << first.err();
    if (c.test_first) {
        Fd fd(udp_socket(0, static_cast<uint16_t>(std::stoi(port))));
        ASSERT_EQ(udp_test_answer(fd.get(), 10, 1470).size(), 1470u);
    }
    args = c.second;
    args.insert(args.begin(), QUARVEL_BIN);
    args.insert(args.end(), {"-p", port});
    if (!c.shared) {
        testsupport::RunOptions opts;
        opts.timeout = milliseconds(5000);
        const testsupport::RunResult second = testsupport::run(args, opts);
        EXPECT_EQ(second.exit_code, 2);
        EXPECT_EQ(second.err, "bind failed: Address already in use\n");
        EXPECT_EQ(second.out, "");
    } else {
        Background second;
        ASSERT_TRUE(second.start(args));
        EXPECT_TRUE(second.wait_for_output("Server listening", milliseconds(3000))) << second.err();
        EXPECT_TRUE(second.running());
    }
    EXPECT_TRUE(first.running());
}

INSTANTIATE_TEST_SUITE_P(Servers, UdpPortCase, testing::ValuesIn(kPortCases),
                         [](const testing::TestParamInfo<PortCase> &p) { return p.param.name; });

// --- Accept counts and the timed listener ---

TEST_F(Server, TakesTheGivenNumberOfTestsThenEnds) {
    start({"-s", "-P", "2"});
    ASSERT_TRUE(tcp_test(port, kMiB));
    ASSERT_TRUE(tcp_test(port, kMiB));
    ASSERT_TRUE(bg.wait(milliseconds(8000))) << bg.out() << bg.err();
    EXPECT_EQ(bg.result().exit_code, 0);
    EXPECT_EQ(count_of(bg.out(), " 1.00 MBytes"), 2) << bg.out();
}

TEST_F(Server, SingleClientWithOneAcceptEndsAfterItsTest) {
    start({"-s", "-1", "-P", "1"});
    ASSERT_TRUE(tcp_test(port, kMiB));
    ASSERT_TRUE(bg.wait(milliseconds(5000))) << bg.out() << bg.err();
    EXPECT_EQ(bg.result().exit_code, 0);
    EXPECT_EQ(count_of(bg.out(), " 1.00 MBytes"), 1) << bg.out();
}

TEST_F(Server, HostRestrictionServesOnlyThatHost) {
    start({"-s", "-c", "127.0.0.2"});
    // Another host's test is closed unread (so its sending may fail) ...
    tcp_test(port, 3 * kMiB, Header{}, "127.0.0.3");
    // ... and the named host's test is served.
    ASSERT_TRUE(tcp_test(port, kMiB, Header{}, "127.0.0.2"));
    EXPECT_TRUE(bg.wait_for_output(" 1.00 MBytes", milliseconds(5000))) << bg.out();
    EXPECT_EQ(bg.out().find("connected with 127.0.0.3"), std::string::npos) << bg.out();
    EXPECT_EQ(bg.out().find(" 3.00 MBytes"), std::string::npos) << bg.out();
}

TEST(Listener, TimedListenerGivesUp) {
    Background bg;
    ASSERT_TRUE(start_quarvel(bg, {"-s", "-t", "0.5", "-p", std::to_string(free_port())}));
    ASSERT_TRUE(bg.wait(milliseconds(4000)));
    EXPECT_EQ(bg.result().exit_code, 0);
    EXPECT_EQ(bg.err(), "");
}

TEST_F(Server, SingleThreadedUdpServerSendsTheShortReport) {
    start({"-s", "-u", "-U"});
    Fd fd(udp_socket(0, port));
    const std::vector<uint8_t> answer = udp_test_answer(fd.get(), 30, 1470);
    ASSERT_EQ(answer.size(), 1470u);
    EXPECT_EQ(get32(answer, 12), 0x80000000u);
    EXPECT_EQ(get32(answer, 40), 30u);          // the final datagram counts as number 30
    EXPECT_EQ(get32(answer, 52), 0x37373737u);  // from here on: the final datagram
    EXPECT_TRUE(bg.running());
}

// --- NAT mode ---

TEST(NatServer, UdpHellosOpenThePathUntilTheTestEnds) {
    const uint16_t client_port = free_port();
    const uint16_t port = free_port();
    Fd fd(udp_socket(client_port, 0));
    Background bg;
    ASSERT_TRUE(start_quarvel(bg, {"-u", "-e", "127.0.0.1", "-a", std::to_string(client_port), "-p",
                                   std::to_string(port)}));
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0);
    uint8_t hello[100];
    ASSERT_EQ(
        recvfrom(fd.get(), hello, sizeof hello, 0, reinterpret_cast<sockaddr *>(&from), &from_len),
        50);
    EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hello), 50),
              std::string("HELLO:Thank you UDP") + std::string(31, '\0'));
    EXPECT_NE(bg.out().find("\nCreating new thread to send packet.....\n"), std::string::npos)
        << bg.out();

    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr *>(&from), from_len), 0);
    const std::vector<uint8_t> answer = udp_test_answer(fd.get(), 20, 1470);
    ASSERT_EQ(answer.size(), 1470u);
    EXPECT_EQ(get32(answer, 12), 0x80000000u);
    ASSERT_TRUE(bg.wait_for_output("Stopping UDP hello packets..", milliseconds(3000)));
    while (!receive(fd.get(), 0).empty()) {
    }
    EXPECT_TRUE(receive(fd.get(), 1500).empty()) << "hellos after the end of the test";
    EXPECT_TRUE(bg.running());  // a NAT server idles until a signal ends it
}

TEST(NatServer, TcpConnectsOutUntilTheClientIsThere) {
    const uint16_t client_port = free_port();
    const uint16_t port = free_port();
    Background bg;
    ASSERT_TRUE(start_quarvel(
        bg, {"-e", "127.0.0.1", "-a", std::to_string(client_port), "-p", std::to_string(port)}));
    ASSERT_TRUE(wait_for_err(bg, "connect failed: Connection refused\n", milliseconds(3000)))
        << bg.err();

    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = loopback(client_port);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    ASSERT_EQ(listen(listener.get(), 5), 0);
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    Fd conn(accept(listener.get(), reinterpret_cast<sockaddr *>(&from), &from_len));
    ASSERT_GE(conn.get(), 0);
    EXPECT_EQ(ntohs(from.sin_port), port);  // the path starts at the server's port
    std::vector<uint8_t> buf(36 + kMiB, '5');
    put_header(buf, 0, Header{});
    ASSERT_EQ(send(conn.get(), buf.data(), buf.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(buf.size()));
    conn.reset();
    EXPECT_TRUE(bg.wait_for_output(" 1.00 MBytes", milliseconds(5000))) << bg.out();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(bg.running());
}

}  // namespace
