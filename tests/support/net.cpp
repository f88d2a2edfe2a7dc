/*
 * Finds free loopback ports, checks server readiness, and runs one-shot UDP exchanges, using plain
 * sockets and /proc. Readiness and bound ports are read from the /proc/net tables, so the server
 * under test never sees a probing connection. bound_ports maps a process's socket descriptors to
 * table rows by inode. free_port only probes with sockets it closes at once, so the port can be
 * taken by someone else before the caller binds it.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {
namespace {

bool bind_any(int family, int type, uint16_t port, uint16_t *bound) {
    int fd = socket(family == 6 ? AF_INET6 : AF_INET, type, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (family == 6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok && bound && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            *bound = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (ok && bound && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            *bound = ntohs(a.sin_port);
    }
    close(fd);
    return ok;
}

// A row of /proc/net/{tcp,udp}[6] whose local port is port and, when state is
// not empty, whose state column is state ("0A" is LISTEN).
bool proc_net_has(const char *file, uint16_t port, const std::string &state) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, st;
        // Rows with fewer than four columns are skipped.
        if (!(row >> slot >> local >> remote >> st)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The local column is hex address:port; for example, "0100007F:1389" gives port 0x1389,
        // which is 5001.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (state.empty() || st == state) return true;
    }
    return false;
}

// Local ports of the rows of a /proc/net file whose inode is in inodes (and,
// with state not empty, whose state is state).
void ports_of_inodes(const char *file, const std::vector<std::string> &inodes,
                     const std::string &state, std::vector<uint16_t> *ports) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        // Rows are "sl local remote st tx:rx tr:when retrnsmt uid timeout inode". Missing columns
        // stay empty, so a short row matches no inode.
        std::string field[10];
        for (std::string &f : field) row >> f;
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
        if (!state.empty() && field[3] != state) continue;
        bool ours = false;
        for (const std::string &inode : inodes) ours = ours || inode == field[9];
        const size_t colon = field[1].rfind(':');
        if (!ours || colon == std::string::npos) continue;
        const uint16_t port =
            static_cast<uint16_t>(std::stoul(field[1].substr(colon + 1), nullptr, 16));
        bool seen = false;
        for (uint16_t p : *ports) seen = seen || p == port;
        // Each port is kept once, even when it appears in several tables, and port 0 is left out.
        if (!seen && port != 0) ports->push_back(port);
    }
}

}  // namespace

std::vector<uint16_t> bound_ports(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // The error_code overloads make a vanished or unreadable /proc/pid/fd yield no entries instead
    // of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        // A link target of "socket:[12345]" gives "12345": the eight-character prefix and the
        // closing bracket are removed.
        if (!link_ec && target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<uint16_t> ports;
    if (inodes.empty()) return ports;
    // For TCP, only LISTEN rows (0A) count, so a server's accepted or outgoing connections do not
    // add ports; UDP rows count in any state.
    ports_of_inodes("/proc/net/tcp", inodes, "0A", &ports);
    ports_of_inodes("/proc/net/tcp6", inodes, "0A", &ports);
    ports_of_inodes("/proc/net/udp", inodes, "", &ports);
    ports_of_inodes("/proc/net/udp6", inodes, "", &ports);
    return ports;
}

bool tcp_listening(uint16_t port) {
    return proc_net_has("/proc/net/tcp", port, "0A") || proc_net_has("/proc/net/tcp6", port, "0A");
}

bool udp_bound(uint16_t port) {
    return proc_net_has("/proc/net/udp", port, "") || proc_net_has("/proc/net/udp6", port, "");
}

uint16_t free_port() {
    // The kernel picks an IPv4 TCP port, then the same number is tried for IPv4 UDP and for IPv6
    // TCP and UDP. There are at most 50 tries, and 0 means none passed.
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t port = 0;
        if (!bind_any(4, SOCK_STREAM, 0, &port) || port == 0) continue;
        if (bind_any(4, SOCK_DGRAM, port, nullptr) && bind_any(6, SOCK_STREAM, port, nullptr) &&
            bind_any(6, SOCK_DGRAM, port, nullptr))
            return port;
    }
    return 0;
}

// The socket is not connected, so the first datagram from any sender counts as the answer.
bool udp_exchange(int family, uint16_t port, const std::string &payload, std::string *reply,
                  int timeout_ms) {
    int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ssize_t sent;
    if (family == 6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        sent = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sent = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a);
    }
    bool got = false;
    // A reply is awaited only if the whole payload was sent; a short send returns false.
    if (sent == static_cast<ssize_t>(payload.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) == 1) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // An empty datagram still counts as an answer and yields an empty reply.
            if (n >= 0) {
                if (reply) reply->assign(buf, static_cast<size_t>(n));
                got = true;
            }
        }
    }
    close(fd);
    return got;
}

}  // namespace testsupport
