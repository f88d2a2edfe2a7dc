#include "quarvel/sockaddr_settings.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/exit_status.h"

// No AI_ADDRCONFIG: on a host whose only IPv4 address is the loopback's, a
// lookup without hints answers an IPv4 literal with its IPv4-mapped IPv6
// form, which an IPv4 test cannot use.
void SockAddr_setHostname(const char *host, sockaddr_storage *address, bool ipv6) {
    if (!host) host = "";
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        hints.ai_flags = 0;
        hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
        rc = getaddrinfo(host, nullptr, &hints, &list);
    }
    if (rc != 0) {
        fprintf(stderr, "error: %s\n", gai_strerror(rc));
        exit(kExitNetwork);
    }
    const bool found = (ipv6 && SockAddr_firstOfFamily(list, AF_INET6, address)) ||
                       SockAddr_firstOfFamily(list, AF_INET, address) ||
                       SockAddr_firstOfFamily(list, AF_INET6, address);
    freeaddrinfo(list);
    if (!found) {
        fprintf(stderr, "getaddrinfo failed to get an address... target was '%s'\n", host);
        exit(kExitNetwork);
    }
}

SockAddrRequest SockAddr_request(const thread_Settings *settings) {
    SockAddrRequest req;
    req.is_client = settings->thread_mode == kMode_Client;
    req.ipv6 = (settings->option_flags & OPT_IPV6) != 0;
    req.host = settings->host;
    req.local_host = settings->local_host;
    req.port = settings->port;
    req.bind_port = settings->bind_port;
    req.sock = settings->sock;
    return req;
}
