/*
 * Applies a test's socket options from a SocketOptionRequest and offers the single-option setters
 * and getters it is built from. SetSocketOptions runs in one order: buffer size, congestion
 * control, then one of tap attach, multicast TTL or unicast TTL, then TOS or traffic class, the
 * TCP-only options, pacing rate and don't-route. Most failures only warn and the setup goes on.
 * Only a failed tap attach and multicast without UDP return a result other than kOk. A few steps
 * write back into the request: ttl, nodelay, congestion, tuntap_fd and tap_name. gettcpinfo and
 * tcpstats_copy carry TCP_INFO figures into TcpStats.
 */
#include "common/sockopt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/warn.h"

namespace {

// One setsockopt / getsockopt of a plain value: 0, or -1 with errno. No
// message; the caller warns with the text OPT_TEXT builds from the call
// itself, so a message never names the wrong option.
#define SET_OPT(fd, level, opt, val) setsockopt((fd), (level), (opt), &(val), sizeof(val))
// The option name is stringized, so OPT_TEXT("getsockopt", TCP_MAXSEG) becomes "getsockopt
// TCP_MAXSEG".
#define OPT_TEXT(verb, opt) verb " " #opt

int get_int_opt(int fd, int level, int opt, int *val) {
    // len goes in as the buffer size and comes back as the number of bytes the kernel wrote.
    socklen_t len = sizeof *val;
    return getsockopt(fd, level, opt, val, &len);
}

int set_timeout(int fd, int opt, int32_t timeout_us) {
    struct timeval tv;
    // 2500000 µs becomes 2 s and 500000 µs; 0 sets no timeout, so calls block without limit.
    tv.tv_sec = timeout_us / 1000000;
    tv.tv_usec = timeout_us % 1000000;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

void set_congestion(SocketOptionRequest &req) {
    // A null name becomes the empty string, so the call is still made and any failure is reported.
    const char *name = req.congestion_algo ? req.congestion_algo : "";
    if (setsock_congestion(req.sock, name) == 0) return;
    char msg[256];
    fprintf(stderr, "Attempt to set '%s' congestion control failed: %s\n", name,
            strerror_r(errno, msg, sizeof msg));
    // Clears the request's flag, so the caller sees the algorithm was not applied.
    req.congestion = false;
}

// A device this process just made is down, and a packet socket bound to a
// device that is down reads nothing but ENETDOWN. Best effort: a device that
// cannot be brought up here can still be by hand.
void bring_up(int sock, const char *name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // Copies at most IFNAMSIZ - 1 bytes, so the memset leaves the name NUL-terminated.
    memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    // Reads the flags first so that setting IFF_UP keeps every other flag; an unreadable device,
    // or one already up, is left alone.
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0 || (ifr.ifr_flags & IFF_UP)) return;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ioctl(sock, SIOCSIFFLAGS, &ifr);
}

// Opens the tap (or tun) device and binds the packet socket to it. A device
// the caller already holds open (tuntap_fd given) is not opened again: the
// kernel refuses a second attach to one device.
SockOptResult attach_tap(SocketOptionRequest &req) {
    // A client attaches to host_device, a server to bind_device.
    const char *device = req.is_client ? req.host_device : req.bind_device;
    const char *name = device ? device : "";
    if (req.tuntap_fd < 0) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        if (device) strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
        // Checked before TUNSETIFF, which creates a missing device, so that only a device made
        // here is brought up.
        const bool existed = name[0] != '\0' && if_nametoindex(name) != 0;

        req.tuntap_fd = open("/dev/net/tun", O_RDWR);
        if (req.tuntap_fd < 0) {
            WARN_ERRNO("open tun dev");
            return SockOptResult::kStopThread;
        }
        // IFF_NO_PI delivers frames without the extra packet-information header.
        ifr.ifr_flags = static_cast<short>((req.tun_variant ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
        if (ioctl(req.tuntap_fd, TUNSETIFF, &ifr) < 0) {
            WARN_ERRNO("tunsetiff");
            return SockOptResult::kStopThread;
        }
        if (name[0] == '\0') {
            // Without a name the kernel picks one and writes it back into the
            // request; only that name finds the device.
            memcpy(req.tap_name, ifr.ifr_name, sizeof req.tap_name);
            req.tap_name[sizeof req.tap_name - 1] = '\0';
            name = req.tap_name;
        }
        // A device somebody else set up keeps the state they gave it.
        if (!existed) bring_up(req.sock, name);
    }
    unsigned index = if_nametoindex(name);
    if (index == 0) {
        fprintf(stderr, "tuntap device of %s used for index lookup\n", name);
        WARN_ERRNO("tuntap nametoindex");
        return SockOptResult::kStopThread;
    }
    struct sockaddr_ll addr;
    memset(&addr, 0, sizeof addr);
    addr.sll_family = AF_PACKET;
    // With ETH_P_ALL and the device's index, the packet socket receives every protocol, but only
    // from that device.
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(index);
    if (bind(req.sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        WARN_ERRNO("tap bind");
        return SockOptResult::kStopThread;
    }
    return SockOptResult::kOk;
}

// Enhanced reports show the no-delay state the socket really has.
void read_back_nodelay(SocketOptionRequest &req) {
    int value = 0;
    if (get_int_opt(req.sock, IPPROTO_TCP, TCP_NODELAY, &value) == 0) {
        req.nodelay = value != 0;
    } else {
        WARN_ERRNO(OPT_TEXT("getsockopt", TCP_NODELAY));
    }
}

void set_tcp_options(SocketOptionRequest &req) {
    // An mss of 0 or below makes setsock_tcp_mss return 0 without a call, so no warning is
    // printed.
    if (req.mss_set && setsock_tcp_mss(req.sock, req.mss) != 0) {
        fprintf(stderr, "WARNING: attempt to set TCP maxmimum segment size to %d failed\n",
                req.mss);
    }
    // The read-back happens after a successful set or when no-delay was not asked for; a failed
    // set leaves req.nodelay true.
    if (req.nodelay) {
        if (setsock_tcp_nodelay(req.sock) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", TCP_NODELAY));
        } else if (req.enhanced) {
            read_back_nodelay(req);
        }
    } else if (req.enhanced) {
        read_back_nodelay(req);
    }
    if (req.rx_window_clamp_set) {
        // Copied into an int because SET_OPT passes the address and sizeof of its argument, and
        // the kernel expects an int.
        int clamp = req.rx_window_clamp;
        if (SET_OPT(req.sock, IPPROTO_TCP, TCP_WINDOW_CLAMP, clamp) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", TCP_WINDOW_CLAMP));
        }
    }
    if (req.write_prefetch_set) {
        int lowat = req.write_prefetch;
        if (SET_OPT(req.sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, lowat) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", TCP_NOTSENT_LOWAT));
        }
    }
}

}  // namespace

void gettcpinfo(int fd, TcpStats *stats) {
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    // The fields used here all lie in the first 104 bytes of the kernel record.
    socklen_t len = sizeof info < 104 ? sizeof info : 104;
    // An fd of 0 or below, or a failed call, marks the record invalid with rtt_us 1; the other
    // fields keep their values.
    if (fd <= 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        stats->valid = 0;
        stats->rtt_us = 1;
        return;
    }
    stats->valid = 1;
    stats->rtt_us = info.tcpi_rtt;
    stats->rttvar_us = info.tcpi_rttvar;
    stats->mss = info.tcpi_snd_mss;
    // Window in segments times segment size, in KiB: cwnd 10 and mss 1448 give 14480 >> 10 = 14.
    stats->cwnd_kbytes = static_cast<uint32_t>(info.tcpi_snd_cwnd * info.tcpi_snd_mss) >> 10;
    stats->retry_tot = info.tcpi_total_retrans;
}

void tcpstats_copy(TcpStats *dst, const TcpStats *src) {
    dst->valid = src->valid;
    dst->rtt_us = src->rtt_us;
    dst->connect_time_ms = src->connect_time_ms;
    dst->cwnd_kbytes = src->cwnd_kbytes;
    dst->rttvar_us = src->rttvar_us;
    dst->retry_tot = src->retry_tot;
    dst->mss = src->mss;
}

bool setsock_blocking(int fd, bool blocking) {
    if (fd < 0) return false;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Read-modify-write keeps every other file status flag.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int setsock_tcp_mss(int fd, int mss) {
    // 0 or below means no size was asked for: success without a call.
    if (mss <= 0) return 0;
    return SET_OPT(fd, IPPROTO_TCP, TCP_MAXSEG, mss) == 0 ? 0 : -1;
}

int getsock_tcp_mss(int fd) {
    int mss = 0;
    if (get_int_opt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss) == 0) return mss;
    WARN_ERRNO(OPT_TEXT("getsockopt", TCP_MAXSEG));
    return -1;
}

int setsock_tcp_windowsize(int fd, int size, bool send_side) {
    // Same rule as for the MSS: a size of 0 or below is success with no call.
    if (size <= 0) return 0;
    int opt = send_side ? SO_SNDBUF : SO_RCVBUF;
    return setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) == 0 ? 0 : -1;
}

// Best effort for both roles, as a size given with -w: the system's default
// holds too little for a UDP receiver.
int setsock_role_buffer(int fd, int32_t window_size, bool is_client, bool udp) {
    int32_t size = window_size;
    // A client sizes its send buffer and a server its receive buffer; a UDP server without -w gets
    // kUdpReceiveBufferDefault.
    if (size <= 0 && udp && !is_client) size = kUdpReceiveBufferDefault;
    return setsock_tcp_windowsize(fd, size, is_client);
}

int getsock_tcp_windowsize(int fd, bool send_side) {
    int size = 0;
    int opt = send_side ? SO_SNDBUF : SO_RCVBUF;
    return get_int_opt(fd, SOL_SOCKET, opt, &size) == 0 ? size : -1;
}

int getsock_tcp_windowclamp(int fd) {
    int clamp = 0;
    if (get_int_opt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp) == 0) return clamp;
    WARN_ERRNO(OPT_TEXT("getsockopt", TCP_WINDOW_CLAMP));
    return -1;
}

