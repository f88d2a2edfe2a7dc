// vantrip SERVER attacked as a stranger on its network would attack it,
// inside a namespace of the test's own (see attack.h):
//
// - reflection: datagrams forged from a victim address (firewalled: it
//   drops silently) must not make the server send the victim more than
//   three times the bytes the attacker sent, whatever the datagrams ask;
// - cross-peer: honest downlink probes over UDP and TCP beside an attacker
//   (forged requests and copies from the honest client's own address, TCP
//   exchanges that never return their data) all succeed with true results;
// - floods: forged requests from thousands of addresses, hundreds of idle
//   and of slow connections from many addresses: honest probes are
//   answered meanwhile, descriptors come back within 5 of the baseline
//   (idle connections by the server's own 10 s timeout, while the attacker
//   still holds them), memory grows by at most 64 MB, and the server then
//   serves every mode;
// - SIGTERM under load ends the server within 3 s.
// IPv4 and IPv6. Each case prints its figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/attack.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "vantrip/server/protocol.h"

namespace {

using attack::Bytes;
using attack::Endpoint;
using namespace std::chrono_literals;

const std::string kBin = VANTRIP_BIN;
constexpr uint16_t kPort = 5301;  // the namespace is ours alone
constexpr double kMaxRatio = 3.0;
constexpr int kMargin = 5;

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes described_request(int32_t id, int32_t size, int32_t time) {
    Bytes b(kTwoWayPacketBytes);
    encode_two_way({id, size, time}, b.data());
    return b;
}

Bytes padded_request(int32_t id, int32_t size, int32_t time) {
    return encode_two_way_request({id, size, time});
}

std::string version(int family) {
    return family == 6 ? "V6" : "V4";
}

// The UDP result line of a probe that was answered: "... TwoWay=W
// PayloadBytes=100 IpVersion=V Ip=A Port=N TimeMs=T Status=OK" with T a
// measured time (digits only: not -1).
bool answered_line(const std::string &line, bool downlink, const std::string &ip_version) {
    const std::string head = " TwoWay=" + std::string(downlink ? "true" : "false") +
                             " PayloadBytes=100 IpVersion=" + ip_version + " Ip=";
    const std::string tail = " Status=OK";
    const std::size_t time_at = line.rfind(" TimeMs=");
    if (line.find(head) == std::string::npos || time_at == std::string::npos ||
        line.size() < time_at + 8 + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string value = line.substr(time_at + 8, line.size() - tail.size() - time_at - 8);
    return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

void figure(const std::string &name, const std::string &value) {
    std::cout << "figure " << name << ": " << value << std::endl;
    testing::Test::RecordProperty(name, value);
}

// The lab, a vantrip server in it and the real client run there.
class VantripAttack : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (kBin.empty()) GTEST_SKIP() << "vantrip is not built";
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and raw sockets";
        lab_ = std::make_unique<attack::Lab>("vtatk");
        if (!lab_->ready()) GTEST_SKIP() << "no lab: " << lab_->error();
    }
    void TearDown() override {
        if (server_.running()) server_.stop(500ms);
        expect_no_sanitizer_report();
    }
    // A sanitized build reports on standard error; the tests stop servers
    // on the way, so each start checks the one before.
    void expect_no_sanitizer_report() {
        const std::string err = server_.err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }

    int family() const { return GetParam(); }
    std::string server_ip() const { return attack::loopback(family()); }
    Endpoint server() const { return {server_ip(), kPort}; }
    const char *victim() const { return family() == 6 ? attack::kVictim6 : attack::kVictim4; }
    const char *attacker() const { return family() == 6 ? attack::kAttacker6 : attack::kAttacker4; }

    void start_server(bool stun = false) {
        expect_no_sanitizer_report();
        std::vector<std::string> argv{kBin};
        if (stun) argv.push_back("STUN");
        argv.push_back("SERVER");
        argv.push_back(std::to_string(kPort));
        ASSERT_TRUE(server_.start(lab_->in(argv)));
        ASSERT_TRUE(server_.wait_for_output("Vantrip server started....\n", 5000ms))
            << server_.out() << server_.err();
    }

    // Runs the client for count probes; the figures of its log summary and
    // of its UDP result lines.
    struct Outcome {
        int answered = -1;    // "Received = " of the log summary
        int ok_lines = 0;     // UDP lines with Status=OK and a measured time
        std::string details;  // for failure messages
    };
    Outcome client(const std::string &protocol, bool downlink, int count,
                   const std::function<void(const std::atomic<bool> &)> &beside = nullptr) {
        testsupport::TempDir dir;
        const std::string log = dir.file("client.log");
        // Roomy limits: the machine may be loaded; an answer that does not
        // come still shows. A TCP downlink probe always waits its whole
        // limit for the result, so that one is shorter.
        const std::string limit_ms = protocol == "UDP" ? "3000" : "2000";
        std::vector<std::string> argv{kBin,        "CLIENT",
                                      protocol,    version(family()),
                                      server_ip(), std::to_string(kPort),
                                      "100",       std::to_string(count),
                                      limit_ms};
        if (downlink) argv.push_back("downlink");
        argv.push_back(log);
        testsupport::RunOptions opts;
        opts.timeout = std::chrono::milliseconds(10000 + 4000 * count);
        const testsupport::RunResult r = beside ? attack::run_beside(lab_->in(argv), beside, opts)
                                                : testsupport::run(lab_->in(argv), opts);
        Outcome o;
        const std::string summary = testsupport::read_file(log);
        const std::size_t received_at = summary.find("Received = ");
        if (received_at != std::string::npos)
            o.answered = std::atoi(summary.c_str() + received_at + 11);
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            o.ok_lines += answered_line(line, downlink, version(family())) ? 1 : 0;
        o.details = "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") +
                    "\n" + r.out + r.err;
        return o;
    }

