// The probe server run as a user runs it ("vantrip SERVER <port> <log>" and
// "vantrip STUN SERVER ..."), driven by plain sockets on loopback: the bytes
// it sends back, its console lines, its log and its exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/vantrip/frontend/log_text.h"
#include "tests/vantrip/server/peer.h"

namespace vantrip_test {
namespace {

using namespace std::chrono_literals;

// Used wherever a reply is expected; the wait normally ends as soon as the reply arrives.
constexpr int kReplyMs = 3000;   // an answer that should come
// Used to conclude that no reply is coming, so it is kept short to bound the tests' running time.
constexpr int kSilenceMs = 300;  // how long we wait to call "no answer"

// The last three space-separated tokens of a result datagram.
std::vector<std::string> last_tokens(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string token; in >> token;) all.push_back(token);
    if (all.size() < 3) return {};
    return {all.end() - 3, all.end()};
}

// The console line the server prints for an echo probe: TwoWay=false, TimeMs=0 and
// Status=NotApplicable, with the peer's loopback address and port.
std::string echo_line(long counter, const std::string &id, std::size_t bytes, int family,
                      uint16_t port) {
    std::ostringstream line;
    line << "Counter=" << counter << " PacketId=" << id << " TwoWay=false PayloadBytes=" << bytes
         << " IpVersion=V" << family << " Ip=" << loopback(family) << " Port=" << port
         << " TimeMs=0 Status=NotApplicable\n";
    return line.str();
}

// The console line for a finished UDP two-way exchange, with Status=OK and the measured time.
std::string two_way_line(long counter, int32_t id, int32_t size, int32_t time_ms, int family,
                         uint16_t port) {
    std::ostringstream line;
    line << "Counter=" << counter << " PacketId=" << id << " TwoWay=true PayloadBytes=" << size
         << " IpVersion=V" << family << " Ip=" << loopback(family) << " Port=" << port
         << " TimeMs=" << time_ms << " Status=OK\n";
    return line.str();
}

// The log with every time stamp replaced by "|".
std::string normalised(const std::string &log) {
    return normalise_stamps(log);
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping occurrences are counted
    // too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One vantrip server process with its own log and result folder.
class ServerProcess {
  public:
    // vantrip takes no port 0: a free port, and a new one when another
    // process took it first (the server then ends without its ready line).
    bool start(bool stun) {
        // Up to three attempts. Another process may take the port between free_port finding it and
        // the server binding it, and the server then exits without its ready line.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = testsupport::free_port();
            if (port_ == 0) return false;
            std::vector<std::string> argv{VANTRIP_BIN};
            if (stun) argv.push_back("STUN");
            argv.push_back("SERVER");
            argv.push_back(std::to_string(port_));
            argv.push_back(log_path());
            testsupport::RunOptions options;
            // HOME and XDG_STATE_HOME point into the temporary folder, so files the server places
            // under either variable land there.
            options.env = {"XDG_STATE_HOME=" + dir_.path(), "HOME=" + dir_.path()};
            if (!process_.start(argv, options)) return false;
            const char *const ready = "Vantrip server started....\n";
            // The predicate ends the wait early either when the ready line appears or when the
            // process has exited.
            testsupport::wait_until(
                [&] {
                    return process_.out().find(ready) != std::string::npos || !process_.running();
                },
                15000ms);
            // Only the ready line counts as success; otherwise the process is stopped and the next
            // attempt takes a new port.
            if (process_.out().find(ready) != std::string::npos) return true;
            process_.stop();
        }
        return false;
    }
    uint16_t port() const { return port_; }
    std::string log_path() const { return dir_.file("server.log"); }
    // Read on each call, so it reflects what the server wrote so far.
    std::string log() const { return normalised(testsupport::read_file(log_path())); }
    testsupport::Background &process() { return process_; }
    bool shows(const std::string &text) { return process_.wait_for_output(text, 3000ms); }

    // Sends "STOP;" over UDP; returns the reply (nullopt when none came).
    std::optional<std::string> stop_over_udp(int family) {
        UdpPeer peer(family);
        // The send result is not checked; a send that failed shows up as a missing reply.
        peer.send_to(port_, "STOP;");
        return peer.receive(kReplyMs);
    }

  private:
    testsupport::TempDir dir_;
    testsupport::Background process_;
    uint16_t port_ = 0;
};

class ServerTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // An empty VANTRIP_BIN means the binary is not built; the test is skipped before any
        // process starts.
        if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
        ASSERT_TRUE(server_.start(stun_)) << server_.process().out();
    }
    // Every test ends with a live server that a UDP stop request ends with 0.
    void TearDown() override {
        if (std::string(VANTRIP_BIN).empty()) return;
        // Every test must leave the server running. A UDP stop on the test's own family must then
        // answer "Server Closed..;" and end it with status 0 and nothing on standard error.
        ASSERT_TRUE(server_.process().running()) << server_.process().err();
        EXPECT_EQ(server_.stop_over_udp(family()), std::optional<std::string>("Server Closed..;"));
        ASSERT_TRUE(server_.process().wait(5000ms));
        testsupport::RunResult result = server_.process().result();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    int family() const { return GetParam(); }
    uint16_t port() const { return server_.port(); }

    // Derived fixtures set this in their constructors; SetUp reads it when starting the server.
    bool stun_ = false;
    ServerProcess server_;
};