int setsock_congestion(int fd, const char *name) {
    // The length counts the terminating NUL.
    return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name,
                      static_cast<socklen_t>(strlen(name) + 1)) == 0
               ? 0
               : -1;
}

int setsock_multicast_ttl(int fd, bool ipv6, int ttl) {
    if (ipv6) return SET_OPT(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl) == 0 ? 0 : -1;
    // IPv4 passes the TTL as a single byte, so only its low 8 bits reach the kernel.
    unsigned char byte = static_cast<unsigned char>(ttl);
    return SET_OPT(fd, IPPROTO_IP, IP_MULTICAST_TTL, byte) == 0 ? 0 : -1;
}

int setsock_ip_tos(int fd, int tos) {
    return SET_OPT(fd, IPPROTO_IP, IP_TOS, tos) == 0 ? 0 : -1;
}

int setsock_tcp_nodelay(int fd) {
    const int one = 1;
    return SET_OPT(fd, IPPROTO_TCP, TCP_NODELAY, one) == 0 ? 0 : -1;
}

int setsock_send_timeout(int fd, int32_t timeout_us) {
    return set_timeout(fd, SO_SNDTIMEO, timeout_us);
}

int setsock_receive_timeout(int fd, int32_t timeout_us) {
    return set_timeout(fd, SO_RCVTIMEO, timeout_us);
}

