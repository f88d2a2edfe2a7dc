/*
 * Turns a settings record into options on one socket, client or listener, reading the record
 * without changing it. SetSocketOptions runs its steps in a fixed order and stops before the
 * TCP-only steps on a UDP socket; set_mss carries the MSS step and its read-back check.
 */
#include "quarvel/sockopt_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/sockopt.h"
#include "common/warn.h"

namespace {

// Warns and returns if setting fails; otherwise it reads the size back, so asking for 1400 and
// reading 1388 prints the second warning.
void set_mss(int sock, int mss) {
    if (setsock_tcp_mss(sock, mss) != 0) {
        fprintf(stderr,
                "WARNING: attempt to set TCP maxmimum segment size to %d failed.\n"
                "Setting the MSS may not be implemented on this OS.\n",
                mss);
        return;
    }
    // Zero or less asks for no size, so there is nothing to compare the read-back against.
    if (mss <= 0) return;
    const int got = getsock_tcp_mss(sock);
    if (got >= 0 && got != mss) {
        fprintf(stderr, "WARNING: attempt to set TCP maximum segment size to %d, but got %d\n", mss,
                got);
    }
}

}  // namespace

void SetSocketOptions(const thread_Settings *settings, int sock) {
    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    const bool ipv6 = (settings->option_flags & OPT_IPV6) != 0;
    setsock_role_buffer(sock, settings->window_size, settings->thread_mode == kMode_Client, udp);
    if (settings->option_flags & OPT_CONGESTION) {
        const char *name = settings->congestion_algo ? settings->congestion_algo : "";
        if (setsock_congestion(sock, name) != 0) {
            char msg[256];
            fprintf(stderr, "Attempt to set '%s' congestion control failed: %s\n", name,
                    strerror_r(errno, msg, sizeof msg));
            // A refused algorithm is fatal, unlike every other step in this sequence, which only
            // warns and goes on.
            exit(1);
        }
    }
    if ((settings->option_flags & OPT_MULTICAST) && settings->ttl > 0 &&
        setsock_multicast_ttl(sock, ipv6, settings->ttl) != 0) {
        WARN_ERRNO("multicast ttl");
    }
    if (settings->tos > 0 && setsock_ip_tos(sock, settings->tos) != 0) {
        WARN_ERRNO("setsockopt IP_TOS");
    }
    // MSS and no-delay are TCP options, so a UDP socket stops here.
    if (udp) return;
    set_mss(sock, settings->mss);
    if ((settings->option_flags & OPT_NODELAY) && setsock_tcp_nodelay(sock) != 0) {
        WARN_ERRNO("setsockopt TCP_NODELAY");
    }
}
