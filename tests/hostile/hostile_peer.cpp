/*
 * Drives hostile peers at a server on loopback and judges the server by its /proc figures and its
 * output. The barrages build inputs from the honest Shapes with random_payloads, truncations,
 * word_mutations and bit_flips, send each one through tcp_session, tcp_flood or udp_then_final,
 * add the counts to a Tally and call the PhaseDone callback after each phase. WatchedServer starts
 * the process with a small ASan quarantine and waits for its ready text. It then compares
 * figures() samples against a baseline that take_baseline must record before settle or
 * expect_sound can apply the margins. honest_run runs the real client and looks for the final line
 * only in the server output that appeared after the run began.
 */
#include "tests/hostile/hostile_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so the result can go straight to poll as a timeout: a deadline already passed gives
// 0 (return at once), never a negative value, which would make poll block indefinitely.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Read-modify-write of the status flags, so any other flags are kept; fcntl errors are ignored.
void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Starts a non-blocking connect; the socket, or -1.
int start_connect(const Target &t) {
    // Family 6 selects IPv6; any other value means IPv4, the same choice loopback() makes for the
    // address.
    const int fd = socket(t.family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    set_nonblocking(fd, true);
    sockaddr_storage a;
    const socklen_t len = loopback(t, &a);
    // On a non-blocking socket EINPROGRESS is the normal answer, though loopback may connect at
    // once (0); either way the caller must learn the outcome through POLLOUT and SO_ERROR.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 || errno == EINPROGRESS) return fd;
    close(fd);
    return -1;
}

// Once poll reports the socket writable, SO_ERROR holds the result of the non-blocking connect; a
// refused connect also wakes poll, so only error 0 means established.
bool connect_done(int fd) {
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Reads and drops whatever arrives within wait; stops at end of stream.
void drain_fd(int fd, milliseconds wait) {
    // Each poll is given only the time left, so the whole drain stays within wait; MSG_DONTWAIT
    // keeps a spurious wake-up from blocking in recv.
    const auto deadline = Clock::now() + wait;
    char buf[65536];
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) != 1) return;
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // 0 is end of stream; errors other than EAGAIN/EINTR (for example a reset) also end the
        // drain.
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

// Keeps the last 4000 characters, where the latest output ends up, so failure messages stay short.
std::string tail(const std::string &text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Skipping names that start with '.' drops "." and ".."; -1 when the directory cannot be opened,
// for example once the process is gone.
int count_dir(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

socklen_t loopback(const Target &t, sockaddr_storage *out) {
    // Zeroed first so the fields not set below (flow info, scope id, padding) are 0; the returned
    // length is that of the family's own struct, as connect needs.
    std::memset(out, 0, sizeof *out);
    if (t.family == 6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(t.port);
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(t.port);
    return sizeof *a;
}

const char *loopback_text(int family) {
    return family == 6 ? "::1" : "127.0.0.1";
}

int tcp_connect(const Target &t, milliseconds limit) {
    const int fd = start_connect(t);
    if (fd < 0) return -1;
    pollfd p{fd, POLLOUT, 0};
    // A poll timeout (0), a poll error or a nonzero SO_ERROR all close the socket; the socket is
    // made blocking again before callers get it.
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1 || !connect_done(fd)) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd, false);
    return fd;
}

void reset_close(int fd) {
    // l_onoff 1 with l_linger 0: close discards any unsent data and sends RST instead of FIN.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

bool tcp_session(const Target &t, const Bytes &bytes, Ending ending, milliseconds answer_wait) {
    // The connect limit is fixed at 2 s; the function returns false only when this fails, and true
    // even if not every byte went out.
    const int fd = tcp_connect(t, milliseconds(2000));
    if (fd < 0) return false;
    // A server that stops reading must not hold the peer: sends are bounded.
    const auto deadline = Clock::now() + milliseconds(2000);
    size_t sent = 0;
    // A server that stops reading fills the window; then poll waits, and the loop ends at the 2 s
    // deadline. EAGAIN and EINTR go back to poll rather than spinning on send.
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        const int left = remaining_ms(deadline);
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        const ssize_t n =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    // A reset ends the session without reading any answer.
    if (ending == Ending::kReset) {
        reset_close(fd);
        return true;
    }
    // SHUT_WR sends FIN so the server sees the end of its input, while the read side stays open to
    // drain the answer until answer_wait or the server closes.
    shutdown(fd, SHUT_WR);
    drain_fd(fd, answer_wait);
    close(fd);
    return true;
}

// Each pass opens min(batch, count - attempted) sockets, so count 1000 with batch 4 takes 250
// passes; attempted also counts failed starts. The budget is checked only between batches, so a
// run can overshoot it by up to about 1.5 s.
FloodResult tcp_flood(const Target &t, int count, milliseconds budget, int batch) {
    FloodResult r;
    const auto deadline = Clock::now() + budget;
    while (r.attempted < count && remaining_ms(deadline) > 0) {
        std::vector<int> open;
        const int n = std::min(batch, count - r.attempted);
        for (int i = 0; i < n; ++i) {
            ++r.attempted;
            const int fd = start_connect(t);
            if (fd >= 0) open.push_back(fd);
        }
        // Wait for the handshakes of this batch (bounded), then end each one.
        const auto batch_end = Clock::now() + milliseconds(1500);
        // The poll array is rebuilt each pass from the sockets not yet done; `which` maps each
        // pollfd back to its index in open.
        std::vector<bool> done(open.size(), false);
        size_t pending = open.size();
        while (pending > 0 && remaining_ms(batch_end) > 0) {
            std::vector<pollfd> ps;
            std::vector<size_t> which;
            for (size_t i = 0; i < open.size(); ++i) {
                if (done[i]) continue;
                ps.push_back(pollfd{open[i], POLLOUT, 0});
                which.push_back(i);
            }
            // A timeout or a poll error abandons the wait; sockets still pending are simply not
            // counted as connected.
            if (poll(ps.data(), ps.size(), remaining_ms(batch_end)) <= 0) break;
            for (size_t k = 0; k < ps.size(); ++k) {
                if (!ps[k].revents) continue;
                done[which[k]] = true;
                --pending;
                // Any event (POLLOUT, POLLERR, POLLHUP) ends the wait for that socket; only a zero
                // SO_ERROR counts it as connected.
                if (connect_done(open[which[k]])) ++r.connected;
            }
        }
        // Silent connections are held a moment, as a peer that says nothing.
        std::this_thread::sleep_for(milliseconds(5));
        // Odd positions in the batch are reset and even ones closed in order, so both endings
        // occur in every batch of two or more.
        for (size_t i = 0; i < open.size(); ++i) {
            if (i % 2)
                reset_close(open[i]);
            else
                close(open[i]);
        }
    }
    return r;
}

bool udp_datagram(const Target &t, const Bytes &bytes, milliseconds answer_wait) {
    // A fresh UdpPeer for each call means a new ephemeral source port; the result reflects only
    // the send, and the drain is skipped when wait is 0.
    UdpPeer peer(t);
    const bool ok = peer.send(bytes);
    if (answer_wait.count() > 0) peer.drain(answer_wait);
    return ok;
}

UdpPeer::UdpPeer(const Target &t) {
    fd_ = socket(t.family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    sockaddr_storage a;
    const socklen_t len = loopback(t, &a);
    // Connecting the UDP socket fixes the destination for send and limits receiving to datagrams
    // from the server's address and port; on failure fd_ stays -1 and every later call fails or
    // returns 0.
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) close(fd_);
}

bool UdpPeer::send(const Bytes &bytes) {
    if (fd_ < 0) return false;
    // Succeeds only when the whole datagram was accepted; MSG_DONTWAIT makes a full send buffer a
    // failure instead of a block.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

int UdpPeer::drain(milliseconds wait) {
    if (fd_ < 0) return 0;
    const auto deadline = Clock::now() + wait;
    int n = 0;
    uint8_t buf[65536];
    // Counts received datagrams until wait runs out; each poll gets only the remaining time.
    for (int left = remaining_ms(deadline); left > 0; left = remaining_ms(deadline)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) != 1) break;
        if (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;  // an ICMP refusal from a closed port
        }
        ++n;
    }
    return n;
}

Bytes random_bytes(std::mt19937 &rng, size_t len) {
    Bytes b(len);
    // Each byte is the low 8 bits of one 32-bit draw.
    for (auto &c : b) c = static_cast<uint8_t>(rng());
    return b;
}

std::vector<Bytes> random_payloads(uint32_t seed, int count, size_t max_len) {
    std::mt19937 rng(seed);
    // Lengths are uniform in 1..max_len, so no payload is empty; the same seed always yields the
    // same payloads.
    std::uniform_int_distribution<size_t> length(1, max_len);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) out.push_back(random_bytes(rng, length(rng)));
    return out;
}

std::vector<Bytes> truncations(const Bytes &honest) {
    std::vector<Bytes> out;
    // Includes the empty prefix: a 3-byte honest gives lengths 0, 1 and 2; an empty honest gives
    // none.
    for (size_t len = 0; len < honest.size(); ++len)
        out.emplace_back(honest.begin(), honest.begin() + len);
    return out;
}

// No bounds check: callers keep at + 4 <= size. For example, 0x01020304 is written as 01 02 03 04.
void put_be32(Bytes *b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 24);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 16);
    (*b)[at + 2] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 3] = static_cast<uint8_t>(v);
}