void SetSocketOptionsSendTimeout(int sock, int32_t timeout_us) {
    if (setsock_send_timeout(sock, timeout_us) != 0) WARN_ERRNO("socket");
}

void SetSocketOptionsReceiveTimeout(int sock, int32_t timeout_us) {
    if (setsock_receive_timeout(sock, timeout_us) != 0) WARN_ERRNO("socket");
}

void SetSocketOptionsIPTos(int sock, bool ipv6, bool tos_override, int tos) {
    if (ipv6) {
        // IPv6 sets the traffic class whatever tos_override says, 0 included.
        if (SET_OPT(sock, IPPROTO_IPV6, IPV6_TCLASS, tos) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", IPV6_TCLASS));
        }
        return;
    }
    // IPv4 keeps the default TOS unless one was forced or a positive value was given.
    if (!tos_override && tos <= 0) return;
    if (setsock_ip_tos(sock, tos) != 0) {
        WARN_ERRNO(OPT_TEXT("setsockopt", IP_TOS));
        return;
    }
    int got = 0;
    if (get_int_opt(sock, IPPROTO_IP, IP_TOS, &got) != 0) {
        WARN_ERRNO(OPT_TEXT("getsockopt", IP_TOS));
    } else if (got != tos) {
        WARN("IP_TOS setting failed");
    }
}

SockOptResult SetSocketOptions(SocketOptionRequest &req) {
    setsock_role_buffer(req.sock, req.window_size, req.is_client, req.udp);
    if (req.congestion) set_congestion(req);

    // The three branches exclude each other: a tap device gets no TTL, and a unicast TTL is set
    // only when the test is not multicast.
    if (req.tap_dev) {
        SockOptResult rc = attach_tap(req);
        if (rc != SockOptResult::kOk) return rc;
    } else if (req.multicast) {
        if (!req.udp) {
            WARN("Multicast requires -u option ");
            return SockOptResult::kExitProcess;
        }
        // -1 means no TTL was given; multicast then uses 1, which keeps packets on the local
        // network.
        if (req.ttl == -1) req.ttl = 1;
        if (req.ttl > 0 && setsock_multicast_ttl(req.sock, req.ipv6, req.ttl) != 0) {
            WARN_ERRNO(req.ipv6 ? "multicast v6 ttl" : "multicast v4 ttl");
        }
    } else if (req.ttl > 0) {
        int ttl = req.ttl;
        if (SET_OPT(req.sock, IPPROTO_IP, IP_TTL, ttl) != 0) WARN_ERRNO("v4 ttl");
    }

    SetSocketOptionsIPTos(req.sock, req.ipv6, req.tos_override, req.tos);
    if (!req.udp) set_tcp_options(req);

    if (req.fq_rate_set && req.fq_rate != 0) {
        // SO_MAX_PACING_RATE is given a 64-bit rate here, hence the uint64_t copy.
        uint64_t rate = req.fq_rate;
        if (SET_OPT(req.sock, SOL_SOCKET, SO_MAX_PACING_RATE, rate) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", SO_MAX_PACING_RATE));
        }
    }
    // SO_DONTROUTE sends only to directly connected hosts, bypassing the routing table.
    if (req.local_only) {
        int one = 1;
        if (SET_OPT(req.sock, SOL_SOCKET, SO_DONTROUTE, one) != 0) {
            WARN_ERRNO(OPT_TEXT("setsockopt", SO_DONTROUTE));
        }
    }
    // The warnings above do not change the result; only the tap and multicast checks return early.
    return SockOptResult::kOk;
}
