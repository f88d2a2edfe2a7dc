// toril's settings record seen through the shared socket-address helpers, and
// toril's name resolution.
//
// Each settings function fills a SockAddrRequest from the record, runs the
// helper of the same name with toril's resolution and copies its results back:
// the peer address and length, the local address and length, or the interface
// name (a new bind_device, owned by the record). Called by the thread that owns
// the record. SockAddr_setHostname uses the system resolver (reentrant forms
// only, so client threads may resolve at once) and may end the process.
#pragma once

#include "common/sockaddr.h"
#include "toril/core/settings.h"

// Resolves host into *address (port 0). IPv4 wanted (ipv6 false): the first
// AF_INET result, else the first AF_INET6 result, else a dotted IPv4 text,
// else the first address of gethostbyname; when that fails prints
// "<host>: Unknown host" (or the other resolver texts by h_errno) and exits
// with status 2 (kExitNetwork). IPv6 wanted: the first AF_INET6 result, else
// "ERROR: failed to find an ip address for host '<host>'" and exit 2.
void SockAddr_setHostname(const char *host, sockaddr_storage *address, bool ipv6);

// The request a record gives: role, OPT_IPV6, hosts, ports, the parallel
// stream increments (a client's bind port shared among its streams), the
// socket, both addresses and whether bind_device is set.
SockAddrRequest SockAddr_request(const thread_Settings *settings);

// Fills peer / peer_len unless the peer is already non-zero (see common/sockaddr.h).
void SockAddr_remoteAddr(thread_Settings *settings);

// Fills local / local_len; a client with a bind port gets SO_REUSEPORT on sock.
void SockAddr_localAddr(thread_Settings *settings);

// 0 when bind_device is set or was set from the socket's interface, -1 otherwise.
int SockAddr_Ifrname(thread_Settings *settings);
