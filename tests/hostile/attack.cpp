/*
 * Builds the pieces a hostile-traffic test uses inside a network namespace. Lab makes a host named
 * "atk" with the three IPv4 and three IPv6 addresses of its constants on loopback, and every
 * socket below is created inside that namespace through Lab::socket. Forger writes whole IPv4 or
 * IPv6 UDP packets with any source address through raw sockets, Counters installs nft rules that
 * count, and optionally drop, what reaches an address, and TcpSink, Trickle and the connect
 * helpers supply peers. run_beside runs an honest command while a second thread runs alongside it
 * until told to stop, and the usage functions read /proc to check that a process's threads,
 * descriptors and memory return near a baseline afterwards.
 */
#include "tests/hostile/attack.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace attack {
namespace {

using Clock = std::chrono::steady_clock;

// Writes v big-endian (network order) at byte offset at; the caller must have sized b to hold at +
// 1.
void put16(Bytes *b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

// Adds the bytes as big-endian 16-bit words to sum, the Internet checksum's one's-complement
// accumulation before folding; an odd last byte counts as a high half, so {0x12, 0x34, 0x56} adds
// 0x1234 + 0x5600.
uint32_t sum16(const uint8_t *p, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

// Carries the high half back in until the sum fits 16 bits, then inverts it; 0x1fffe folds to
// 0xffff and returns 0.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Address text into a socket address; false when it is neither form.
bool to_sockaddr(const Endpoint &e, sockaddr_storage *out, socklen_t *len) {
    *out = sockaddr_storage{};
    // Any colon selects IPv6; port and length are set before parsing, so len is filled in even
    // when the address text fails to parse.
    if (is_v6(e.addr)) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(e.port);
        *len = sizeof(sockaddr_in6);
        return inet_pton(AF_INET6, e.addr.c_str(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    *len = sizeof(sockaddr_in);
    return inet_pton(AF_INET, e.addr.c_str(), &a->sin_addr) == 1;
}

// Entries starting with a dot, including . and .., are skipped; -1 when the directory cannot be
// opened, which usage turns into a process that is not alive.
int count_dir(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// True only when poll reports the one descriptor within limit; a timeout (0) or a poll error (-1)
// gives false.
bool wait_fd(int fd, short events, milliseconds limit) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

bool is_v6(const std::string &addr) {
    return addr.find(':') != std::string::npos;
}

// Family 6 gives the IPv6 loopback; any other value gives IPv4's.
const char *loopback(int family) {
    return family == 6 ? "::1" : "127.0.0.1";
}

// --- Lab ---

Lab::Lab(const std::string &tag) : net_(tag) {
    // Stops early when the namespace is not ready, leaving name_ empty.
    if (!net_.ready()) return;
    if (testsupport::system_tool("nft").empty()) {
        error_ = "nftables (nft) is not installed";
        return;
    }
    // Every address goes onto the host named "atk"; an empty name means it could not be made.
    name_ = net_.add_host("atk");
    if (name_.empty()) return;
    bool ok = true;
    // ok comes after the call so that each address is still tried after an earlier one fails.
    for (const char *a : {kVictim4, kAttacker4, kHonest4})
        ok = add_address(std::string(a) + "/32") && ok;
    for (const char *a : {kVictim6, kAttacker6, kHonest6})
        ok = add_address(std::string(a) + "/128") && ok;
    if (!ok) error_ = "could not add the lab's addresses: " + net_.error();
}

std::vector<std::string> Lab::in(const std::vector<std::string> &argv) const {
    std::vector<std::string> full = prefix();
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Runs ip addr add on lo inside the atk host; IPv6 gets -6 and nodad, so the address is usable at
// once instead of after duplicate address detection.
bool Lab::add_address(const std::string &cidr) {
    std::vector<std::string> argv{testsupport::system_tool("ip")};
    if (cidr.find(':') != std::string::npos) argv.push_back("-6");
    for (const char *a : {"addr", "add"}) argv.push_back(a);
    argv.push_back(cidr);
    for (const char *a : {"dev", "lo"}) argv.push_back(a);
    if (cidr.find(':') != std::string::npos) argv.push_back("nodad");
    return net_.exec("atk", argv);
}

// A local route makes every address in the range count as local on lo, so any of them can be bound
// without adding each one.
bool Lab::add_local_range(const std::string &cidr) {
    std::vector<std::string> argv{testsupport::system_tool("ip")};
    if (is_v6(cidr)) argv.push_back("-6");
    for (const char *a : {"route", "add", "local"}) argv.push_back(a);
    argv.push_back(cidr);
    for (const char *a : {"dev", "lo"}) argv.push_back(a);
    return net_.exec("atk", argv);
}

int Lab::socket(int domain, int type, int protocol) const {
    // setns moves only the calling thread: a short-lived thread enters the
    // namespace, makes the socket and ends; the socket stays in it.
    int fd = -1;
    int err = 0;
    const std::string path = "/var/run/netns/" + name_;
    // The lambda captures fd and err by reference; the join before returning keeps them alive for
    // it.
    std::thread([&] {
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            err = errno;
            if (ns >= 0) close(ns);
            return;
        }
        close(ns);
        // SOCK_CLOEXEC is added to whatever type flags the caller passed.
        fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) err = errno;
    }).join();
    // errno is per thread, so the failure seen in the helper thread is copied back to the caller's
    // errno.
    if (fd < 0) errno = err;
    return fd;
}

// --- Forger ---

Bytes forged_packet(const Endpoint &from, const Endpoint &to, const Bytes &payload) {
    // Both addresses are parsed with the destination's family, so from must be of the same family
    // as to.
    const bool v6 = is_v6(to.addr);
    const size_t ip_len = v6 ? 40 : 20;
    const size_t udp_len = 8 + payload.size();
    Bytes p(ip_len + udp_len, 0);
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    const size_t alen = v6 ? 16 : 4;
    inet_pton(v6 ? AF_INET6 : AF_INET, from.addr.c_str(), src);
    inet_pton(v6 ? AF_INET6 : AF_INET, to.addr.c_str(), dst);
    // IPv6 header: version 6 in the top nibble, payload length equal to the UDP length, next
    // header UDP, hop limit 64, source at 8 and destination at 24.
    if (v6) {
        p[0] = 0x60;
        put16(&p, 4, static_cast<uint16_t>(udp_len));
        p[6] = IPPROTO_UDP;
        p[7] = 64;
        memcpy(&p[8], src, 16);
        memcpy(&p[24], dst, 16);
    } else {
        // IPv4 header: version 4 with a five-word (20-byte) header, total length, DF flag, TTL 64
        // and protocol UDP; the header checksum is taken last over 20 bytes while its own field is
        // still zero.
        p[0] = 0x45;
        put16(&p, 2, static_cast<uint16_t>(p.size()));
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        p[9] = IPPROTO_UDP;
        memcpy(&p[12], src, 4);
        memcpy(&p[16], dst, 4);
        put16(&p, 10, fold(sum16(p.data(), 20, 0)));
    }
    // UDP header: source port, destination port and length, which is 8 plus the payload, e.g. 12
    // for a 4-byte payload.
    put16(&p, ip_len, from.port);
    put16(&p, ip_len + 2, to.port);
    put16(&p, ip_len + 4, static_cast<uint16_t>(udp_len));
    if (!payload.empty()) memcpy(&p[ip_len + 8], payload.data(), payload.size());
    // The UDP checksum covers a pseudo-header (both addresses, protocol and UDP length) and then
    // the UDP header and payload, summed while the checksum field is still zero.
    uint32_t sum = sum16(src, alen, 0);
    sum = sum16(dst, alen, sum);
    sum += IPPROTO_UDP + static_cast<uint32_t>(udp_len);
    sum = sum16(&p[ip_len], udp_len, sum);
    uint16_t check = fold(sum);
    // A computed zero is sent as 0xffff, because zero in a UDP header means no checksum.
    if (check == 0) check = 0xffff;
    put16(&p, ip_len + 6, check);
    return p;
}

// IPPROTO_RAW sockets send the caller-built IP header as given; either descriptor is -1 when
// creation fails, and udp's sendto on it then returns false.
Forger::Forger(const Lab &lab) {
    fd4_ = lab.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    fd6_ = lab.socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
}

Forger::~Forger() {
    if (fd4_ >= 0) close(fd4_);
    if (fd6_ >= 0) close(fd6_);
}

bool Forger::udp(const Endpoint &from, const Endpoint &to, const Bytes &payload) {
    const Bytes packet = forged_packet(from, to, payload);
    sockaddr_storage dst;
    socklen_t len;
    // Port 0, because a raw socket's address carries only the host; the real ports are inside the
    // packet.
    if (!to_sockaddr(Endpoint{to.addr, 0}, &dst, &len)) return false;
    const int fd = is_v6(to.addr) ? fd6_ : fd4_;
    const ssize_t n =
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&dst), len);
    // The totals grow only for packets sent in full.
    if (n != static_cast<ssize_t>(packet.size())) return false;
    bytes_sent_ += packet.size();
    ++packets_sent_;
    return true;
}

// --- Counters ---

Counters::Counters(const Lab &lab) : lab_(lab) {
    if (!lab.ready()) {
        error_ = lab.error();
        return;
    }
    // Table "attack" in the inet family with an input-hook chain "in"; priority -10 runs it ahead
    // of chains at priority 0, and policy accept lets traffic no rule drops pass on.
    ready_ =
        nft({"add", "table", "inet", "attack"}) && nft({"add", "chain", "inet", "attack", "in",
                                                        "{ type filter hook input priority -10 ; "
                                                        "policy accept ; }"});
    if (!ready_ && error_.empty()) error_ = "could not make the nft table";
}

// Runs nft inside the lab's namespace through Lab::in with a 10 s limit; out receives standard
// output even when the command fails.
bool Counters::nft(const std::vector<std::string> &args, std::string *out) const {
    std::vector<std::string> argv{testsupport::system_tool("nft")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions opts;
    opts.timeout = milliseconds(10000);
    const testsupport::RunResult r = testsupport::run(lab_.in(argv), opts);
    if (out) *out = r.out;
    return r.exit_code == 0;
}

// Makes a named counter, then a rule on the destination address, e.g. port 5001 with proto "udp"
// and drop gives "... ip daddr ADDR udp dport 5001 counter name NAME drop".
bool Counters::watch(const std::string &name, const std::string &addr, const std::string &proto,
                     uint16_t port, bool drop) {
    if (!ready_) return false;
    if (!nft({"add", "counter", "inet", "attack", name})) return false;
    std::vector<std::string> rule{
        "add", "rule", "inet", "attack", "in", is_v6(addr) ? "ip6" : "ip", "daddr", addr};
    if (!proto.empty()) {
        // With a port the protocol word leads the match (udp dport N); with port 0, meta l4proto
        // matches the protocol alone.
        rule.push_back(port ? proto : "meta");
        if (port) {
            rule.push_back("dport");
            rule.push_back(std::to_string(port));
        } else {
            rule.push_back("l4proto");
            rule.push_back(proto);
        }
    }
    rule.push_back("counter");
    rule.push_back("name");
    rule.push_back(name);
    if (drop) rule.push_back("drop");
    return nft(rule);
}

// Parses "packets N bytes M" from nft's listing; any failure leaves both at the Count defaults.
Counters::Count Counters::read(const std::string &name) const {
    Count c;
    std::string out;
    if (!nft({"list", "counter", "inet", "attack", name}, &out)) return c;
    const size_t at = out.find("packets ");
    if (at == std::string::npos) return c;
    unsigned long long packets = 0, bytes = 0;
    if (sscanf(out.c_str() + at, "packets %llu bytes %llu", &packets, &bytes) == 2) {
        c.packets = packets;
        c.bytes = bytes;
    }
    return c;
}

// Share of sent traffic that reached the target, zero when nothing was sent rather than dividing
// by zero; 30 of 120 gives 0.25.
double ratio(uint64_t to_victim, uint64_t sent) {
    return sent == 0 ? 0.0 : static_cast<double>(to_victim) / static_cast<double>(sent);
}

// --- Sockets ---

int tcp_connect(const Lab &lab, const Endpoint &from, const Endpoint &to, milliseconds limit) {
    sockaddr_storage src, dst;
    socklen_t src_len, dst_len;
    // Binding to from makes the connection leave from a chosen lab address.
    if (!to_sockaddr(from, &src, &src_len) || !to_sockaddr(to, &dst, &dst_len)) return -1;
    // Non-blocking so the connect wait is bounded by limit; blocking mode is restored once
    // connected.
    const int fd = lab.socket(dst.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), dst_len) != 0) {
        int err = 0;
        socklen_t elen = sizeof(err);
        // EINPROGRESS is the normal non-blocking start; success then needs writability within
        // limit and a zero SO_ERROR, otherwise the socket is closed and -1 returned.
        if (errno != EINPROGRESS || !wait_fd(fd, POLLOUT, limit) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A connected datagram socket: send needs no address, and the kernel delivers only datagrams from
// that peer.
int udp_connect(const Lab &lab, const Endpoint &from, const Endpoint &to) {
    sockaddr_storage src, dst;
    socklen_t src_len, dst_len;
    if (!to_sockaddr(from, &src, &src_len) || !to_sockaddr(to, &dst, &dst_len)) return -1;
    const int fd = lab.socket(dst.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), dst_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Linger on with a zero timeout makes close send a reset and discard unsent data instead of
// closing normally.
void reset_close(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// --- TcpSink ---

TcpSink::TcpSink(const Lab &lab, const Endpoint &at) {
    sockaddr_storage a;
    socklen_t len;
    // On a failed parse, socket, bind or listen no thread is started, so the destructor has
    // nothing to join.
    if (!to_sockaddr(at, &a, &len)) return;
    fd_ = lab.socket(a.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 64) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // Reading the bound name back gives the real port when at.port is 0.
    len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(a).sin_port);
    // The thread starts last, after fd_ and port_ are set, since loop reads fd_.
    thread_ = std::thread([this] { loop(); });
}

TcpSink::~TcpSink() {
    // loop polls with a 50 ms timeout, so it sees stop_ within about that time.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void TcpSink::loop() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<char> buf(1 << 16);
    while (!stop_) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        // Walks backward so erasing entry i does not shift entries still to visit; entry 0 is the
        // listener.
        for (size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (i == 0) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    ++connections_;
                }
                continue;
            }
            // Data is counted and discarded; end of stream or any error other than EAGAIN or EINTR
            // closes and drops that client.
            const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                bytes_ += static_cast<uint64_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
    // Starts at 1 because entry 0 is the listener, which the destructor closes.
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
}

// --- Trickle ---

Trickle::Trickle(const Lab &lab, const Endpoint &from, const Endpoint &to, int count, Bytes bytes,
                 milliseconds interval)
    : bytes_(std::move(bytes)), interval_(interval) {
    // lab is captured by reference, so the Lab must outlive the Trickle.
    thread_ = std::thread([this, &lab, from, to, count] { loop(&lab, from, to, count); });
}

Trickle::~Trickle() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Opens up to count connections within 20 s, then every 20 ms checks whether interval has passed
// and sends the next single byte of bytes_ on each connection; 10 bytes at 1 s take about 10 s, a
// zero interval sends nothing, and all connections end with a reset once stop_ is set.
void Trickle::loop(const Lab *lab, Endpoint from, Endpoint to, int count) {
    std::vector<int> fds;
    const auto open_until = Clock::now() + milliseconds(20000);
    for (int i = 0; i < count && !stop_ && Clock::now() < open_until; ++i) {
        const int fd = tcp_connect(*lab, from, to, milliseconds(1000));
        // Failed connects are skipped, not retried, so opened_ can end below count.
        if (fd < 0) continue;
        fds.push_back(fd);
        ++opened_;
    }
    size_t sent = 0;
    auto next = Clock::now();
    while (!stop_) {
        std::this_thread::sleep_for(milliseconds(20));
        if (interval_.count() == 0 || sent >= bytes_.size() || Clock::now() < next) continue;
        for (const int fd : fds) send(fd, &bytes_[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sent;
        next = Clock::now() + interval_;
    }
    for (const int fd : fds) reset_close(fd);
}

// --- Honest test beside the attacker ---

testsupport::RunResult run_beside(const std::vector<std::string> &argv,
                                  const std::function<void(const std::atomic<bool> &stop)> &attack,
                                  const testsupport::RunOptions &opts) {
    // The callable gets stop by reference and must return once it is set, because run_beside joins
    // it right after the honest command ends.
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    testsupport::RunResult r = testsupport::run(argv, opts);
    stop = true;
    attacker.join();
    return r;
}

// True when beside reaches fraction of alone; alone 100, beside 70 and fraction 0.8 fail with
// "kept 70 of 100 (0.7), needs 0.8".
bool keeps(double alone, double beside, double fraction, std::string *why) {
    if (beside >= fraction * alone) return true;
    if (why) {
        std::ostringstream s;
        s << "kept " << beside << " of " << alone << " (" << (alone > 0 ? beside / alone : 0)
          << "), needs " << fraction;
        *why = s.str();
    }
    return false;
}

// --- Resources ---

Usage usage(pid_t pid) {
    Usage u;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    if (!status) return u;
    std::string line;
    while (std::getline(status, line)) {
        // A zombie has exited but keeps its /proc entry, so it returns early just like a missing
        // process.
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return u;
        // stol skips the spaces after "VmRSS:" and stops at the " kB" unit.
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
    }
    u.threads = count_dir(base + "/task");
    u.fds = count_dir(base + "/fd");
    // alive rests only on a readable task directory with at least one entry.
    u.alive = u.threads > 0;
    std::ifstream maps(base + "/maps");
    // Loaded ASan or TSan libraries in the map mark a sanitized process, which growth_allowed_kb
    // grants more memory.
    while (std::getline(maps, line)) {
        if (line.find("libasan") != std::string::npos ||
            line.find("libtsan") != std::string::npos) {
            u.sanitized = true;
            break;
        }
    }
    return u;
}

std::string describe(const Usage &u) {
    if (!u.alive) return "not running";
    std::ostringstream s;
    s << "threads " << u.threads << ", descriptors " << u.fds << ", resident " << u.rss_kb << " kB";
    return s.str();
}

// margin allows that many extra threads and descriptors over base; a dead process never counts as
// back.
bool back_within(const Usage &base, const Usage &now, int margin) {
    return now.alive && now.threads <= base.threads + margin && now.fds <= base.fds + margin;
}

// Re-reads every 100 ms until back within margin, dead, or past limit, and returns the last
// reading in every case, so the caller must check it.
Usage await_back(pid_t pid, const Usage &base, int margin, milliseconds limit) {
    const auto end = Clock::now() + limit;
    Usage u = usage(pid);
    while (u.alive && !back_within(base, u, margin) && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(100));
        u = usage(pid);
    }
    return u;
}

long growth_kb(const Usage &base, const Usage &now) {
    return now.rss_kb - base.rss_kb;
}

// 64 MiB normally, 320 MiB for a sanitized process.
long growth_allowed_kb(const Usage &base) {
    return base.sanitized ? (64 + 256) * 1024 : 64 * 1024;
}

// 0 when the process had already ended, otherwise milliseconds from SIGTERM to exit; -1 when it
// did not end within limit, after proc.stop is called with 100 ms.
long terminate_ms(testsupport::Background &proc, milliseconds limit) {
    if (!proc.running()) return 0;
    const auto start = Clock::now();
    kill(proc.pid(), SIGTERM);
    const bool ended = proc.wait(limit);
    const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    if (!ended) {
        proc.stop(milliseconds(100));
        return -1;
    }
    return ms;
}

}  // namespace attack