class ProbeServer : public ServerTest {};

// Runs each test once over IPv4 and once over IPv6, with names ending in V4 or V6.
INSTANTIATE_TEST_SUITE_P(Families, ProbeServer, ::testing::Values(4, 6),
                         [](const auto &param_info) {
                             return "V" + std::to_string(param_info.param);
                         });

TEST_P(ProbeServer, UdpEchoProbeComesBackAndPrintsItsLine) {
    UdpPeer peer(family());
    ASSERT_TRUE(peer.send_to(port(), "105xxxxx"));
    EXPECT_EQ(peer.receive(kReplyMs), std::optional<std::string>("105xxxxx"));
    // The port in the line is the peer's bound port. That port is known before the first send
    // because UdpPeer binds in its constructor.
    EXPECT_TRUE(server_.shows(echo_line(1, "105", 8, family(), peer.local_port())))
        << server_.process().out();

    ASSERT_TRUE(peer.send_to(port(), "142xxxxxxxxxxxxxxxxx"));
    EXPECT_EQ(peer.receive(kReplyMs), std::optional<std::string>("142xxxxxxxxxxxxxxxxx"));
    // The counter goes up with each datagram, so the second probe prints Counter=2.
    EXPECT_TRUE(server_.shows(echo_line(2, "142", 20, family(), peer.local_port())));
}

TEST_P(ProbeServer, UdpFalsePacketFirstIsNotEchoedButCounted) {
    UdpPeer peer(family());
    ASSERT_TRUE(peer.send_to(port(), "xxxx"));
    EXPECT_EQ(peer.receive(kSilenceMs), std::nullopt);
    // Not answered, but the server still counts it and prints the first three bytes as its
    // PacketId.
    EXPECT_TRUE(server_.shows(echo_line(1, "xxx", 4, family(), peer.local_port())));
    // A numbered probe afterwards is answered.
    ASSERT_TRUE(peer.send_to(port(), "100xxxxx"));
    EXPECT_EQ(peer.receive(kReplyMs), std::optional<std::string>("100xxxxx"));
}

TEST_P(ProbeServer, UdpTwoWayReportsTheRoundTripOrMinusOneWhenAltered) {
    UdpPeer peer(family());
    struct Case {
        int32_t id, size;
        bool alter;
    } cases[] = {{1001, 100, false}, {1002, 50, true}, {1003, 0, false}, {1004, 4096, false}};
    // Each case is a complete exchange, so the console counter goes up once per case.
    long counter = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(peer.send_to(port(), two_way_request_bytes(c.id, c.size, 500)));
        std::optional<std::string> data = peer.receive(kReplyMs);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, probe_payload(c.id, c.size));
        std::string returned = *data;
        // Changing the last byte makes the returned copy differ from the data sent. Every altered
        // case has a non-empty payload.
        if (c.alter) returned[returned.size() - 1] = 'y';
        ASSERT_TRUE(peer.send_to(port(), returned));
        std::optional<std::string> result = peer.receive(kReplyMs);
        ASSERT_TRUE(result);
        const std::string head = "22 serialization::archive 14 0 0 " + std::to_string(c.id) + " " +
                                 std::to_string(c.size) + " ";
        ASSERT_EQ(result->substr(0, head.size()), head);
        // The time is the text after the fixed head, parsed before the exact match is checked.
        const int time_ms = std::stoi(result->substr(head.size()));
        if (c.alter) {
            EXPECT_EQ(*result, head + "-1");
        } else {
            EXPECT_GE(time_ms, 0);
            EXPECT_EQ(*result, head + std::to_string(time_ms));
        }
        // The console line is expected to show 1 where the result datagram reported 0 ms.
        EXPECT_TRUE(server_.shows(two_way_line(++counter, c.id, c.size, time_ms == 0 ? 1 : time_ms,
                                               family(), peer.local_port())))
            << server_.process().out();
    }
}