std::vector<Bytes> word_mutations(const Bytes &honest, size_t from, size_t to) {
    static const uint32_t kAbsurd[] = {0u, 0xffffffffu, 0x7fffffffu, 0x80000000u};
    std::vector<Bytes> out;
    // Word offsets step from `from` by 4 while a word fits below both `to` and the end. For
    // example, 10 bytes with from 0 and to 10 give offsets 0 and 4 (8 + 4 > 10 stops), so 2 words
    // × 4 values make 8 copies.
    for (size_t at = from; at + 4 <= to && at + 4 <= honest.size(); at += 4) {
        for (uint32_t v : kAbsurd) {
            Bytes b = honest;
            put_be32(&b, at, v);
            out.push_back(std::move(b));
        }
    }
    return out;
}

std::vector<Bytes> bit_flips(const Bytes &honest, size_t at, size_t width) {
    std::vector<Bytes> out;
    // Bit 0 is the lowest bit of the field's last byte, as the field is big-endian. With at 4 and
    // width 2, bit 9 flips 0x02 in byte 4. A field that does not fit within honest yields no
    // copies.
    for (size_t bit = 0; bit < 8 * width && at + width <= honest.size(); ++bit) {
        Bytes b = honest;
        b[at + width - 1 - bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        out.push_back(std::move(b));
    }
    return out;
}

void tcp_barrage(const Target &t, const Shapes &shapes, uint32_t seed, Tally *tally, PhaseDone done,
                 void *context) {
    // The server answers rejected headers by closing; a short wait for that
    // keeps the peers from piling up faster than the listener takes them.
    const milliseconds answer(20);
    int n = 0;
    for (const Bytes &b : random_payloads(seed, 300, 2048)) {
        // Even counts close in order and odd counts reset, so both endings alternate through the
        // phase.
        tcp_session(t, b, n++ % 2 ? Ending::kReset : Ending::kClose, answer);
    }
    tally->add("random", n);
    done(context, "random");
    n = 0;
    for (const Bytes &honest : shapes.tcp_headers) {
        for (const Bytes &b : truncations(honest))
            tcp_session(t, b, n++ % 2 ? Ending::kReset : Ending::kClose, answer);
    }
    tally->add("truncated", n);
    done(context, "truncated");
    n = 0;
    // Seeded from the same seed, so the 1 MiB of junk is the same in every run that uses that
    // seed.
    std::mt19937 rng(seed);
    std::vector<Bytes> oversized = shapes.tcp_oversized;
    // Four 0xff bytes and the first honest header are added to the list; each entry gets 1 MiB (1
    // << 20) of random bytes appended and is sent twice, closed once and reset once.
    oversized.push_back(Bytes(4, 0xff));
    if (!shapes.tcp_headers.empty()) oversized.push_back(shapes.tcp_headers.front());
    for (Bytes b : oversized) {
        const Bytes junk = random_bytes(rng, 1 << 20);
        b.insert(b.end(), junk.begin(), junk.end());
        tcp_session(t, b, Ending::kClose, answer);
        tcp_session(t, b, Ending::kReset, answer);
        n += 2;
    }
    tally->add("oversized", n);
    done(context, "oversized");
    n = 0;
    for (const Bytes &honest : shapes.tcp_headers) {
        // Word mutations across the whole header plus every bit of each flag field; every third
        // session (n % 3 == 2) ends with a reset.
        std::vector<Bytes> absurd = word_mutations(honest, 0, honest.size());
        for (const auto &field : shapes.tcp_flags) {
            for (Bytes &b : bit_flips(honest, field.first, field.second))
                absurd.push_back(std::move(b));
        }
        for (const Bytes &b : absurd)
            tcp_session(t, b, n++ % 3 == 2 ? Ending::kReset : Ending::kClose, answer);
    }
    tally->add("absurd_fields", n);
    done(context, "absurd_fields");
    // A thousand prove what two thousand did: a descriptor or a few kB kept
    // per connection would show far beyond the margins.
    const FloodResult flood = tcp_flood(t, shapes.flood_connections, milliseconds(40000));
    tally->add("silent_or_reset_connections", flood.attempted);
    std::cout << "flood: " << flood.connected << " of " << flood.attempted << " connected"
              << std::endl;
    EXPECT_GT(flood.connected, 0);
    done(context, "silent_or_reset_connections");
}

namespace {

// One hostile datagram from a fresh port, then the datagram that ends a test:
// whatever test the first one started is over, so what stays behind is the
// server's own doing.
void udp_then_final(const Target &t, const Bytes &b, const Shapes &shapes) {
    // Both datagrams leave from the same port, so the final one reaches whatever test the hostile
    // one started; answers are read for 2 ms and dropped.
    UdpPeer peer(t);
    peer.send(b);
    peer.send(shapes.udp_final);
    peer.drain(milliseconds(2));
}

}  // namespace

void udp_barrage(const Target &t, const Shapes &shapes, uint32_t seed, Tally *tally, PhaseDone done,
                 void *context) {
    // The phases mirror tcp_barrage, with random payloads capped at 1470 B and the flood replaced
    // by tiny datagrams from fresh ports.
    int n = 0;
    for (const Bytes &b : random_payloads(seed, 300, 1470)) {
        udp_then_final(t, b, shapes);
        ++n;
    }
    tally->add("random", n);
    done(context, "random");
    n = 0;
    for (const Bytes &first : shapes.udp_firsts) {
        // Only the header span is truncated: a 100-byte first datagram with a span of 16 gives 16
        // prefixes (lengths 0 to 15).
        const size_t span = std::min(first.size(), shapes.udp_header_span);
        for (const Bytes &b : truncations(Bytes(first.begin(), first.begin() + span))) {
            udp_then_final(t, b, shapes);
            ++n;
        }
    }
    tally->add("truncated", n);
    done(context, "truncated");
    n = 0;
    std::mt19937 rng(seed);
    // Even i pads the first honest datagram with 0x5a and odd i sends random bytes; 65507 is the
    // largest UDP payload over IPv4 (65535 minus 20 IP and 8 UDP header bytes). No datagrams are
    // sent when udp_firsts is empty.
    for (int i = 0; i < 4 && !shapes.udp_firsts.empty(); ++i) {
        Bytes big = i % 2 ? random_bytes(rng, 65507) : shapes.udp_firsts.front();
        big.resize(65507, 0x5a);
        udp_then_final(t, big, shapes);
        ++n;
    }
    tally->add("oversized", n);
    done(context, "oversized");
    n = 0;
    for (const Bytes &first : shapes.udp_firsts) {
        // Word mutations are limited to the header span, not the whole datagram.
        std::vector<Bytes> absurd = word_mutations(first, 0, shapes.udp_header_span);
        for (const auto &field : shapes.udp_flags) {
            for (Bytes &b : bit_flips(first, field.first, field.second))
                absurd.push_back(std::move(b));
        }
        for (const Bytes &b : absurd) {
            udp_then_final(t, b, shapes);
            ++n;
        }
    }
    tally->add("absurd_fields", n);
    done(context, "absurd_fields");
    n = 0;
    const auto deadline = Clock::now() + milliseconds(30000);
    // Two thousand, not fewer: besides any per-peer leak they give the tests
    // that the round's absurd datagrams started the time to end before the
    // honest test (a test still waiting at its barrier holds the report of an
    // honest one; left as found).
    for (int i = 0; i < 2000 && Clock::now() < deadline; ++i) {
        // Sizes cycle through 0..16 bytes (i % 17), with a 10 ms pause after every 100 datagrams;
        // the 30 s deadline bounds the phase.
        udp_then_final(t, random_bytes(rng, static_cast<size_t>(i % 17)), shapes);
        if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(10));
        ++n;
    }
    tally->add("tiny_datagrams_from_fresh_ports", n);
    done(context, "tiny_datagrams_from_fresh_ports");
}

