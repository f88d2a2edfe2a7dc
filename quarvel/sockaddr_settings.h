// quarvel's name resolution and its settings record seen through the shared
// socket-address helpers.
//
// quarvel resolves in its older form: an address literal keeps its own family
// and a name is looked up once. Its peer and local addresses are always made
// anew, with no address or port increments and no shared bind port. Any thread
// may call these on its own record; SockAddr_setHostname uses the system
// resolver and may end the process.
#pragma once

#include "common/sockaddr.h"
#include "quarvel/settings.h"

// Resolves host into *address (port 0). An address literal gives its own
// family whatever ipv6 says; a name is looked up in IPv4 only, or with ipv6 in
// both families (the first IPv6 result, else the first IPv4 one). A lookup
// error prints "error: <text>", a result without a usable address
// "getaddrinfo failed to get an address... target was '<host>'", both exit 2
// (kExitNetwork).
void SockAddr_setHostname(const char *host, sockaddr_storage *address, bool ipv6);

// The request a record gives: role, OPT_IPV6, hosts, the test port, the bind
// port and the socket; a zero peer, so SockAddr_remoteAddr fills it anew.
// Pass it with SockAddr_setHostname to the functions of common/sockaddr.h.
SockAddrRequest SockAddr_request(const thread_Settings *settings);