TEST_P(ProbeServer, TcpEchoProbesComeBackOnOneConnection) {
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(family(), port()));
    // 11 and 13 bytes, and 12 bytes whose first integer is below 1000.
    const std::string probes[] = {"5xxxxxxxxxx", "6xxxxxxxxxxxx",
                                  std::string("\x07\0\0\0xxxxxxxx", 12), "8"};
    for (const std::string &probe : probes) {
        ASSERT_TRUE(peer.send(probe));
        EXPECT_EQ(peer.read_exactly(probe.size(), kReplyMs), probe);
    }
    // Only the 12-byte message is read as a record, and its id 7 is printed. No packetSize line
    // follows because it was not taken as a two-way request.
    EXPECT_TRUE(server_.shows("recd sequenceNo=7\n"));
    EXPECT_EQ(count_of(server_.process().out(), "recd sequenceNo="), 1u);
    EXPECT_EQ(count_of(server_.process().out(), "recd packetSize="), 0u);
}

TEST_P(ProbeServer, TcpMessageLongerThanOneReadIsEchoedInFull) {
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(family(), port()));
    // 10000 bytes are more than one message of kMaxMessageBytes. The echo must still be complete,
    // and read_exactly gathers it over several receives.
    std::string big(10000, 'x');
    big[0] = '3';
    ASSERT_TRUE(peer.send(big));
    EXPECT_EQ(peer.read_exactly(big.size(), kReplyMs), big);
}

TEST_P(ProbeServer, TcpTwoWayReportsTheRoundTripOrMinusOne) {
    // kSame: the returned copy ends the wait, well before the limit.
    // kEmpty: size 0 compares nothing, so the result is the time waited.
    enum Return { kSame, kAltered, kNothing, kEmpty };
    struct Case {
        int32_t id, size, delay_ms;
        Return returned;
    } cases[] = {{1003, 20, 5000, kSame},   {1004, 20, 5000, kAltered}, {1005, 10, 300, kNothing},
                 {1006, 4096, 5000, kSame}, {1007, 0, 300, kEmpty},     {1008, 30, -5, kNothing},
                 {1009, 12, 5000, kSame}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send(two_way_bytes(c.id, c.size, c.delay_ms)));
        const std::string expected = probe_payload(c.id, c.size);
        // Reading exactly the payload length leaves the 12-byte result in the socket for the next
        // read.
        const std::string data = peer.read_exactly(expected.size(), kReplyMs);
        ASSERT_EQ(data, expected);
        if (c.returned != kNothing) {
            std::string back = data;
            if (c.returned == kAltered) back[back.size() - 1] = 'z';
            ASSERT_TRUE(peer.send(back));
        }
        // The result is a binary record. If fewer than 12 bytes arrive, two_way_record's preset
        // values make the checks below fail.
        const TwoWayDownlinkPacket result = two_way_record(peer.read_exactly(12, kReplyMs));
        EXPECT_EQ(result.id, c.id);
        EXPECT_EQ(result.size, c.size);
        switch (c.returned) {
            case kSame:
                EXPECT_GE(result.time, 0);
                // The returned copy ends the wait early, so the time must stay below the delay
                // limit.
                EXPECT_LT(result.time, c.delay_ms);
                break;
            case kEmpty:
                EXPECT_GE(result.time, 0);
                break;
            default:
                EXPECT_EQ(result.time, -1);
        }
        // After the result the server ends the connection: one exchange per connection.
        EXPECT_TRUE(peer.wait_closed(kReplyMs));  // one exchange per connection
        std::ostringstream lines;
        // The three fields of the request as the server prints them on the console, the delay
        // included.
        lines << "recd sequenceNo=" << c.id << "\nrecd packetSize=" << c.size
              << "\nrecd delayMs=" << c.delay_ms << "\n";
        EXPECT_TRUE(server_.shows(lines.str()));
    }
}

TEST_P(ProbeServer, TcpTwoWayWithSizeOutOfRangeIsRefused) {
    // Sizes just outside 0..4096 and the int32 extremes.
    const int32_t sizes[] = {-1, 4097, INT_MAX, INT_MIN};
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send(two_way_bytes(1000, size, 100)));
        // "" means the server closed without sending data; nullopt would mean nothing happened
        // within the wait.
        EXPECT_EQ(peer.read_some(kReplyMs), std::optional<std::string>(""));  // closed, no data
    }
    // One refusal record per connection, so exactly four after the loop.
    EXPECT_EQ(count_of(server_.log(), "ERROR : two-way request refused: packetSize out of 0..4096"),
              4u);
}