Figures figures(pid_t pid) {
    Figures f;
    // kill with signal 0 only probes whether the process exists; if it does not, the default
    // figures (dead, all -1) are returned.
    if (pid <= 0 || kill(pid, 0) != 0) return f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
        // A line such as "VmRSS:  1234 kB": stol skips the spaces after the 6-character prefix and
        // stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
        if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    }
    // A zombie, or a process whose status has no VmRSS line, is not counted as alive.
    f.alive = !zombie && f.rss_kb >= 0;
    f.fds = count_dir(base + "/fd");
    f.threads = count_dir(base + "/task");
    return f;
}

std::string describe(const Figures &f) {
    std::ostringstream s;
    s << (f.alive ? "alive" : "dead") << ", " << f.fds << " fds, " << f.rss_kb << " kB resident, "
      << f.threads << " threads";
    return s.str();
}

bool sanitized(pid_t pid) {
    // Only a runtime mapped from a file whose path contains libasan or libtsan is detected.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libasan") != std::string::npos || line.find("libtsan") != std::string::npos)
            return true;
    }
    return false;
}

std::string sanitizer_report(const std::string &err) {
    // The marks are tried in the listed order, not by where they occur in err; the first mark
    // found wins.
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
        const size_t at = err.find(mark);
        if (at == std::string::npos) continue;
        // Backs up to the start of the line holding the mark (or to the start of err) and returns
        // at most 3000 characters from there.
        const size_t start = err.rfind('\n', at);
        const size_t begin = start == std::string::npos ? 0 : start + 1;
        return err.substr(begin, 3000);
    }
    return "";
}