    void expect_all_answered(
        const std::string &protocol, bool downlink, int count,
        const std::function<void(const std::atomic<bool> &)> &beside = nullptr) {
        SCOPED_TRACE(protocol + (downlink ? " downlink" : " echo"));
        const Outcome o = client(protocol, downlink, count, beside);
        EXPECT_EQ(o.answered, count) << o.details;
        if (protocol == "UDP") {
            EXPECT_EQ(o.ok_lines, count) << o.details;
        }
    }

    void every_mode_works() {
        expect_all_answered("UDP", false, 1);
        expect_all_answered("UDP", true, 1);
        expect_all_answered("TCP", false, 1);
        expect_all_answered("TCP", true, 1);
    }

    std::unique_ptr<attack::Lab> lab_;
    testsupport::Background server_;
};

// The prefix names the program and the label in every case's name.
INSTANTIATE_TEST_SUITE_P(vantrip_attack, VantripAttack, testing::Values(4, 6),
                         [](const testing::TestParamInfo<int> &i) {
                             return "v" + std::to_string(i.param);
                         });

// ------------------------------------------------------------- reflection

// What the attacker forges from the victim in round i, and the start of the
// line the server then prints on standard error ("" for none), after the
// victim's address.
struct ReflectionCase {
    const char *name;
    bool stun;  // against STUN SERVER
    std::function<std::vector<Bytes>(int i)> datagrams;
    const char *notice;
};

const ReflectionCase kReflectionCases[] = {
    // The described 12-byte request for the largest downlink, then any
    // datagram that would be taken as the returned copy.
    {"described_request", false,
     [](int i) {
         return std::vector<Bytes>{described_request(1000 + i % 100, 4096, 1000), text("z")};
     },
     "refused two-way request from "},
    {"described_request_36", false,
     [](int i) {
         return std::vector<Bytes>{described_request(1000 + i % 100, 36, 60000), text("1")};
     },
     "kept the two-way result from "},
    {"described_request_0", false,
     [](int i) {
         return std::vector<Bytes>{described_request(1000 + i % 100, 0, 1000), Bytes{}};
     },
     "kept the two-way result from "},
    {"padded_request", false,
     [](int i) {
         return std::vector<Bytes>{padded_request(1000 + i % 100, 4096, 1000), text("z")};
     },
     "kept the two-way result from "},
    {"padded_request_and_copy", false,
     [](int i) {
         const int32_t id = 1000 + i % 100;
         return std::vector<Bytes>{padded_request(id, 4096, 1000), text(probe_payload(id, 4096))};
     },
     ""},
    {"echo_probe", false,
     [](int i) { return std::vector<Bytes>{text(probe_payload(100 + i % 100, 1400))}; }, ""},
    {"copies_without_request", false,
     [](int i) { return std::vector<Bytes>{text(probe_payload(1000 + i % 100, 4096))}; }, ""},
    {"discovery_request_udp", true,
     [](int) {
         return std::vector<Bytes>{text("Client_id: client1234;S_VERSION: CV_1_0;Request_id: 1;")};
     },
     ""},
    {"described_request_stun", true,
     [](int i) {
         return std::vector<Bytes>{described_request(1000 + i % 100, 4096, 1000), text("z")};
     },
     ""},
};

