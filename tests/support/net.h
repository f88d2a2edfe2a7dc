// Network helpers for tests: free ports on loopback and small blocking peers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A port that is free for both TCP and UDP on 127.0.0.1 and ::1 at the time
// of the call (the system picks it; the sockets are closed before return).
uint16_t free_port();

// Sends one UDP datagram from a fresh socket and waits up to timeout_ms for
// one answer; returns false when nothing came. family is 4 or 6.
bool udp_exchange(int family, uint16_t port, const std::string &payload, std::string *reply,
                  int timeout_ms);

// Whether some socket of this machine's network namespace listens on the TCP
// port, or is bound to the UDP port (IPv4 or IPv6), from /proc/net: readiness
// of a server seen without a connection that it would count.
bool tcp_listening(uint16_t port);
bool udp_bound(uint16_t port);

// The ports process pid listens on (TCP) or has bound (UDP), from its open
// descriptors and /proc/net: the port a server took with port 0, also when it
// prints no line naming it. Empty when it holds none (yet).
std::vector<uint16_t> bound_ports(pid_t pid);

}  // namespace testsupport