namespace {

// Matches pattern anchored at text; it succeeds at the end of the pattern even if text goes on.
// '#' needs at least one digit and takes all of them; '~' takes zero or more spaces. For example,
// "sent # bytes" matches "sent 42 bytes".
bool match_here(const char *text, const char *pattern) {
    for (;; ++pattern) {
        switch (*pattern) {
            case '\0':
                return true;
            case '#':
                if (*text < '0' || *text > '9') return false;
                while (*text >= '0' && *text <= '9') ++text;
                break;
            case '~':
                while (*text == ' ') ++text;
                break;
            default:
                if (*text != *pattern) return false;
                ++text;
        }
    }
}

}  // namespace

bool contains_line(const std::string &text, const std::string &pattern) {
    // Tries every offset, not only line starts; empty text gives false even for an empty pattern.
    for (size_t at = 0; at < text.size(); ++at) {
        if (match_here(text.c_str() + at, pattern.c_str())) return true;
    }
    return false;
}

int Tally::total() const {
    int n = 0;
    for (const auto &kv : counts_) n += kv.second;
    return n;
}

// Keys come out in map (alphabetical) order; each is recorded as prefix_kind, followed by
// prefix_total.
void Tally::publish(const std::string &prefix) const {
    std::cout << prefix << " hostile inputs:";
    for (const auto &kv : counts_) {
        std::cout << " " << kv.first << "=" << kv.second;
        testing::Test::RecordProperty(prefix + "_" + kv.first, kv.second);
    }
    std::cout << " total=" << total() << std::endl;
    testing::Test::RecordProperty(prefix + "_total", total());
}