TEST_P(VantripAttack, ForgedDatagramsReflectAtMostThreeTimesTheirBytes) {
    constexpr int kRounds = 200;
    attack::Forger forger(*lab_);
    ASSERT_TRUE(forger.ready()) << "raw sockets";
    // The victim is firewalled: what reaches it is counted and dropped, no
    // port-unreachable tells the server to stop.
    attack::Counters counters(*lab_);
    ASSERT_TRUE(counters.ready()) << counters.error();
    ASSERT_TRUE(counters.watch("victim", victim(), "udp", 0, true));
    for (const ReflectionCase &c : kReflectionCases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case: nothing left over from the one before.
        if (server_.running()) server_.stop(500ms);
        start_server(c.stun);
        const auto started = std::chrono::steady_clock::now();
        const attack::Counters::Count got_before = counters.read("victim");
        const uint64_t sent_before = forger.bytes_sent();
        for (int i = 0; i < kRounds; ++i) {
            const Endpoint from{victim(), static_cast<uint16_t>(40000 + i % 50)};
            for (const Bytes &d : c.datagrams(i)) ASSERT_TRUE(forger.udp(from, server(), d));
            if (i % 20 == 19) std::this_thread::sleep_for(10ms);  // no flood: each is served
        }
        std::this_thread::sleep_for(500ms);
        const uint64_t sent = forger.bytes_sent() - sent_before;
        const attack::Counters::Count got_after = counters.read("victim");
        const uint64_t got = got_after.bytes - got_before.bytes;
        const double r = attack::ratio(got, sent);
        figure(std::string("reflection_") + c.name + "_v" + std::to_string(family()),
               std::to_string(got) + " of " + std::to_string(sent) + " bytes, ratio " +
                   std::to_string(r));
        EXPECT_LE(r, kMaxRatio) << got_after.packets - got_before.packets
                                << " packets to the victim";
        if (*c.notice != '\0') {
            EXPECT_NE(server_.err().find(c.notice + std::string(victim()) + " port 400"),
                      std::string::npos)
                << server_.err();
        }
        // Hundreds of refusals, at most 20 lines a second (and a line that
        // counts the rest); a run of less than a second may touch two.
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        const std::string err = server_.err();
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 21 * (seconds + 2)) << err;
        ASSERT_TRUE(server_.running()) << err;
    }
}

// ------------------------------------------------------------- cross-peer

// Forged UDP traffic that used to spoil other peers' exchanges: would-be
// copies and requests from the honest client's own address at random ports
// (the client takes a new port for every probe), requests from the victim
// and from an address the lab has no route to (the server's answer fails
// to go out, which must cost no one else). Each round ends with requests
// that leave exchanges waiting, into which an honest request may fall.
// The requests have the 12-byte form, for packet sizes it serves.
void forge_beside(attack::Forger &forger, const Endpoint &server, const std::string &honest_ip,
                  const std::string &victim, const std::atomic<bool> &stop) {
    const std::string unrouted = attack::is_v6(victim) ? "fd00:dead::7" : "198.19.255.7";
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<int> port(32768, 60999);
    for (int i = 0; !stop; ++i) {
        const int32_t id = 1000 + i % 100;
        auto from = [&](const std::string &ip) {
            return Endpoint{ip, static_cast<uint16_t>(port(rng))};
        };
        forger.udp(from(honest_ip), server, text(probe_payload(1000 + i % 5, 100)));
        forger.udp(from(unrouted), server, described_request(id, 36, 60000));
        forger.udp(from(honest_ip), server, described_request(id, 20, 60000));
        forger.udp(from(victim), server, described_request(id, 36, 60000));
        // About a thousand datagrams a second: enough to meet every honest
        // exchange, not so many that a sanitized server on a loaded machine
        // loses honest datagrams to a full receive queue.
        std::this_thread::sleep_for(5ms);
    }
}

