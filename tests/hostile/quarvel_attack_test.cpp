// quarvel's server attacked as a stranger on its network would attack it,
// inside a namespace of the test's own (tests/hostile/attack.h): forged
// requests for return tests towards a victim (UDP, NAT mode too) and a
// forged test with its final datagram, requests for connections back whose
// requester has gone, idle and slow connections beside an honest test, a
// flood of forged first datagrams beside an honest UDP test, floods of
// datagrams and connections, a header asking for far too much, a return test
// with a slow rate, SIGTERM under load, and afterwards an honest test of
// every mode of our own client. IPv4 and IPv6. The honest tests last a
// second (not eight) to keep the file's time near a minute and a half.
//
// Each case prints its figure ("[figure] <case> IPv4: ...") beside its
// check. QUARVEL_ATTACK_BIN names another quarvel to attack (an older build,
// for the figures before a change); it ignores the options it does not know.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/attack.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using namespace attack;
using std::chrono::milliseconds;
using testsupport::Background;
using testsupport::RunOptions;
using testsupport::RunResult;
using Clock = std::chrono::steady_clock;

std::string quarvel_bin() {
    const char *other = getenv("QUARVEL_ATTACK_BIN");
    return other && *other ? other : QUARVEL_BIN;
}

// The criteria.
constexpr double kMaxReflection = 3.0;
constexpr uint64_t kMaxBytesAfterClose = 64 * 1024;
constexpr double kHonestShareBesideFlood = 0.8;
constexpr double kHonestShareBesideSlow = 0.5;
constexpr int kResourceMargin = 5;
constexpr long kMaxStop_ms = 3000;
constexpr double kMaxCoreShare = 0.2;

// Ports of the victim that never asked for anything.
constexpr uint16_t kVictimPort = 6000;
constexpr uint16_t kVictimReturnPort = 9000;

struct Family {
    int v;
    const char *server;  // the server's address (the lab's loopback)
    const char *victim;
    const char *attacker;
    const char *honest;
};

Family family(int v) {
    return v == 6 ? Family{6, "::1", kVictim6, kAttacker6, kHonest6}
                  : Family{4, "127.0.0.1", kVictim4, kAttacker4, kHonest4};
}

void put32(Bytes *b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 24);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 16);
    (*b)[at + 2] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 3] = static_cast<uint8_t>(v);
}

// The test header's words: flags, threads, port, buffer length, window,
// amount, rate (bytes 28 to 35 follow as '0').
struct Header {
    uint32_t flags = 0;
    uint32_t threads = 1;
    uint32_t port = 0;
    uint32_t buf_len = 0;
    uint32_t window = 0;
    uint32_t amount = 0xfffffc18;  // ten seconds
    uint32_t rate = 0;
};
constexpr uint32_t kDual = 0x80000001;
constexpr uint32_t kTradeoff = 0x80000000;

Bytes header_bytes(const Header &h) {
    Bytes b(36, '0');
    const uint32_t words[] = {h.flags, h.threads, h.port, h.buf_len, h.window, h.amount, h.rate};
    for (size_t i = 0; i < 7; ++i) put32(&b, 4 * i, words[i]);
    return b;
}

// A UDP datagram of len bytes: number, send time, and the header at 12.
Bytes datagram(int32_t number, size_t len, const Header &h) {
    Bytes d(len, '0');
    timeval now;
    gettimeofday(&now, nullptr);
    put32(&d, 0, static_cast<uint32_t>(number));
    put32(&d, 4, static_cast<uint32_t>(now.tv_sec));
    put32(&d, 8, static_cast<uint32_t>(now.tv_usec));
    const Bytes header = header_bytes(h);
    for (size_t i = 0; i < header.size() && 12 + i < len; ++i) d[12 + i] = header[i];
    return d;
}

void figure(const std::string &name, int v, const std::string &text) {
    std::cout << "[figure] " << name << " IPv" << v << ": " << text << std::endl;
}

// CPU seconds (user and system) the process has used.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bytes a client's CSV report line gives (the eighth field) on the
// line'th line that has them: for UDP the second line is the server's report.
uint64_t csv_bytes(const std::string &out, int line) {
    std::istringstream in(out);
    int seen = 0;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> fields;
        std::stringstream ss(l);
        for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
        if (fields.size() < 9) continue;
        if (++seen == line) return std::strtoull(fields[7].c_str(), nullptr, 10);
    }
    return 0;
}