bool WatchedServer::start(const std::vector<std::string> &argv, const std::string &ready_text,
                          milliseconds limit) {
    // A sanitizer holds up to 256 MiB of freed memory in quarantine by
    // default, filling it a little more with every round: resident growth
    // would then say nothing about what the server keeps. A small quarantine
    // still catches a use after free of the last few MiB.
    testsupport::RunOptions opts;
    // Existing ASAN_OPTIONS come first, joined with ':', so the caller's settings are kept
    // alongside the quarantine limits.
    const char *asan = getenv("ASAN_OPTIONS");
    opts.env.push_back(std::string("ASAN_OPTIONS=") +
                       (asan && *asan ? std::string(asan) + ":" : "") +
                       "quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
    if (!proc_.start(argv, opts)) return false;
    // False when the process fails to start or the ready text does not appear within limit.
    return proc_.wait_for_output(ready_text, limit);
}

void WatchedServer::take_baseline() {
    // settle's margin check and expect_sound both compare against this sample, so it must be taken
    // first.
    baseline_ = figures(pid());
    std::cout << "baseline: " << describe(baseline_) << std::endl;
}

long WatchedServer::rss_margin_kb() const {
    // A sanitized server has its (small) quarantine, its shadow and its
    // allocator's per-thread caches; the plain build gets a few MiB for
    // allocator caches and thread stacks touched by tests still in progress.
    return sanitized(proc_.pid()) ? 32 * 1024 : 8 * 1024;
}

Figures WatchedServer::settle(milliseconds limit) {
    // Within the margins is not enough: tests of the round may still be
    // ending one after another, and a figure taken in between is no figure
    // of the server's. So wait for the count to hold still as well.
    constexpr milliseconds kQuiet(2000);
    // Samples every 100 ms; only fd or thread changes restart the 2 s quiet period, not RSS. For
    // example, a last change at 0.3 s returns at about 2.3 s if the figures are within the
    // margins.
    const auto deadline = Clock::now() + limit;
    Figures f = figures(pid());
    auto last_change = Clock::now();
    for (;;) {
        // Before the baseline is taken only the stillness counts.
        const bool within =
            baseline_.threads < 0 ||
            (f.fds <= baseline_.fds + kFdMargin && f.threads <= baseline_.threads + kThreadMargin);
        if (!f.alive || remaining_ms(deadline) <= 0 ||
            (within && Clock::now() - last_change >= kQuiet))
            return f;
        std::this_thread::sleep_for(milliseconds(100));
        const Figures next = figures(pid());
        if (next.fds != f.fds || next.threads != f.threads) last_change = Clock::now();
        f = next;
    }
}

void WatchedServer::expect_sound(const std::string &phase) {
    // A fresh sample, not settle's, is judged; RSS growth is narrowed to int for RecordProperty.
    const Figures f = figures(pid());
    std::cout << phase << ": " << describe(f) << " (fd growth " << f.fds - baseline_.fds
              << ", resident growth " << f.rss_kb - baseline_.rss_kb << " kB)" << std::endl;
    testing::Test::RecordProperty(phase + "_fd_growth", f.fds - baseline_.fds);
    testing::Test::RecordProperty(phase + "_rss_growth_kb",
                                  static_cast<int>(f.rss_kb - baseline_.rss_kb));
    EXPECT_TRUE(f.alive) << phase << ": the server died\n" << tail(proc_.err());
    EXPECT_LE(f.fds, baseline_.fds + kFdMargin) << phase << ": descriptors grew";
    EXPECT_LE(f.rss_kb, baseline_.rss_kb + rss_margin_kb()) << phase << ": memory grew";
    EXPECT_LE(f.threads, baseline_.threads + kThreadMargin)
        << phase << ": threads were left running";
}

void WatchedServer::honest_run(const std::vector<std::string> &client_argv,
                               const std::string &client_final, const std::string &server_final) {
    // Output length before the client runs, so only what the server prints during this run is
    // searched for server_final.
    const size_t seen = proc_.out().size();
    testsupport::RunOptions opts;
    opts.timeout = milliseconds(30000);
    const testsupport::RunResult r = testsupport::run(client_argv, opts);
    // ASSERT returns from honest_run on a hang, skipping the checks on the server's output.
    ASSERT_FALSE(r.timed_out) << "the honest test hung\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains_line(r.out, client_final)) << r.out << r.err;
    EXPECT_EQ(sanitizer_report(r.err), "") << r.err;
    // Polls the server's new output every 50 ms for up to 10 s.
    const auto deadline = Clock::now() + milliseconds(10000);
    std::string fresh;
    for (;;) {
        const std::string out = proc_.out();
        fresh = out.size() > seen ? out.substr(seen) : "";
        if (contains_line(fresh, server_final) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(contains_line(fresh, server_final)) << "the server said:\n" << fresh;
}

void WatchedServer::expect_alive(const std::string &phase) {
    // A 100 ms grace lets a crash take effect; if the process is dead, it is waited on for up to 1
    // s to report its exit code, else -1.
    std::this_thread::sleep_for(milliseconds(100));
    if (figures(pid()).alive) return;
    const int status = proc_.wait(milliseconds(1000)) ? proc_.result().exit_code : -1;
    ADD_FAILURE() << "the server died on the " << phase << " inputs (exit status " << status
                  << ")\n"
                  << tail(proc_.err());
}

void WatchedServer::stop_and_check() {
    // Only the stderr collected by stop() is searched for a sanitizer report.
    const testsupport::RunResult r = proc_.stop();
    EXPECT_EQ(sanitizer_report(r.err), "") << r.err.substr(0, 4000);
}

}  // namespace hostile