// Peers waiting in two-way exchanges at the same time delay no one: an
// exchange that started first and whose copy comes back gets its result at
// once while 16 later ones still wait, and the server answers everyone else.
TEST_P(ProbeServer, TwoWayExchangesWaitingAtOnceDelayNoOne) {
    // Each waiting exchange would hold the server for 30 s. If it handled exchanges one after
    // another, the honest peer's result and the later probes could not come within kReplyMs.
    constexpr int kWaiting = 16;
    constexpr int kLongWaitMs = 30000;
    TcpPeer honest;
    ASSERT_TRUE(honest.connect(family(), port()));
    ASSERT_TRUE(honest.send(two_way_bytes(1099, 100, 5000)));
    const std::string data = honest.read_exactly(100, kReplyMs);
    ASSERT_EQ(data, probe_payload(1099, 100));

    std::vector<std::unique_ptr<TcpPeer>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<TcpPeer>());
        // Odd i connects over IPv6 and even i over IPv4, so waiters of both families are pending
        // at once.
        ASSERT_TRUE(waiting.back()->connect(i % 2 ? 6 : 4, port()));
        ASSERT_TRUE(waiting.back()->send(two_way_bytes(1000 + i, 10, kLongWaitMs)));
        // Each waiter has received its data, so all 16 are in the waiting phase when the honest
        // peer returns its copy.
        ASSERT_EQ(waiting.back()->read_exactly(10, kReplyMs), probe_payload(1000 + i, 10));
    }
    ASSERT_TRUE(honest.send(data));
    const TwoWayDownlinkPacket result = two_way_record(honest.read_exactly(12, kReplyMs));
    EXPECT_EQ(result.id, 1099);
    EXPECT_GE(result.time, 0);

    UdpPeer udp(family());
    ASSERT_TRUE(udp.send_to(port(), "101xxxxx"));
    EXPECT_EQ(udp.receive(kReplyMs), std::optional<std::string>("101xxxxx"));
    TcpPeer echo;
    ASSERT_TRUE(echo.connect(family(), port()));
    ASSERT_TRUE(echo.send("1xxxx"));
    EXPECT_EQ(echo.read_exactly(5, kReplyMs), "1xxxx");
    // A zero timeout only checks readiness. nullopt shows that no result arrived and that the
    // connection is still open.
    for (auto &peer : waiting) EXPECT_EQ(peer->read_some(0), std::nullopt);  // still waiting
}