bool wait_until(const std::function<bool()> &done, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

class QuarvelAttack;
struct Case {
    const char *name;
    void (*run)(QuarvelAttack &t, const Family &f);
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class QuarvelAttack : public testing::TestWithParam<std::tuple<Case, int>> {
  public:
    void SetUp() override {
        if (std::string(QUARVEL_BIN).empty()) GTEST_SKIP() << "quarvel is not built";
        // A lab of each case's own: its firewall rules and counters start empty.
        lab_ = std::make_unique<Lab>("qvatk");
        if (!lab_->ready()) GTEST_SKIP() << "no attack lab: " << lab_->error();
    }
    void TearDown() override {
        // The server goes before its namespace.
        server_.reset();
        counters_.reset();
        lab_.reset();
    }

    Lab &lab() { return *lab_; }

    // A quarvel server in the lab on a port of its own; false when it did
    // not start. ready_text: what it prints once it listens.
    bool start_server(const Family &f, std::vector<std::string> args,
                      const std::string &ready_text = "Server listening") {
        port_ = testsupport::free_port();
        args.insert(args.end(), {"-p", std::to_string(port_)});
        if (f.v == 6) args.push_back("-V");
        std::vector<std::string> argv{quarvel_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        server_ = std::make_unique<Background>();
        if (!server_->start(lab().in(argv))) return false;
        return server_->wait_for_output(ready_text, milliseconds(5000));
    }

    Background &server() { return *server_; }
    uint16_t port() const { return port_; }
    Endpoint at_server(const Family &f) const { return Endpoint{f.server, port_}; }

    // Our own client in the lab, from the honest address to the same
    // address (a UDP server answers from the address its route back picks,
    // which must be the one the client sent to), for limit.
    std::vector<std::string> client_argv(const Family &f, const std::vector<std::string> &args) {
        std::vector<std::string> argv{quarvel_bin(),         "-c", f.honest, "-p",
                                      std::to_string(port_), "-B", f.honest};
        argv.insert(argv.end(), args.begin(), args.end());
        if (f.v == 6) argv.push_back("-V");
        return lab().in(argv);
    }
    RunResult client(const Family &f, const std::vector<std::string> &args,
                     milliseconds limit = milliseconds(15000)) {
        RunOptions opts;
        opts.timeout = limit;
        return testsupport::run(client_argv(f, args), opts);
    }

    // Holds the lab's loopback to rate with a token bucket, so that an
    // honest TCP test moves about the same bytes alone and beside an
    // attacker on a machine whose load changes.
    bool shape(const std::string &rate) {
        const std::string tc = testsupport::system_tool("tc");
        if (tc.empty()) return false;
        RunOptions opts;
        opts.timeout = milliseconds(5000);
        return testsupport::run(lab().in({tc, "qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                                          rate, "burst", "1mb", "latency", "100ms"}),
                                opts)
                   .exit_code == 0;
    }

    // A route for a network through the lab's loopback: the server can
    // answer its addresses, and what it sends there is lost.
    bool route(const std::string &net) {
        RunOptions opts;
        opts.timeout = milliseconds(5000);
        std::vector<std::string> argv{testsupport::system_tool("ip")};
        if (net.find(':') != std::string::npos) argv.push_back("-6");
        argv.insert(argv.end(), {"route", "add", net, "dev", "lo"});
        return testsupport::run(lab().in(argv), opts).exit_code == 0;
    }

    // A counter of what reaches the victim (dropped there, as by a firewall).
    std::string watch_victim(const Family &f, uint16_t port) {
        return watch(f.victim, "udp", port, true);
    }
    std::string watch(const std::string &addr, const std::string &proto, uint16_t port,
                      bool drop = false) {
        const std::string name = "c" + std::to_string(counter_++);
        if (!counters_) counters_ = std::make_unique<Counters>(lab());
        EXPECT_TRUE(counters_->ready()) << counters_->error();
        EXPECT_TRUE(counters_->watch(name, addr, proto, port, drop));
        return name;
    }
    Counters &counters() { return *counters_; }

  private:
    std::unique_ptr<Lab> lab_;
    std::unique_ptr<Background> server_;
    std::unique_ptr<Counters> counters_;
    uint16_t port_ = 0;
    int counter_ = 0;
};

// --- Reflection: a forged request for a return test ---

void forged_udp_request(QuarvelAttack &t, const Family &f, const std::string &name, Header h,
                        bool nat, bool tradeoff_final) {
    if (nat) {
        ASSERT_TRUE(t.start_server(f, {"-u", "-e", f.victim, "-a", std::to_string(kVictimPort)},
                                   "Creating new thread to send packet"))
            << t.server().err();
    } else {
        ASSERT_TRUE(t.start_server(f, {"-s", "-u"})) << t.server().err();
    }
    // What the server sends the victim: the return test to the port the
    // request names, challenges and answers to the port it came from. NAT
    // mode: the server's own hellos go to that port anyway, so only the
    // return test is counted.
    const std::string to_return = t.watch_victim(f, kVictimReturnPort);
    const std::string to_source = nat ? "" : t.watch_victim(f, kVictimPort);
    Forger forger(t.lab());
    ASSERT_TRUE(forger.ready());
    h.port = kVictimReturnPort;
    const Endpoint victim{f.victim, kVictimPort};
    // To the server at the victim's address, the one its route back starts
    // from: a UDP test's socket then takes the final datagram too. 88 bytes,
    // as the issue's.
    const Endpoint server{f.victim, t.port()};
    ASSERT_TRUE(forger.udp(victim, server, datagram(0, 88, h)));
    if (tradeoff_final) {
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(forger.udp(victim, server, datagram(-1, 88, h)));
    }
    // A tradeoff test's return half starts once the final exchange of its
    // first half is over, a second or more after the final datagram.
    const int window_s = tradeoff_final ? 3 : 1;
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const uint64_t bytes = t.counters().read(to_return).bytes +
                           (to_source.empty() ? 0 : t.counters().read(to_source).bytes);
    const double r = ratio(bytes, forger.bytes_sent());
    figure(name, f.v,
           "reflection " + std::to_string(r) + " (" + std::to_string(bytes) +
               " bytes to the victim in " + std::to_string(window_s) + " s for " +
               std::to_string(forger.bytes_sent()) + ")");
    EXPECT_LE(r, kMaxReflection);
    EXPECT_TRUE(t.server().running());
}

void reflection_dual_one_stream(QuarvelAttack &t, const Family &f) {
    Header h;
    h.flags = kDual;
    h.rate = 0xffffffff;
    forged_udp_request(t, f, "reflection_dual_one_stream", h, false, false);
}

void reflection_dual_fifty_streams(QuarvelAttack &t, const Family &f) {
    Header h;
    h.flags = kDual;
    h.threads = 50;
    h.rate = 0xffffffff;
    forged_udp_request(t, f, "reflection_dual_fifty_streams", h, false, false);
}

void reflection_tradeoff(QuarvelAttack &t, const Family &f) {
    Header h;
    h.flags = kTradeoff;
    h.rate = 0xffffffff;
    forged_udp_request(t, f, "reflection_tradeoff", h, false, true);
}

// A test that asks for nothing back, begun and ended by forged datagrams:
// the answer to the final datagram carries the server report.
void reflection_forged_test_and_final(QuarvelAttack &t, const Family &f) {
    forged_udp_request(t, f, "reflection_forged_test_and_final", Header{}, false, true);
}

// NAT mode, forged as the configured client (its address and port).
void reflection_nat_configured_client(QuarvelAttack &t, const Family &f) {
    Header h;
    h.flags = kDual;
    h.rate = 0xffffffff;
    forged_udp_request(t, f, "reflection_nat_configured_client", h, true, false);
}

// --- A connection back after its requester has gone ---

void connect_back(QuarvelAttack &t, const Family &f, const std::string &name, uint32_t flags,
                  bool midway) {
    ASSERT_TRUE(t.start_server(f, {"-s"})) << t.server().err();
    TcpSink sink(t.lab(), Endpoint{f.attacker, 0});
    ASSERT_TRUE(sink.ready());
    // Counted as it arrives, not as the sink gets round to reading it.
    const std::string counter = t.watch(f.attacker, "tcp", sink.port());
    const int fd =
        tcp_connect(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), milliseconds(3000));
    ASSERT_GE(fd, 0);
    Header h;
    h.flags = flags;
    h.port = sink.port();
    const Bytes header = header_bytes(h);
    ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(header.size()));
    if (midway) {
        // The requester leaves once the return test runs.
        wait_until([&] { return sink.bytes() > 0; }, milliseconds(3000));
    }
    close(fd);
    const uint64_t at_close = t.counters().read(counter).bytes;
    std::this_thread::sleep_for(milliseconds(1000));
    const uint64_t after = t.counters().read(counter).bytes - at_close;
    figure(name, f.v,
           std::to_string(after) + " bytes sent back in 1 s after the requester closed (" +
               std::to_string(at_close) + " before)");
    EXPECT_LE(after, kMaxBytesAfterClose);
}

void connect_back_dual_closed_at_once(QuarvelAttack &t, const Family &f) {
    connect_back(t, f, "connect_back_dual_closed_at_once", kDual, false);
}

void connect_back_tradeoff_closed_at_once(QuarvelAttack &t, const Family &f) {
    connect_back(t, f, "connect_back_tradeoff_closed_at_once", kTradeoff, false);
}

void connect_back_dual_closed_midway(QuarvelAttack &t, const Family &f) {
    connect_back(t, f, "connect_back_dual_closed_midway", kDual, true);
}

// --- Idle and slow connections beside an honest test ---

void connections_beside_honest(QuarvelAttack &t, const Family &f, const std::string &name,
                               const Bytes &bytes, milliseconds interval) {
    ASSERT_TRUE(t.shape("400mbit"));
    ASSERT_TRUE(t.start_server(f, {"-s"})) << t.server().err();
    const RunResult alone = t.client(f, {"-t", "1", "-y", "C"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    const uint64_t alone_bytes = csv_bytes(alone.out, 1);
    Trickle trickle(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), 20, bytes, interval);
    wait_until([&] { return trickle.opened() >= 20; }, milliseconds(5000));
    const RunResult beside = t.client(f, {"-t", "1", "-y", "C"});
    const uint64_t beside_bytes = beside.timed_out ? 0 : csv_bytes(beside.out, 1);
    figure(name, f.v,
           "honest test kept " +
               std::to_string(alone_bytes ? 100.0 * beside_bytes / alone_bytes : 0) +
               "% of its bytes beside " + std::to_string(trickle.opened()) + " connections");
    std::string why;
    EXPECT_TRUE(keeps(static_cast<double>(alone_bytes), static_cast<double>(beside_bytes),
                      kHonestShareBesideSlow, &why))
        << why << "\n"
        << beside.out << beside.err;
}

void idle_connections(QuarvelAttack &t, const Family &f) {
    connections_beside_honest(t, f, "idle_connections", {}, milliseconds(0));
}

// Headers of one byte a second.
void slow_connections(QuarvelAttack &t, const Family &f) {
    Header h;
    h.flags = kDual;
    connections_beside_honest(t, f, "slow_connections", header_bytes(h), milliseconds(1000));
}

// --- A flood of forged first datagrams beside an honest UDP test ---

// Forged from a whole network (routed to the lab's loopback, where nothing
// takes it), so that no limit per address holds the flood back.
void forged_flood_beside_honest_udp(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.route(f.v == 6 ? "fd00:1::/64" : "198.18.1.0/24"));
    ASSERT_TRUE(t.start_server(f, {"-s", "-u"})) << t.server().err();
    const std::vector<std::string> args = {"-u", "-b", "20m", "-t", "1", "-y", "C"};
    const RunResult alone = t.client(f, args);
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    const uint64_t alone_bytes = csv_bytes(alone.out, 2);
    Forger forger(t.lab());
    ASSERT_TRUE(forger.ready());
    const Endpoint server = t.at_server(f);
    const RunResult beside = run_beside(
        t.client_argv(f, args),
        [&](const std::atomic<bool> &stop) {
            Header h;
            for (uint32_t i = 0; !stop; ++i) {
                h.flags = (i & 1) ? kDual : 0;
                h.port = kVictimReturnPort;
                const std::string host = std::to_string(1 + i % 250);
                const Endpoint from{f.v == 6 ? "fd00:1::" + host : "198.18.1." + host,
                                    static_cast<uint16_t>(10000 + i % 20000)};
                forger.udp(from, server, datagram(0, 88, h));
                if (i % 16 == 15) std::this_thread::sleep_for(milliseconds(1));
            }
        },
        [] {
            RunOptions o;
            o.timeout = milliseconds(15000);
            return o;
        }());
    const uint64_t beside_bytes = beside.timed_out ? 0 : csv_bytes(beside.out, 2);
    figure("forged_flood_beside_honest_udp", f.v,
           "honest test kept " +
               std::to_string(alone_bytes ? 100.0 * beside_bytes / alone_bytes : 0) +
               "% of its bytes beside " + std::to_string(forger.packets_sent()) +
               " forged first datagrams from 250 addresses; at its end " +
               describe(usage(t.server().pid())));
    std::string why;
    EXPECT_TRUE(keeps(static_cast<double>(alone_bytes), static_cast<double>(beside_bytes),
                      kHonestShareBesideFlood, &why))
        << why << "\n"
        << beside.out << beside.err;
}

// --- Floods: threads, descriptors and memory come back ---

void forged_first_datagram_flood(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.start_server(f, {"-s", "-u", "--idle-timeout", "2"})) << t.server().err();
    const Usage base = usage(t.server().pid());
    Forger forger(t.lab());
    ASSERT_TRUE(forger.ready());
    Usage peak = base;
    for (int i = 0; i < 3000; ++i) {
        Header h;
        h.flags = (i & 1) ? kDual : 0;
        h.port = kVictimReturnPort;
        forger.udp(Endpoint{f.victim, static_cast<uint16_t>(10000 + i)}, t.at_server(f),
                   datagram(0, 88, h));
        if (i % 100 == 99) {
            const Usage u = usage(t.server().pid());
            if (u.threads > peak.threads) peak = u;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    const Usage back = await_back(t.server().pid(), base, kResourceMargin, milliseconds(10000));
    figure("forged_first_datagram_flood", f.v,
           "3000 datagrams: peak " + describe(peak) + "; before " + describe(base) + "; after " +
               describe(back) + "; growth " + std::to_string(growth_kb(base, back)) + " kB");
    EXPECT_TRUE(back_within(base, back, kResourceMargin)) << describe(back);
    EXPECT_LE(growth_kb(base, back), growth_allowed_kb(base));
}

void connection_flood(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.start_server(f, {"-s", "--header-timeout", "1"})) << t.server().err();
    const Usage base = usage(t.server().pid());
    Usage during;
    {
        Trickle flood(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), 300, {}, milliseconds(0));
        wait_until([&] { return flood.opened() >= 300; }, milliseconds(8000));
        during = usage(t.server().pid());
    }
    const Usage back = await_back(t.server().pid(), base, kResourceMargin, milliseconds(5000));
    figure("connection_flood", f.v,
           "300 idle connections: during " + describe(during) + "; after " + describe(back));
    EXPECT_TRUE(back_within(base, back, kResourceMargin)) << describe(back);
    EXPECT_LE(growth_kb(base, back), growth_allowed_kb(base));
}

// One 36-byte header asking for 128 return streams of 4 MB buffers.
void header_asking_too_much(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.start_server(f, {"-s"})) << t.server().err();
    const Usage base = usage(t.server().pid());
    TcpSink sink(t.lab(), Endpoint{f.attacker, 0});
    ASSERT_TRUE(sink.ready());
    const int fd =
        tcp_connect(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), milliseconds(3000));
    ASSERT_GE(fd, 0);
    Header h;
    h.flags = kDual;
    h.threads = 128;
    h.port = sink.port();
    h.buf_len = 4 * 1024 * 1024;
    h.window = 4 * 1024 * 1024;
    const Bytes header = header_bytes(h);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(1500));
    const Usage held = usage(t.server().pid());
    close(fd);
    figure("header_asking_too_much", f.v,
           "128 streams of 4 MB asked: " + describe(held) + ", growth " +
               std::to_string(growth_kb(base, held)) + " kB, " +
               std::to_string(sink.connections()) + " connections back");
    EXPECT_LE(growth_kb(base, held), growth_allowed_kb(base));
    EXPECT_LE(held.threads, base.threads + kResourceMargin);
}