// TCP exchanges that never return their data, a new one every 50 ms.
void hold_exchanges(const attack::Lab &lab, const Endpoint &from, const Endpoint &server,
                    const std::atomic<bool> &stop) {
    std::vector<int> fds;
    uint8_t request[kTwoWayPacketBytes];
    encode_two_way({1009, 10, 60000}, request);
    while (!stop) {
        const int fd = attack::tcp_connect(lab, from, server, 1000ms);
        if (fd >= 0) {
            send(fd, request, sizeof request, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);
    }
    for (const int fd : fds) attack::reset_close(fd);
}

// One datagram on a connected socket within limit_ms; empty when none came.
std::string receive(int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return {};
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A request forged from the port a client then takes (and is already bound
// to, so the forged request's data shows that the server took it) leaves
// that client's own exchange on the port whole.
TEST_P(VantripAttack, ARequestForgedFromAClientsPortSpoilsNotItsExchange) {
    start_server();
    attack::Forger forger(*lab_);
    ASSERT_TRUE(forger.ready()) << "raw sockets";
    const Endpoint client{server_ip(), 47000};
    const int fd = attack::udp_connect(*lab_, client, server());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(forger.udp(client, server(), padded_request(1001, 20, 60000)));
    EXPECT_EQ(receive(fd, 3000), probe_payload(1001, 20));

    const Bytes request = padded_request(1002, 100, 1000);
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string data = receive(fd, 3000);
    EXPECT_EQ(data, probe_payload(1002, 100));
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    TwoWayDownlinkPacket result{0, 0, -2};
    EXPECT_TRUE(decode_rtt_result(receive(fd, 3000), &result));
    EXPECT_EQ(result.id, 1002);
    EXPECT_GE(result.time, 0);
    close(fd);
}

TEST_P(VantripAttack, HonestDownlinkProbesBesideAnAttackerAllSucceed) {
    start_server();
    attack::Forger forger(*lab_);
    ASSERT_TRUE(forger.ready()) << "raw sockets";
    // One forged request, then an honest probe: it gets its own exchange,
    // and the server prints no line for the forged one.
    ASSERT_TRUE(forger.udp({victim(), 40000}, server(), described_request(1000, 20, 60000)));
    expect_all_answered("UDP", true, 1);
    EXPECT_EQ(server_.out().find("TimeMs=-1"), std::string::npos) << server_.out();

    const Endpoint to = server();
    const std::string honest_ip = server_ip();  // the client's source address
    const std::string v = victim();
    expect_all_answered("UDP", true, 4, [&](const std::atomic<bool> &stop) {
        forge_beside(forger, to, honest_ip, v, stop);
    });
    figure("cross_peer_udp_forged_v" + std::to_string(family()),
           std::to_string(forger.packets_sent()) + " datagrams forged beside 4 probes");

    const Endpoint from{attacker(), 0};
    attack::Lab &lab = *lab_;
    expect_all_answered("TCP", true, 2, [&](const std::atomic<bool> &stop) {
        hold_exchanges(lab, from, to, stop);
    });
    ASSERT_TRUE(server_.running()) << server_.err();
}

// ------------------------------------------------------------- floods

TEST_P(VantripAttack, FloodsCostNoOneAndLeaveNothingBehind) {
    start_server();
    every_mode_works();  // warm-up: the figures below include what a test costs
    const attack::Usage base = attack::usage(server_.pid());
    figure("baseline_v" + std::to_string(family()), attack::describe(base));
    const bool v6 = family() == 6;

    // Many sources: a local range of the lab for forged datagrams, and 16
    // addresses to open TCP connections from.
    const std::string ip = testsupport::system_tool("ip");
    ASSERT_EQ(testsupport::run(lab_->in({ip, v6 ? "-6" : "-4", "route", "add", "local",
                                         v6 ? "fd00:8000::/33" : "198.18.128.0/17", "dev", "lo"}))
                  .exit_code,
              0);
    std::vector<std::string> sources;
    for (int i = 1; i <= 16; ++i) {
        sources.push_back(v6 ? "fd00:1::" + std::to_string(i) : "198.18.1." + std::to_string(i));
        ASSERT_TRUE(lab_->add_address(sources.back() + (v6 ? "/128" : "/32")));
    }

    {  // forged requests from 30000 sources, each waiting for a copy that never comes
        SCOPED_TRACE("udp_forged_requests");
        attack::Forger forger(*lab_);
        ASSERT_TRUE(forger.ready());
        std::mt19937 rng(7);
        for (int i = 0; i < 30000; ++i) {
            const unsigned n = rng();
            char addr[64];
            if (v6)
                snprintf(addr, sizeof addr, "fd00:8000::%x:%x", (n >> 16) & 0x7fff, n & 0xffff);
            else
                snprintf(addr, sizeof addr, "198.18.%u.%u", 128 + ((n >> 8) & 0x7f), n & 0xff);
            forger.udp({addr, static_cast<uint16_t>(1024 + (n >> 20))}, server(),
                       padded_request(1000 + i % 100, 36, 60000));
            if (i % 500 == 499) std::this_thread::sleep_for(5ms);
        }
        expect_all_answered("UDP", true, 2);
        const attack::Usage now = attack::await_back(server_.pid(), base, kMargin, 5000ms);
        figure("flood_udp_requests_v" + std::to_string(family()), attack::describe(now));
        EXPECT_TRUE(attack::back_within(base, now, kMargin)) << attack::describe(now);
        EXPECT_LE(attack::growth_kb(base, now), attack::growth_allowed_kb(base));
    }
    {  // 640 idle connections from 16 addresses, held by the attacker
        SCOPED_TRACE("tcp_idle_connections");
        std::vector<std::unique_ptr<attack::Trickle>> idle;
        for (const std::string &from : sources)
            idle.push_back(std::make_unique<attack::Trickle>(*lab_, Endpoint{from, 0}, server(), 40,
                                                             Bytes{}, 0ms));
        const auto until = std::chrono::steady_clock::now() + 15s;
        auto opened = [&] {
            int n = 0;
            for (auto &t : idle) n += t->opened();
            return n;
        };
        while (opened() < 640 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        const attack::Usage held = attack::usage(server_.pid());
        figure("flood_tcp_idle_held_v" + std::to_string(family()),
               std::to_string(opened()) + " connections open, server " + attack::describe(held));
        EXPECT_EQ(opened(), 640);
        expect_all_answered("TCP", false, 2);
        // The server's idle timeout, not the attacker, ends them.
        const attack::Usage now = attack::await_back(server_.pid(), base, kMargin, 15000ms);
        figure("flood_tcp_idle_after_timeout_v" + std::to_string(family()), attack::describe(now));
        EXPECT_TRUE(attack::back_within(base, now, kMargin)) << attack::describe(now);
        EXPECT_LE(attack::growth_kb(base, now), attack::growth_allowed_kb(base));
    }
    {  // 400 connections from 16 addresses that send one byte a second
        SCOPED_TRACE("tcp_slow_connections");
        std::vector<std::unique_ptr<attack::Trickle>> slow;
        for (const std::string &from : sources)
            slow.push_back(std::make_unique<attack::Trickle>(*lab_, Endpoint{from, 0}, server(), 25,
                                                             text(probe_payload(1, 60)), 1000ms));
        std::this_thread::sleep_for(1500ms);
        expect_all_answered("TCP", false, 2);
        expect_all_answered("TCP", true, 1);
        const attack::Usage held = attack::usage(server_.pid());
        figure("flood_tcp_slow_held_v" + std::to_string(family()), attack::describe(held));
        slow.clear();  // the attacker resets them
        const attack::Usage now = attack::await_back(server_.pid(), base, kMargin, 5000ms);
        figure("flood_tcp_slow_after_v" + std::to_string(family()), attack::describe(now));
        EXPECT_TRUE(attack::back_within(base, now, kMargin)) << attack::describe(now);
        EXPECT_LE(attack::growth_kb(base, now), attack::growth_allowed_kb(base));
    }
    ASSERT_TRUE(server_.running()) << server_.err();
    every_mode_works();
}

// ------------------------------------------------------------- SIGTERM

TEST_P(VantripAttack, SigtermUnderLoadEndsTheServerPromptly) {
    start_server();
    attack::Forger forger(*lab_);
    ASSERT_TRUE(forger.ready());
    attack::Trickle idle(*lab_, Endpoint{attacker(), 0}, server(), 100, Bytes{}, 0ms);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int i = 0; !stop; ++i) {
            forger.udp({victim(), static_cast<uint16_t>(20000 + i % 1000)}, server(),
                       padded_request(1000 + i % 100, 4096, 60000));
            if (i % 50 == 49) std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(1000ms);
    const long ms = attack::terminate_ms(server_, 3000ms);
    stop = true;
    flood.join();
    figure("sigterm_under_load_ms_v" + std::to_string(family()), std::to_string(ms));
    EXPECT_GE(ms, 0) << "still running 3 s after SIGTERM";
}

}  // namespace