TEST_P(ProbeServer, HostilePeersCostOnlyTheirOwnExchange) {
    std::mt19937 random(12345);
    auto garbage = [&](std::size_t n) {
        std::string bytes(n, '\0');
        for (char &c : bytes) c = static_cast<char>(random());
        // Byte 3 is kept away from 'x' so that the UDP classifier does not take the garbage for an
        // echo probe.
        if (n > 3 && bytes[3] == 'x') bytes[3] = 'q';  // not an echo probe
        return bytes;
    };
    // UDP: nothing here may be answered, except the oversized echo probes,
    // which come back as their first 4096 bytes.
    std::string big_probe(65507, 'x');
    big_probe.replace(0, 3, "123");
    std::string full_probe(4096, 'x');
    full_probe.replace(0, 3, "124");
    struct Datagram {
        std::string bytes;
        std::optional<std::string> reply;
    } datagrams[] = {
        {"", std::nullopt},
        {"1", std::nullopt},
        {"10x", std::nullopt},
        {garbage(65507), std::nullopt},
        {garbage(4096), std::nullopt},
        {garbage(13), std::nullopt},
        {two_way_bytes(1000, -1, 0), std::nullopt},
        {two_way_bytes(1000, 4097, 0), std::nullopt},
        {two_way_bytes(INT_MIN, INT_MAX, INT_MIN), std::nullopt},
        {two_way_bytes(INT_MAX, INT_MIN, INT_MAX), std::nullopt},
        {big_probe, big_probe.substr(0, 4096)},
        {full_probe, full_probe},
        {std::string("\0\0\0x", 4), std::string("\0\0\0x", 4)},
    };
    UdpPeer udp(family());
    for (const Datagram &d : datagrams) {
        SCOPED_TRACE(d.bytes.size());
        ASSERT_TRUE(udp.send_to(port(), d.bytes));
        // Expected replies get the long wait. Expected silence gets only kSilenceMs, and nullopt
        // must then compare equal.
        EXPECT_EQ(udp.receive(d.reply ? kReplyMs : kSilenceMs), d.reply);
    }

    // TCP: resets, half-closes and garbage, each on its own connection.
    {
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(family(), port()));
        // A reset straight after connecting, before any byte is sent.
        peer.reset();
    }
    {
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(family(), port()));
        const std::string bytes = garbage(777);
        ASSERT_TRUE(peer.send(bytes));
        // Garbage followed by a reset, before the server can finish answering.
        peer.reset();
    }
    {
        TcpPeer peer;  // reset while the server waits for the returned data
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send(two_way_bytes(1009, 100, 5000)));
        // The server has sent its 100 bytes of data and now waits for the copy when the reset
        // arrives.
        ASSERT_EQ(peer.read_exactly(100, kReplyMs).size(), 100u);
        peer.reset();
    }
    {
        TcpPeer peer;  // half-close after a probe: the echo still comes
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send("7xxxxxxx"));
        // Only the sending direction closes. The server sees end of stream but can still write the
        // echo and then close.
        peer.shutdown_write();
        EXPECT_EQ(peer.read_exactly(8, kReplyMs), "7xxxxxxx");
        EXPECT_TRUE(peer.wait_closed(kReplyMs));
    }
    {
        TcpPeer peer;  // half-close before anything
        ASSERT_TRUE(peer.connect(family(), port()));
        peer.shutdown_write();
        EXPECT_TRUE(peer.wait_closed(kReplyMs));
    }
    {
        TcpPeer peer;  // half-close in the middle of a two-way exchange
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send(two_way_bytes(1002, 10, 300)));
        ASSERT_EQ(peer.read_exactly(10, kReplyMs), probe_payload(1002, 10));
        peer.shutdown_write();
        // The server reads end of stream instead of the returned copy and reports -1 in the result
        // record.
        EXPECT_EQ(two_way_record(peer.read_exactly(12, kReplyMs)).time, -1);
    }

    // Everyone else is still served.
    ASSERT_TRUE(udp.send_to(port(), "199xxxxx"));
    EXPECT_EQ(udp.receive(kReplyMs), std::optional<std::string>("199xxxxx"));
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(family(), port()));
    ASSERT_TRUE(peer.send("9xxxxxxx"));
    EXPECT_EQ(peer.read_exactly(8, kReplyMs), "9xxxxxxx");
}

TEST_P(ProbeServer, UdpDatagramsOfOtherPeersDoNotAlterARunningExchange) {
    UdpPeer client(family());
    UdpPeer other(family());
    ASSERT_TRUE(client.send_to(port(), two_way_request_bytes(1010, 40, 500)));
    std::optional<std::string> data = client.receive(kReplyMs);
    ASSERT_TRUE(data);
    // An echo probe of 12 bytes from someone else meanwhile.
    ASSERT_TRUE(other.send_to(port(), "177xxxxxxxxx"));
    EXPECT_EQ(other.receive(kReplyMs), std::optional<std::string>("177xxxxxxxxx"));
    ASSERT_TRUE(client.send_to(port(), *data));
    std::optional<std::string> result = client.receive(kReplyMs);
    ASSERT_TRUE(result);
    // Only the last three tokens are compared, so the check does not depend on the result's
    // prefix.
    const std::vector<std::string> tokens = last_tokens(*result);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], "1010");
    EXPECT_EQ(tokens[1], "40");
    // Not -1: the other peer's datagram must not be taken as this exchange's returned copy.
    EXPECT_NE(tokens[2], "-1");
}

// ------------------------------------------------------------------- stop

struct StopCase {
    const char *name;
    std::string bytes;
    std::string echoed;  // what comes back before the connection closes
};

// Lets gtest show the case name instead of a byte dump of the struct.
void PrintTo(const StopCase &c, std::ostream *out) {
    *out << c.name;
}

class StopOverTcp : public ::testing::TestWithParam<StopCase> {};