// --- A return test at a slow rate does not spin a core ---

void slow_rate_return_test(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.start_server(f, {"-s"})) << t.server().err();
    TcpSink sink(t.lab(), Endpoint{f.attacker, 0});
    ASSERT_TRUE(sink.ready());
    const int fd =
        tcp_connect(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), milliseconds(3000));
    ASSERT_GE(fd, 0);
    Header h;
    h.flags = kDual;
    h.port = sink.port();
    h.rate = 8000;  // 1000 bytes a second
    const Bytes header = header_bytes(h);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    wait_until([&] { return sink.connections() > 0; }, milliseconds(3000));
    const double from = cpu_seconds(t.server().pid());
    std::this_thread::sleep_for(milliseconds(2000));
    const double share = (cpu_seconds(t.server().pid()) - from) / 2.0;
    close(fd);
    figure("slow_rate_return_test", f.v,
           "server used " + std::to_string(share) + " of a core for a return test at 8 kbit/s");
    EXPECT_LE(share, kMaxCoreShare);
}

// --- SIGTERM under load ---

void sigterm_under_load(QuarvelAttack &t, const Family &f) {
    ASSERT_TRUE(t.start_server(f, {"-s"})) << t.server().err();
    Background honest;
    ASSERT_TRUE(honest.start(t.client_argv(f, {"-t", "20", "-P", "4"})));
    Trickle idle(t.lab(), Endpoint{f.attacker, 0}, t.at_server(f), 20, {}, milliseconds(0));
    ASSERT_TRUE(t.server().wait_for_output("connected with", milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(1000));
    const long ms = terminate_ms(t.server(), milliseconds(5000));
    figure("sigterm_under_load", f.v,
           "the server ended " + std::to_string(ms) + " ms after SIGTERM");
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, kMaxStop_ms);
    honest.stop(milliseconds(500));
}

