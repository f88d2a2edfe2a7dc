/*
 * Three stderr warning printers with one shape. Each saves errno and, where needed, takes its
 * error text first. It then flushes all stdio streams so that earlier buffered output appears
 * before the warning, and writes one fprintf. Last, it restores errno, so the caller can still act
 * on it. The file and line arguments are accepted but ignored.
 */
#include "common/warn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>

#include "common/sockaddr.h"

void warn(const char *text, const char *, int) {
    int saved_errno = errno;
    fflush(nullptr);
    fprintf(stderr, "%s failed\n", text ? text : "");
    errno = saved_errno;
}

void warn_errno(const char *text, const char *, int) {
    int saved_errno = errno;
    char msg[256];
    // GNU strerror_r: returns the text, which may or may not be in msg.
    const char *err_text = strerror_r(saved_errno, msg, sizeof msg);
    fflush(nullptr);
    fprintf(stderr, "%s failed: %s\n", text ? text : "", err_text);
    errno = saved_errno;
}

void warn_errno_peer(const char *text, const sockaddr_storage *peer, bool hide, const char *, int) {
    int saved_errno = errno;
    char msg[256];
    const char *err_text = strerror_r(saved_errno, msg, sizeof msg);
    char address[INET6_ADDRSTRLEN] = "";
    // The hidden form is used only for IPv4, and only when inet_ntop_hide returns nonzero.
    // Otherwise the plain host address is printed.
    if (!(hide && peer->ss_family == AF_INET &&
          inet_ntop_hide(AF_INET, SockAddr_get_in_addr(peer), address, sizeof address)))
        SockAddr_getHostAddress(peer, address, sizeof address);
    fflush(nullptr);
    fprintf(stderr, "%s failed: %s (%s port %u)\n", text ? text : "", err_text, address,
            static_cast<unsigned>(SockAddr_getPort(peer)));
    errno = saved_errno;
}