// Each case becomes one test, named after its name field.
INSTANTIATE_TEST_SUITE_P(Texts, StopOverTcp,
                         ::testing::Values(StopCase{"Plain", "STOP;", "STOP;"},
                                           StopCase{"Bare", "STOP", "STOP"},
                                           StopCase{"MoreFields", ";STOP;x;", ";STOP;x;"},
                                           // 12 bytes whose first integer reads far above 1000: a
                                           // refused two-way request, and still a stop request.
                                           StopCase{"TwelveBytes", "STOP;xxxxxxx", ""}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_P(StopOverTcp, EndsTheServerWithStatusZero) {
    if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
    ServerProcess server;
    ASSERT_TRUE(server.start(false));
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(4, server.port()));
    ASSERT_TRUE(peer.send(GetParam().bytes));
    // read_exactly also returns early when the connection closes. This is how the TwelveBytes case
    // can expect "" although it asked for 12 bytes.
    EXPECT_EQ(peer.read_exactly(GetParam().bytes.size(), kReplyMs), GetParam().echoed);
    EXPECT_TRUE(peer.wait_closed(kReplyMs));
    ASSERT_TRUE(server.process().wait(5000ms));
    testsupport::RunResult result = server.process().result();
    EXPECT_EQ(result.exit_code, 0);
    // The server prints the closing line on a line of its own.
    EXPECT_NE(result.out.find("\nServer Closed..\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST(StopOverUdp, NotAStopRequestDoesNotStop) {
    if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
    ServerProcess server;
    ASSERT_TRUE(server.start(false));
    UdpPeer peer(4);
    // Near misses of "STOP": a longer word, lower case, and a prefix. None may get a reply or end
    // the server.
    for (const char *text : {"STOPX;", "stop;", "STO"}) {
        ASSERT_TRUE(peer.send_to(server.port(), text));
        EXPECT_EQ(peer.receive(kSilenceMs), std::nullopt);
    }
    EXPECT_TRUE(server.process().running());
    // The stop is sent over IPv6 after the probes went over IPv4, so the stop request is honoured
    // on either family.
    EXPECT_EQ(server.stop_over_udp(6), std::optional<std::string>("Server Closed..;"));
    ASSERT_TRUE(server.process().wait(5000ms));
    EXPECT_EQ(server.process().result().exit_code, 0);
    const std::string log = server.log();
    // normalised replaces the time stamps with "|", so the records can be found by fixed text.
    EXPECT_NE(log.find("\n| SERVER_UDP : MESSAGE RECEIVED :  : "), std::string::npos);
    EXPECT_NE(log.find("\n| SERVER_UDP : STOPPED :  : "), std::string::npos) << log;
}

// ------------------------------------------------------- address discovery

std::string identity_text(const char *protocol, int family, uint16_t port) {
    // A client identity message in ';'-separated fields, naming the protocol, the IP version and
    // the server's loopback address and port.
    return std::string("Client_id: client1234;S_VERSION: CV_1_0;Request_id: 4711;Protocol: ") +
           protocol + ";IP Version: V" + std::to_string(family) +
           ";Server IP: " + loopback(family) + ";Server Port: " + std::to_string(port) + ";";
}

class DiscoveryServer : public ServerTest {
  protected:
    // Set before SetUp runs, so that the fixture starts the server in STUN mode.
    DiscoveryServer() { stun_ = true; }
};

INSTANTIATE_TEST_SUITE_P(Families, DiscoveryServer, ::testing::Values(4, 6),
                         [](const auto &param_info) {
                             return "V" + std::to_string(param_info.param);
                         });

TEST_P(DiscoveryServer, RepliesWithTheAddressThePeerHasAndCloses) {
    const std::string request = identity_text("TCP", family(), port());
    struct Case {
        std::string sent, echoed;
    } cases[] = {{request, request},
                 {"A;;B;", "A;B;"},  // empty fields are dropped
                 {"no separator", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send(c.sent));
        // Built from the peer's own local address and port, because the server reports the address
        // it observed for this connection.
        const std::string expected =
            "Server_id: server1234;S_VERSION: SV_1_0;--Message Received from Client:;" + c.echoed +
            "--Client IP and Port observed:;Client Public IP: " + peer.local_ip() +
            ";Client Public Port: " + std::to_string(peer.local_port()) + ";";
        EXPECT_EQ(peer.read_exactly(expected.size(), kReplyMs), expected);
        EXPECT_TRUE(peer.wait_closed(kReplyMs));
    }
    // The server prints each field of the identity message on its own console line.
    EXPECT_TRUE(server_.shows("Client_id: client1234\nS_VERSION: CV_1_0\nRequest_id: 4711\n"));
}

TEST_P(DiscoveryServer, ASecondMessageOnTheConnectionIsNeverAnswered) {
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(family(), port()));
    ASSERT_TRUE(peer.send("Client_id: a;"));
    std::optional<std::string> reply = peer.read_some(kReplyMs);
    ASSERT_TRUE(reply && !reply->empty());
    // The send result is not checked, since the connection may already be closed.
    peer.send("Client_id: b;");  // may fail: the server has closed
    EXPECT_TRUE(peer.wait_closed(kReplyMs));
}

TEST_P(DiscoveryServer, IgnoresUdpAndPeersThatLeaveEarly) {
    UdpPeer udp(family());
    ASSERT_TRUE(udp.send_to(port(), identity_text("UDP", family(), port())));
    // In this mode UDP gets no reply, neither an identity message nor an echo probe.
    EXPECT_EQ(udp.receive(kSilenceMs), std::nullopt);
    ASSERT_TRUE(udp.send_to(port(), "105xxxxx"));
    EXPECT_EQ(udp.receive(kSilenceMs), std::nullopt);
    // The same line is expected under both parameter families.
    EXPECT_TRUE(server_.shows("V4 I am here\n"));
    for (int i = 0; i < 5; ++i) {
        TcpPeer peer;  // gone before the server looks at its address
        ASSERT_TRUE(peer.connect(family(), port()));
        ASSERT_TRUE(peer.send("Client_id: gone;"));
        // Each of the five connections sends a message and resets at once.
        peer.reset();
    }
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(family(), port()));
    ASSERT_TRUE(peer.send("Client_id: here;"));
    std::optional<std::string> reply = peer.read_some(kReplyMs);
    ASSERT_TRUE(reply);
    // The reply to the later peer contains its own identity field, not that of any peer that left
    // early.
    EXPECT_NE(reply->find("Client_id: here;--Client IP"), std::string::npos);
}

TEST(DiscoveryServerStop, StopOverTcpClosesWithoutReply) {
    if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
    ServerProcess server;
    ASSERT_TRUE(server.start(true));
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(6, server.port()));
    ASSERT_TRUE(peer.send("STOP;"));
    // "" means the server closed the connection without sending a reply.
    EXPECT_EQ(peer.read_some(kReplyMs), std::optional<std::string>(""));
    ASSERT_TRUE(server.process().wait(5000ms));
    EXPECT_EQ(server.process().result().exit_code, 0);
}