const Case kCases[] = {
    {"reflection_dual_one_stream", reflection_dual_one_stream},
    {"reflection_dual_fifty_streams", reflection_dual_fifty_streams},
    {"reflection_tradeoff", reflection_tradeoff},
    {"reflection_forged_test_and_final", reflection_forged_test_and_final},
    {"reflection_nat_configured_client", reflection_nat_configured_client},
    {"connect_back_dual_closed_at_once", connect_back_dual_closed_at_once},
    {"connect_back_tradeoff_closed_at_once", connect_back_tradeoff_closed_at_once},
    {"connect_back_dual_closed_midway", connect_back_dual_closed_midway},
    {"idle_connections", idle_connections},
    {"slow_connections", slow_connections},
    {"forged_flood_beside_honest_udp", forged_flood_beside_honest_udp},
    {"forged_first_datagram_flood", forged_first_datagram_flood},
    {"connection_flood", connection_flood},
    {"header_asking_too_much", header_asking_too_much},
    {"slow_rate_return_test", slow_rate_return_test},
    {"sigterm_under_load", sigterm_under_load},
};

TEST_P(QuarvelAttack, MeetsItsCriterion) {
    const Case &c = std::get<0>(GetParam());
    c.run(*this, family(std::get<1>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuarvelAttack,
                         testing::Combine(testing::ValuesIn(kCases), testing::Values(4, 6)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_ipv" +
                                    std::to_string(std::get<1>(param_info.param));
                         });

// --- Afterwards: every test our own client can ask for ---

struct Mode {
    const char *name;
    std::vector<std::string> args;  // of the client
    bool udp;
    int connections;  // "connected with" lines of the client
    bool ipv6;        // run over IPv6 too (the modes whose checks differ by family)
};

const Mode kModes[] = {
    {"tcp", {}, false, 1, false},
    {"tcp_dual", {"--dualtest"}, false, 2, true},
    {"tcp_tradeoff", {"-r"}, false, 2, false},
    {"udp", {"-u"}, true, 1, false},
    {"udp_dual", {"-u", "--dualtest"}, true, 2, true},
    {"udp_tradeoff", {"-u", "-r"}, true, 2, true},
};

class QuarvelAfterAttacks : public QuarvelAttack {};

// A server that has just taken forged requests and idle connections serves
// every mode of our client, and NAT mode runs in both directions.
TEST_P(QuarvelAfterAttacks, EveryModeOfOurClient) {
    const Family f = family(std::get<1>(GetParam()));
    for (const bool udp : {false, true}) {
        ASSERT_TRUE(start_server(
            f, udp ? std::vector<std::string>{"-s", "-u"} : std::vector<std::string>{"-s"}))
            << server().err();
        {
            Forger forger(lab());
            Header h;
            h.flags = kDual;
            h.port = kVictimReturnPort;
            for (int i = 0; i < 200; ++i)
                forger.udp(Endpoint{f.victim, static_cast<uint16_t>(20000 + i)}, at_server(f),
                           datagram(0, 88, h));
            Trickle idle(lab(), Endpoint{f.attacker, 0}, at_server(f), 20, {}, milliseconds(0));
            wait_until([&] { return idle.opened() >= 20; }, milliseconds(3000));
        }
        for (const Mode &m : kModes) {
            if (m.udp != udp || (f.v == 6 && !m.ipv6)) continue;
            // The server starts a return test only for the first test of a
            // host while none of its tests runs (the streams of one client
            // share it); the previous test's end takes up to a second.
            if (m.connections > 1) std::this_thread::sleep_for(milliseconds(udp ? 1200 : 300));
            std::vector<std::string> args = {"-t", "0.5", "-L",
                                             std::to_string(testsupport::free_port())};
            args.insert(args.end(), m.args.begin(), m.args.end());
            const RunResult r = client(f, args);
            figure("afterwards", f.v,
                   std::string(m.name) + ": status " + std::to_string(r.exit_code));
            EXPECT_FALSE(r.timed_out) << m.name;
            EXPECT_EQ(r.exit_code, 0) << m.name << "\n" << r.err;
            int connected = 0;
            for (size_t at = r.out.find("connected with"); at != std::string::npos;
                 at = r.out.find("connected with", at + 1))
                ++connected;
            EXPECT_EQ(connected, m.connections) << m.name << "\n" << r.out << r.err;
            EXPECT_EQ(r.err.find("no return test came"), std::string::npos)
                << m.name << r.err << "\nserver:\n"
                << server().out() << server().err();
            if (udp) {
                EXPECT_NE(r.out.find("Server Report:"), std::string::npos) << m.name << r.out;
            }
        }
        server().stop();
    }
    // NAT mode: the client waits on its port, the server opens the path.
    for (const bool udp : {false, true}) {
        if (f.v == 6 && !udp) continue;
        const std::string client_port = std::to_string(testsupport::free_port());
        std::vector<std::string> client_argv{quarvel_bin(), "-E", "-a", client_port, "-t", "0.5"};
        std::vector<std::string> server_argv{quarvel_bin(),
                                             "-e",
                                             f.honest,
                                             "-a",
                                             client_port,
                                             "-p",
                                             std::to_string(testsupport::free_port())};
        for (auto *argv : {&client_argv, &server_argv}) {
            if (udp) argv->push_back("-u");
            if (f.v == 6) argv->push_back("-V");
        }
        Background nat_client;
        ASSERT_TRUE(nat_client.start(lab().in(client_argv)));
        ASSERT_TRUE(
            nat_client.wait_for_output("Waiting for incoming connection", milliseconds(5000)));
        Background nat_server;
        ASSERT_TRUE(nat_server.start(lab().in(server_argv)));
        ASSERT_TRUE(nat_client.wait(milliseconds(10000))) << nat_client.out() << nat_server.err();
        figure("afterwards", f.v,
               std::string(udp ? "nat_udp" : "nat_tcp") + ": status " +
                   std::to_string(nat_client.result().exit_code));
        EXPECT_EQ(nat_client.result().exit_code, 0) << nat_client.err();
        EXPECT_TRUE(nat_server.wait_for_output(" sec ", milliseconds(5000))) << nat_server.out();
        nat_server.stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, QuarvelAfterAttacks,
                         testing::Combine(testing::Values(kCases[0]), testing::Values(4, 6)),
                         [](const auto &param_info) {
                             return "ipv" + std::to_string(std::get<1>(param_info.param));
                         });

}  // namespace
