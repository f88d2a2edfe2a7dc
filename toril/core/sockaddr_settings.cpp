#include "toril/core/sockaddr_settings.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/exit_status.h"

namespace {

[[noreturn]] void exit_resolver_error(const char *host, int herr) {
    const char *text;
    switch (herr) {
        case HOST_NOT_FOUND:
            text = "Unknown host";
            break;
        case TRY_AGAIN:
            text = "Host name lookup failure";
            break;
        case NO_RECOVERY:
            text = "Unknown server error";
            break;
        case NO_DATA:
            text = "No address associated with name";
            break;
        default:
            text = "Unknown resolver error";
            break;
    }
    fprintf(stderr, "%s: %s\n", host, text);
    exit(kExitNetwork);
}

// The last resort of an IPv4 lookup. The reentrant form, because client
// threads resolve their peers concurrently.
void lookup_hostent(const char *host, sockaddr_storage *out) {
    std::vector<char> work(1024);
    hostent entry;
    hostent *result = nullptr;
    int herr = 0;
    int rc;
    while ((rc = gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr)) ==
               ERANGE &&
           work.size() < (1u << 20)) {
        work.resize(work.size() * 2);
    }
    if (rc != 0 || !result || result->h_addrtype != AF_INET ||
        result->h_length != static_cast<int>(sizeof(in_addr)) || !result->h_addr_list ||
        !result->h_addr_list[0]) {
        exit_resolver_error(host, result ? NO_DATA : herr);
    }
    memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    v4->sin_family = AF_INET;
    memcpy(&v4->sin_addr, result->h_addr_list[0], sizeof v4->sin_addr);
}

}  // namespace

void SockAddr_setHostname(const char *host, sockaddr_storage *address, bool ipv6) {
    if (!host) host = "";
    if (ipv6) {
        if (SockAddr_lookupFamily(host, AF_INET6, address)) return;
        fprintf(stderr, "ERROR: failed to find an ip address for host '%s'\n", host);
        exit(kExitNetwork);
    }
    if (SockAddr_lookupFamily(host, AF_INET, address) ||
        SockAddr_lookupFamily(host, AF_INET6, address)) {
        return;
    }
    in_addr dotted;
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        memset(address, 0, sizeof *address);
        auto *v4 = reinterpret_cast<sockaddr_in *>(address);
        v4->sin_family = AF_INET;
        v4->sin_addr = dotted;
        return;
    }
    lookup_hostent(host, address);
}

SockAddrRequest SockAddr_request(const thread_Settings *settings) {
    SockAddrRequest req;
    req.is_client = settings->thread_mode == kMode_Client;
    req.ipv6 = (settings->option_flags & OPT_IPV6) != 0;
    req.host = settings->host;
    req.local_host = settings->local_host;
    req.port = settings->port;
    req.bind_port = settings->bind_port;
    req.share_bind_port = true;
    req.dstip_incr = settings->dstip_index;
    req.srcip_incr = settings->srcip_index;
    req.srcport_incr = settings->srcport_index;
    req.sock = settings->sock;
    req.peer = settings->peer;
    req.peer_len = settings->peer_len;
    req.local = settings->local;
    req.local_len = settings->local_len;
    req.has_ifname = settings->bind_device != nullptr;
    return req;
}

void SockAddr_remoteAddr(thread_Settings *settings) {
    SockAddrRequest req = SockAddr_request(settings);
    SockAddr_remoteAddr(req, SockAddr_setHostname);
    settings->peer = req.peer;
    settings->peer_len = req.peer_len;
}

void SockAddr_localAddr(thread_Settings *settings) {
    SockAddrRequest req = SockAddr_request(settings);
    SockAddr_localAddr(req, SockAddr_setHostname);
    settings->local = req.local;
    settings->local_len = req.local_len;
}

int SockAddr_Ifrname(thread_Settings *settings) {
    SockAddrRequest req = SockAddr_request(settings);
    if (SockAddr_Ifrname(req) != 0) return -1;
    if (!settings->bind_device) settings->bind_device = strdup(req.ifname);
    return settings->bind_device ? 0 : -1;
}