// ------------------------------------------------------- descriptors

// Idle connections cannot exhaust the server's descriptors: it holds no more
// connections than its descriptor limit leaves room for (16 under a limit of
// 48) and closes the quietest for a newcomer, so a new probe is answered
// while 64 idle connections are still open at the peer's end.
TEST(ServerDescriptors, IdleConnectionsCannotLockOutNewOnes) {
    if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks need a free descriptor of their own to
    // inspect memory, and report a false error when the process has none.
    GTEST_SKIP() << "not meaningful under address/undefined sanitizers";
#endif
    const uint16_t port = testsupport::free_port();
    ASSERT_NE(port, 0);
    testsupport::Background server;
    // No log file: it would need a descriptor of its own for every entry.
    ASSERT_TRUE(server.start({"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" SERVER \"$1\"",
                              VANTRIP_BIN, std::to_string(port)}));
    ASSERT_TRUE(server.wait_for_output("Vantrip server started....\n", 5000ms));
    {
        std::vector<std::unique_ptr<TcpPeer>> idle;
        // 64 connections are more than the whole descriptor limit of 48.
        for (int i = 0; i < 64; ++i) {
            idle.push_back(std::make_unique<TcpPeer>());
            ASSERT_TRUE(idle.back()->connect(4, port));
        }
        TcpPeer peer;
        ASSERT_TRUE(peer.connect(6, port));
        ASSERT_TRUE(peer.send("2xxxxxxx"));
        // A new connection over the other family is still answered while all 64 are open at the
        // test's end.
        EXPECT_EQ(peer.read_exactly(8, kReplyMs), "2xxxxxxx");
        UdpPeer udp(4);
        ASSERT_TRUE(udp.send_to(port, "111xxxxx"));
        EXPECT_EQ(udp.receive(kReplyMs), std::optional<std::string>("111xxxxx"));

        int closed = 0;
        // A 100 ms wait per connection is enough for those the server has already closed.
        for (auto &connection : idle) closed += connection->wait_closed(100) ? 1 : 0;
        // At least 48 must be closed, since the server keeps no more than 16 under this limit.
        EXPECT_GE(closed, 64 - 16);
        // The output must contain no "new_session 2" line.
        EXPECT_EQ(count_of(server.out(), "new_session 2\n"), 0u) << server.out();
    }
    UdpPeer stopper(4);
    ASSERT_TRUE(stopper.send_to(port, "STOP;"));
    // The server stays stoppable over UDP after the TCP pressure.
    EXPECT_EQ(stopper.receive(kReplyMs), std::optional<std::string>("Server Closed..;"));
    ASSERT_TRUE(server.wait(5000ms));
    EXPECT_EQ(server.result().exit_code, 0);
    // The closed connections are named on standard error.
    EXPECT_NE(server.result().err.find("closed the quietest connection, from 127.0.0.1"),
              std::string::npos)
        << server.result().err;
}

