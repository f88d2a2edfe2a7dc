// Attacks on a server, as a stranger on its network would make them.
//
// Everything happens inside a network namespace the test makes (Lab): the
// server runs there, "victims" are extra addresses on that namespace's
// loopback (198.18.0.0/15, fd00::/8), attackers forge datagrams from any of
// them over raw sockets, and nft counters in the namespace measure what the
// server sends towards a victim. Nothing leaves the namespace; its removal
// takes every address, rule and socket with it.
//
// Criteria helpers: the reflection ratio (bytes to a victim over bytes sent),
// the share an honest test keeps beside an attacker, threads, descriptors and
// memory of a server process back near a baseline, the time a server takes
// to end on SIGTERM.
//
// Every wait is bounded. Needs root, iproute2 and nftables; Lab::ready() is
// false otherwise (the caller skips with Lab::error()).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace attack {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Addresses put on the lab's loopback: victims that never asked for
// anything, and addresses attackers or honest peers speak from.
inline const char *const kVictim4 = "198.18.0.20";
inline const char *const kVictim6 = "fd00::20";
inline const char *const kAttacker4 = "198.18.0.30";
inline const char *const kAttacker6 = "fd00::30";
inline const char *const kHonest4 = "198.18.0.40";
inline const char *const kHonest6 = "fd00::40";

// Numeric address (IPv4 or IPv6 text) and port.
struct Endpoint {
    std::string addr;
    uint16_t port = 0;
};
bool is_v6(const std::string &addr);
// The server's own loopback address of a family (4 or 6).
const char *loopback(int family);

// A namespace of the test's own with the addresses above on its loopback.
class Lab {
  public:
    explicit Lab(const std::string &tag);
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    bool ready() const { return net_.ready() && !name_.empty() && error_.empty(); }
    const std::string &error() const { return error_.empty() ? net_.error() : error_; }
    const std::string &name() const { return name_; }
    // argv prefix that runs a program inside the namespace.
    std::vector<std::string> prefix() const { return net_.prefix("atk"); }
    // Prefix + argv.
    std::vector<std::string> in(const std::vector<std::string> &argv) const;
    // Adds an address (CIDR) to the namespace's loopback.
    bool add_address(const std::string &cidr);
    // Makes every address of a range (CIDR) local to the namespace, so that
    // datagrams forged from any of them are taken (the kernel drops those
    // from a source that is not local when they arrive on loopback).
    bool add_local_range(const std::string &cidr);
    // A socket made inside the namespace (it stays there whatever thread
    // uses it); -1 with errno on failure.
    int socket(int domain, int type, int protocol) const;

  private:
    testsupport::NetLab net_;
    std::string name_;
    std::string error_;
};

// Datagrams with any source address, sent over raw sockets inside the lab.
class Forger {
  public:
    explicit Forger(const Lab &lab);
    ~Forger();
    Forger(const Forger &) = delete;
    Forger &operator=(const Forger &) = delete;
    bool ready() const { return fd4_ >= 0 && fd6_ >= 0; }
    // One UDP datagram from `from` to `to` carrying payload; false when the
    // kernel refused it. The IP packet's length is added to bytes_sent().
    bool udp(const Endpoint &from, const Endpoint &to, const Bytes &payload);
    uint64_t bytes_sent() const { return bytes_sent_; }
    uint64_t packets_sent() const { return packets_sent_; }

  private:
    int fd4_ = -1;
    int fd6_ = -1;
    uint64_t bytes_sent_ = 0;
    uint64_t packets_sent_ = 0;
};

// Builds the IP packet a Forger sends (exposed for its unit test): IPv4 or
// IPv6 header, UDP header with a correct checksum, payload.
Bytes forged_packet(const Endpoint &from, const Endpoint &to, const Bytes &payload);