// ------------------------------------------------------------ set-up

// A port held by another program on one transport: the server that needs
// it there tries four times, logs each failure and ends with status 1 and
// one line on standard error (the log holds the details).
struct PortInUseCase {
    const char *name;
    // Decides which transport the holder occupies, and so which of the server's two servers fails.
    int holder_type;         // SOCK_STREAM or SOCK_DGRAM
    // Prefix of the set-up records for the failing transport, as they appear after a normalised
    // time stamp.
    const char *log_prefix;  // tag and operation of the set-up records
    const char *bind_error;  // the record of a failed bind
};

void PrintTo(const PortInUseCase &c, std::ostream *os) {
    *os << c.name;
}

class ServerSetUp : public ::testing::TestWithParam<PortInUseCase> {};

// Takes about 6 s by design: four bind attempts 2 s apart.
TEST_P(ServerSetUp, PortInUseGivesFourBindAttemptsAndStatusOne) {
    if (std::string(VANTRIP_BIN).empty()) GTEST_SKIP() << "vantrip is not built";
    const PortInUseCase &c = GetParam();
    const uint16_t port = testsupport::free_port();
    ASSERT_NE(port, 0);
    // The holder takes the port on the IPv4 loopback for one transport only. For TCP it also
    // listens, like a running server would.
    const int holder = socket(AF_INET, c.holder_type, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    if (c.holder_type == SOCK_STREAM) {
        ASSERT_EQ(listen(holder, 1), 0);
    }

    testsupport::TempDir dir;
    testsupport::RunOptions options;
    // Well above the roughly 6 s the retries take; timed_out is checked to be false below.
    options.timeout = 20000ms;
    const auto start = std::chrono::steady_clock::now();
    testsupport::RunResult result =
        testsupport::run({VANTRIP_BIN, "SERVER", std::to_string(port), dir.file("s.log")}, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Closed only after the run, so the port is held throughout all of the server's attempts.
    close(holder);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // Exactly one line on standard error, naming the transport, the port and the system's error
    // text.
    EXPECT_EQ(result.err, std::string("Could not start the ") + c.name + " server on port " +
                              std::to_string(port) + ": Address already in use\n");
    // 5.5 s instead of 6 s leaves room for timer slack while still proving the three 2-second
    // waits happened.
    EXPECT_GE(elapsed, 5500ms);  // three waits of 2 s
    const std::string log = normalised(testsupport::read_file(dir.file("s.log")));
    const std::string op = std::string("\n| ") + c.log_prefix;
    // Three failed-bind records, and one "Trying to bind again" record for each of the numbers 1
    // to 3.
    EXPECT_EQ(count_of(log, op + c.bind_error), 3u) << log;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(count_of(log, op + "Trying to bind again.. " + std::to_string(n)), 1u);
    EXPECT_EQ(count_of(log, "Trying to bind again.. "), 3u);
    // Exactly three ERROR records in the whole log, so nothing besides the failing transport's
    // binds logged an error.
    EXPECT_EQ(count_of(log, "ERROR"), 3u) << log;  // the other transport started cleanly
    const std::string last = op + "Could not bind... exiting ";
    // The log must end with the failing transport's exit record.
    EXPECT_TRUE(log.size() >= last.size() &&
                log.compare(log.size() - last.size(), std::string::npos, last) == 0)
        << log;
}

// One case per transport, named TCP or UDP after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Transports, ServerSetUp,
    ::testing::Values(PortInUseCase{"TCP", SOCK_STREAM, "SERVER_TCP : tcp_server::tcp_server : ",
                                    "ERROR : acceptor_v4.bind : "},
                      PortInUseCase{"UDP", SOCK_DGRAM, "SERVER_UDP : udp_server::udp_server : ",
                                    "ERROR : socket_v4.bind : "}),
    [](const ::testing::TestParamInfo<PortInUseCase> &tested) {
        return std::string(tested.param.name);
    });

}  // namespace
}  // namespace vantrip_test