// nft counters in the lab (one table, removed with the namespace).
class Counters {
  public:
    explicit Counters(const Lab &lab);
    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    // Counts packets arriving for addr (protocol "udp" or "tcp", port 0 for
    // any port); with drop they are dropped silently after counting (a
    // firewalled victim: no port-unreachable goes back to the server).
    bool watch(const std::string &name, const std::string &addr, const std::string &proto,
               uint16_t port, bool drop);
    struct Count {
        uint64_t packets = 0;
        uint64_t bytes = 0;
    };
    Count read(const std::string &name) const;

  private:
    bool nft(const std::vector<std::string> &args, std::string *out = nullptr) const;
    const Lab &lab_;
    bool ready_ = false;
    std::string error_;
};

// Reflection ratio: bytes that reached the victim over bytes the attacker sent.
double ratio(uint64_t to_victim, uint64_t sent);

// --- Sockets inside the lab ---

// A TCP connection from `from` (port 0: any) to `to` within limit; -1 when none.
int tcp_connect(const Lab &lab, const Endpoint &from, const Endpoint &to, milliseconds limit);
// A UDP socket bound to `from` and connected to `to`; -1 on failure.
int udp_connect(const Lab &lab, const Endpoint &from, const Endpoint &to);
// Closes with SO_LINGER 0 (the peer sees a reset).
void reset_close(int fd);

// A TCP listener at an endpoint of the lab that accepts every connection and
// counts the bytes it reads, until destroyed: a victim that does receive.
class TcpSink {
  public:
    TcpSink(const Lab &lab, const Endpoint &at);
    ~TcpSink();
    TcpSink(const TcpSink &) = delete;
    TcpSink &operator=(const TcpSink &) = delete;
    bool ready() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    uint64_t bytes() const { return bytes_.load(); }
    int connections() const { return connections_.load(); }

  private:
    void loop();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// count TCP connections from `from` to `to` that each send `bytes` one byte
// per interval (interval 0: nothing, idle) until destroyed; the connections
// are opened by a thread of its own, as fast as the server takes them.
class Trickle {
  public:
    Trickle(const Lab &lab, const Endpoint &from, const Endpoint &to, int count, Bytes bytes,
            milliseconds interval);
    ~Trickle();
    Trickle(const Trickle &) = delete;
    Trickle &operator=(const Trickle &) = delete;
    int opened() const { return opened_.load(); }

  private:
    void loop(const Lab *lab, Endpoint from, Endpoint to, int count);
    Bytes bytes_;
    milliseconds interval_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// --- The honest test beside the attacker ---

// Runs argv (an honest client, bounded by opts.timeout) while attack runs on
// a thread of its own; attack must return soon after its stop flag is set,
// which happens when the client has ended.
testsupport::RunResult run_beside(const std::vector<std::string> &argv,
                                  const std::function<void(const std::atomic<bool> &stop)> &attack,
                                  const testsupport::RunOptions &opts = {});

// True when beside >= fraction * alone; otherwise why says so with the figures.
bool keeps(double alone, double beside, double fraction, std::string *why);

// --- The server's resources ---

struct Usage {
    bool alive = false;
    bool sanitized = false;  // a sanitizer runtime is mapped
    int threads = -1;
    int fds = -1;
    long rss_kb = -1;
};
Usage usage(pid_t pid);
std::string describe(const Usage &u);
// True when threads and descriptors are within margin of base.
bool back_within(const Usage &base, const Usage &now, int margin);
// Polls until back_within holds (or the process died, or limit passed);
// returns the last figures.
Usage await_back(pid_t pid, const Usage &base, int margin, milliseconds limit);
// Resident memory grown since base, in kB (negative when it shrank).
long growth_kb(const Usage &base, const Usage &now);
// The growth an attack may cause: 64 MB. A sanitized server keeps freed
// memory in its quarantine (256 MB by default) instead of returning it, so
// it is allowed that much more.
long growth_allowed_kb(const Usage &base);

// SIGTERM to the process; milliseconds until it ended, or -1 when it was
// still running after limit (it is then killed).
long terminate_ms(testsupport::Background &proc, milliseconds limit);

}  // namespace attack
