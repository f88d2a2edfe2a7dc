/*
 * Tests the socket option helpers of common/sockopt.h on real kernel sockets, reading each result
 * back with getsockopt, fcntl or ioctl. The single setters return -1 with errno and print nothing;
 * the getters and SetSocketOptions print their own warnings, which the tests capture from stderr
 * and compare word for word. SetSocketOptions applies a whole SocketOptionRequest in one sequence,
 * writes some outcomes back into the request, warns and goes on after most failures, and returns
 * kExitProcess or kStopThread for the fatal ones. Defaults are never hard-coded but taken from a
 * fresh socket of the same type. Tap device tests need root and run in a forked child inside a
 * network namespace of its own.
 */
#include "common/sockopt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/net.h"
#include "tests/common/socket_checks.h"

namespace {

using sockchecks::get_int;
using sockchecks::Sock;

// ASSERT_EQ in a void helper returns only from the helper on failure; the calling test records the
// failure but keeps running.
void set_int(int fd, int level, int opt, int value) {
    ASSERT_EQ(setsockopt(fd, level, opt, &value, sizeof value), 0) << strerror(errno);
}

// A connected loopback TCP pair: client, and the server's accepted socket.
struct TcpPair {
    // Each stays -1 until its step succeeds, so the destructor closes only the descriptors that
    // were opened and tests can ASSERT on server before using the pair.
    int client = -1, server = -1;
    // The memset leaves the port at zero, so bind takes any free loopback port; getsockname then
    // writes the chosen port back into addr so connect reaches the listener. A backlog of 1 is
    // enough for the single connection.
    TcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
            client = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                server = accept(listener, nullptr, nullptr);
            }
        }
        // Closing the listener does not touch the connection already accepted from it; server
        // keeps working.
        close(listener);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

// ---- single options ----

TEST(WindowSize, SetsTheSideAskedForAndReadsItBack) {
    Sock s(AF_INET, SOCK_STREAM);
    const int default_rcv = getsock_tcp_windowsize(s.fd, false);
    ASSERT_GT(default_rcv, 0);
    // Only the send side is asked for here; the receive side must still match the default read
    // first.
    EXPECT_EQ(setsock_tcp_windowsize(s.fd, 65536, true), 0);
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, true), 131072);  // the kernel doubles it
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, false), default_rcv);
    // The same doubling holds for the receive side: 32768 asked for reads back as 65536.
    EXPECT_EQ(setsock_tcp_windowsize(s.fd, 32768, false), 0);
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, false), 65536);
}

TEST(WindowSize, NothingForZeroOrLessAndMinusOneOnFailure) {
    // Buffer sizes apply to any socket, so a UDP socket is enough to see that zero and negative
    // sizes return 0 and leave both sides unchanged.
    Sock s(AF_INET, SOCK_DGRAM);
    const int snd = getsock_tcp_windowsize(s.fd, true);
    const int rcv = getsock_tcp_windowsize(s.fd, false);
    EXPECT_EQ(setsock_tcp_windowsize(s.fd, 0, true), 0);
    EXPECT_EQ(setsock_tcp_windowsize(s.fd, -5, false), 0);
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, true), snd);
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, false), rcv);
    // A bad descriptor gives -1 with EBADF from the setter and -1 from the getter, and neither
    // prints anything.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(setsock_tcp_windowsize(-1, 4096, true), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(getsock_tcp_windowsize(-1, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Mss, SetOnTcpAndReadBack) {
    Sock s(AF_INET, SOCK_STREAM);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setsock_tcp_mss(s.fd, 1000), 0);
    EXPECT_EQ(getsock_tcp_mss(s.fd), 1000);
    EXPECT_EQ(setsock_tcp_mss(s.fd, 1200), 0);
    EXPECT_EQ(getsock_tcp_mss(s.fd), 1200);
    // Zero and negative sizes are skipped and return 0; the read-back three lines down still shows
    // 1200.
    EXPECT_EQ(setsock_tcp_mss(s.fd, 0), 0);  // nothing done
    EXPECT_EQ(setsock_tcp_mss(s.fd, -1), 0);
    EXPECT_EQ(getsock_tcp_mss(s.fd), 1200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each program words a refused size its own way (the full sequence below, and
// quarvel's own); the helper only reports it.
TEST(Mss, RefusedValueIsLeftToTheCallersWords) {
    // The kernel refuses a size this small with EINVAL, and the helper returns -1 without
    // printing.
    Sock s(AF_INET, SOCK_STREAM);
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(setsock_tcp_mss(s.fd, 10), -1);  // below the kernel's minimum
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The single options return -1 with errno and print nothing: their callers
// word the warning.
TEST(SingleOptions, FailuresAreReportedToTheCallerSilently) {
    // One table row per helper and failing input; the IPv6 row asks for 300 hops, above the range
    // the kernel takes, and a UDP socket refuses every TCP-level option with ENOPROTOOPT.
    Sock udp(AF_INET, SOCK_DGRAM);
    Sock udp6(AF_INET6, SOCK_DGRAM);
    const struct {
        const char *name;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"mss on udp", [&] { return setsock_tcp_mss(udp.fd, 1000); }, ENOPROTOOPT},
        {"mss on -1", [] { return setsock_tcp_mss(-1, 1000); }, EBADF},
        {"congestion on udp", [&] { return setsock_congestion(udp.fd, "reno"); }, ENOPROTOOPT},
        {"congestion on -1", [] { return setsock_congestion(-1, "reno"); }, EBADF},
        {"v4 multicast ttl", [] { return setsock_multicast_ttl(-1, false, 3); }, EBADF},
        {"v6 hops out of range", [&] { return setsock_multicast_ttl(udp6.fd, true, 300); }, EINVAL},
        {"tos", [] { return setsock_ip_tos(-1, 8); }, EBADF},
        {"nodelay on udp", [&] { return setsock_tcp_nodelay(udp.fd); }, ENOPROTOOPT},
        {"udp receiver buffer", [] { return setsock_role_buffer(-1, 0, false, true); }, EBADF},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        // errno is cleared before each call so a value left by an earlier row cannot make this row
        // pass.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name << ": " << strerror(errno);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

// Unlike the setters, the TCP getters print "getsockopt <option> failed: " with the error text and
// return -1; a UDP socket gives EOPNOTSUPP here.
TEST(Mss, ReadingFromANonTcpSocketWarns) {
    Sock s(AF_INET, SOCK_DGRAM);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getsock_tcp_mss(s.fd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("getsockopt TCP_MAXSEG failed: ") + strerror(EOPNOTSUPP) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(getsock_tcp_windowclamp(s.fd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("getsockopt TCP_WINDOW_CLAMP failed: ") + strerror(EOPNOTSUPP) + "\n");
}

// Each row is a microsecond count and the seconds and microseconds it must split into: 1500000
// becomes 1 s and 500000 us. A negative count must come out as no timeout, 0 and 0.
TEST(Timeouts, SplitMicrosecondsIntoSecondsAndMicroseconds) {
    Sock s(AF_INET, SOCK_STREAM);
    const struct {
        int32_t us;
        long sec, usec;
    } cases[] = {{1500000, 1, 500000}, {999999, 0, 999999}, {250, 0, 250}, {0, 0, 0},
                 {2000000, 2, 0},      {-1000000, 0, 0}};  // negative seconds: no timeout
    // Send and receive timeouts are set from the same value and both read back.
    for (const auto &c : cases) {
        ASSERT_EQ(setsock_send_timeout(s.fd, c.us), 0) << c.us;
        ASSERT_EQ(setsock_receive_timeout(s.fd, c.us), 0) << c.us;
        for (int opt : {SO_SNDTIMEO, SO_RCVTIMEO}) {
            struct timeval tv;
            socklen_t len = sizeof tv;
            ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, opt, &tv, &len), 0);
            // The kernel keeps ticks: what comes back is rounded up to one.
            double got_us = tv.tv_sec * 1e6 + tv.tv_usec;
            EXPECT_GE(got_us, c.sec * 1e6 + c.usec) << c.us;
            // The read-back may exceed the request by up to 10000 microseconds of rounding, never
            // fall below it.
            EXPECT_LE(got_us, c.sec * 1e6 + c.usec + 10000) << c.us;
        }
    }
}

// These wrappers return nothing; a failure shows only as "socket failed: " with the error text,
// once per call.
TEST(Timeouts, FailureWarnsSocket) {
    testing::internal::CaptureStderr();
    SetSocketOptionsSendTimeout(-1, 1000);
    SetSocketOptionsReceiveTimeout(-1, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "socket failed: Bad file descriptor\nsocket failed: Bad file descriptor\n");
    Sock s(AF_INET, SOCK_DGRAM);
    testing::internal::CaptureStderr();
    SetSocketOptionsReceiveTimeout(s.fd, -5);  // negative microseconds: refused by the kernel
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("socket failed: ") + strerror(EDOM) + "\n");
    testing::internal::CaptureStderr();
    // A valid timeout on the same socket prints nothing, so the EDOM line above came from the
    // negative value alone.
    SetSocketOptionsReceiveTimeout(s.fd, 20000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// setsock_blocking returns true on success; the O_NONBLOCK flag is read back with fcntl after each
// toggle.
TEST(Blocking, TogglesNonBlockingMode) {
    Sock s(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(setsock_blocking(s.fd, false));
    EXPECT_NE(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(setsock_blocking(s.fd, true));
    EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(setsock_blocking(-1, true));
    // A descriptor that was valid and then closed must fail like -1 does.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    close(closed);
    EXPECT_FALSE(setsock_blocking(closed, false));
}

// ---- TCP state sample ----

TEST(TcpInfo, ConnectedSocketGivesAValidSample) {
    TcpPair pair;
    // Without an accepted server side the pair never connected, and the rest of the test would
    // read nothing useful.
    ASSERT_GE(pair.server, 0);
    // Data is sent first so the connection has traffic before the sample is taken.
    ASSERT_EQ(write(pair.client, "ping", 4), 4);
    TcpStats stats;
    // These fields are preset to values gettcpinfo must leave alone, checked after the call.
    stats.connect_time_ms = 12.5;
    stats.retry = 7;
    stats.retry_prev = 3;
    gettcpinfo(pair.client, &stats);
    EXPECT_EQ(stats.valid, 1);
    EXPECT_GT(stats.mss, 0u);
    EXPECT_GT(stats.rtt_us, 0u);
    EXPECT_GT(stats.cwnd_kbytes, 0u);
    // A fresh loopback connection has no retransmits, so the total must be zero.
    EXPECT_EQ(stats.retry_tot, 0);
    // The rest is the caller's.
    EXPECT_DOUBLE_EQ(stats.connect_time_ms, 12.5);
    EXPECT_EQ(stats.retry, 7);
    EXPECT_EQ(stats.retry_prev, 3);

    struct tcp_info info;
    socklen_t len = sizeof info;
    // A raw tcp_info read cross-checks the derived fields: cwnd_kbytes is congestion window times
    // send MSS, shifted down by 10; for example 10 segments of 1448 bytes is 14480 bytes, which
    // gives 14.
    ASSERT_EQ(getsockopt(pair.client, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(stats.mss, info.tcpi_snd_mss);
    EXPECT_EQ(stats.cwnd_kbytes, (info.tcpi_snd_cwnd * info.tcpi_snd_mss) >> 10);
}

TEST(TcpInfo, UnreadableSocketGivesAnInvalidSampleWithRttOne) {
    Sock udp(AF_INET, SOCK_DGRAM);
    // Standard input, an invalid descriptor and a UDP socket all fail to give a TCP state sample;
    // each case starts from a sample marked valid.
    for (int fd : {0, -1, udp.fd}) {
        TcpStats stats;
        stats.valid = 1;
        stats.rtt_us = 500;
        stats.mss = 1448;
        stats.cwnd_kbytes = 10;
        testing::internal::CaptureStderr();
        // The failure is silent: gettcpinfo clears valid, sets rtt_us to 1 and touches no other
        // field.
        gettcpinfo(fd, &stats);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(stats.valid, 0) << fd;
        EXPECT_EQ(stats.rtt_us, 1u) << fd;
        EXPECT_EQ(stats.mss, 1448u) << fd;  // nothing else changes
        EXPECT_EQ(stats.cwnd_kbytes, 10u) << fd;
    }
}

// Every field is copied from src except retry and retry_prev, which keep the destination's values
// 1 and 2; retry_tot is copied, 13.
TEST(TcpInfo, CopyKeepsTheDestinationsIntervalRetransmits) {
    TcpStats src;
    src.valid = 1;
    src.rtt_us = 250;
    src.connect_time_ms = 0.5;
    src.cwnd_kbytes = 64;
    src.rttvar_us = 30;
    src.retry = 11;
    src.retry_prev = 12;
    src.retry_tot = 13;
    src.mss = 1448;
    TcpStats dst;
    dst.retry = 1;
    dst.retry_prev = 2;
    tcpstats_copy(&dst, &src);
    EXPECT_EQ(dst.valid, 1);
    EXPECT_EQ(dst.rtt_us, 250u);
    EXPECT_DOUBLE_EQ(dst.connect_time_ms, 0.5);
    EXPECT_EQ(dst.cwnd_kbytes, 64u);
    EXPECT_EQ(dst.rttvar_us, 30u);
    EXPECT_EQ(dst.retry_tot, 13);
    EXPECT_EQ(dst.mss, 1448u);
    EXPECT_EQ(dst.retry, 1);
    EXPECT_EQ(dst.retry_prev, 2);
}

// ---- the option sequence ----

SocketOptionRequest request_for(int fd) {
    // A default request with only the socket set; each test turns on the fields it checks, so all
    // other steps of the sequence stay at their defaults.
    SocketOptionRequest req;
    req.sock = fd;
    return req;
}

// With the default window size of zero, neither buffer may change and nothing may be printed; both
// sides are compared with a fresh socket because the defaults depend on the system.
TEST(SetSocketOptions, ZeroWindowLeavesBothBuffersAtTheDefault) {
    Sock fresh(AF_INET, SOCK_STREAM);
    Sock s(AF_INET, SOCK_STREAM);
    SocketOptionRequest req = request_for(s.fd);
    req.is_client = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, true), getsock_tcp_windowsize(fresh.fd, true));
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, false), getsock_tcp_windowsize(fresh.fd, false));
}

// For TCP and UDP alike, a client sizes only its send buffer and any other socket only its receive
// buffer: 50000 asked for reads back as 100000, and the other side matches a fresh socket.
TEST(SetSocketOptions, ClientSizesItsSendBufferOthersTheirReceiveBuffer) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        Sock fresh(AF_INET, type);
        Sock client(AF_INET, type);
        Sock server(AF_INET, type);
        SocketOptionRequest c = request_for(client.fd), s = request_for(server.fd);
        c.udp = s.udp = type == SOCK_DGRAM;
        c.is_client = true;
        c.window_size = s.window_size = 50000;
        EXPECT_EQ(SetSocketOptions(c), SockOptResult::kOk);
        EXPECT_EQ(SetSocketOptions(s), SockOptResult::kOk);
        EXPECT_EQ(getsock_tcp_windowsize(client.fd, true), 100000);
        EXPECT_EQ(getsock_tcp_windowsize(client.fd, false),
                  getsock_tcp_windowsize(fresh.fd, false));
        EXPECT_EQ(getsock_tcp_windowsize(server.fd, false), 100000);
        EXPECT_EQ(getsock_tcp_windowsize(server.fd, true), getsock_tcp_windowsize(fresh.fd, true));
    }
}

// Only a UDP socket that is not a client, given no window size, gets a receive buffer above the
// default; a UDP client and a TCP server keep it.
TEST(SetSocketOptions, UdpReceiverWithoutASizeGetsTheLargerReceiveBuffer) {
    struct Case {
        int type;
        bool is_client;
        bool larger;  // receive buffer above a fresh socket's
    };
    for (const Case &c : {Case{SOCK_DGRAM, false, true}, Case{SOCK_DGRAM, true, false},
                          Case{SOCK_STREAM, false, false}}) {
        Sock fresh(AF_INET, c.type);
        Sock s(AF_INET, c.type);
        SocketOptionRequest req = request_for(s.fd);
        req.udp = c.type == SOCK_DGRAM;
        req.is_client = c.is_client;
        EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
        const int before = getsock_tcp_windowsize(fresh.fd, false);
        const int after = getsock_tcp_windowsize(s.fd, false);
        if (c.larger) {
            // Doubled and capped by net.core.rmem_max, never below the default.
            EXPECT_GT(after, before) << "type " << c.type;
        } else {
            EXPECT_EQ(after, before) << "type " << c.type << " client " << c.is_client;
        }
        // In every case the send buffer stays at the fresh socket's value.
        EXPECT_EQ(getsock_tcp_windowsize(s.fd, true), getsock_tcp_windowsize(fresh.fd, true));
    }
}

// SetSocketOptions takes the request by reference: a refused algorithm clears req.congestion,
// while an accepted one leaves it set.
TEST(SetSocketOptions, CongestionControlByNameOrClearedWhenRefused) {
    Sock s(AF_INET, SOCK_STREAM);
    SocketOptionRequest req = request_for(s.fd);
    req.congestion = true;
    req.congestion_algo = "reno";
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_TRUE(req.congestion);
    // Zeroed so the name read back is terminated even when the kernel fills fewer bytes.
    char name[16] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
    EXPECT_STREQ(name, "reno");

    req.congestion_algo = "no-such-algo";
    testing::internal::CaptureStderr();
    // A refused algorithm is not fatal: the result is still kOk, with a warning naming the
    // algorithm and the ENOENT text.
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Attempt to set 'no-such-algo' congestion control failed: ") +
                  strerror(ENOENT) + "\n");
    EXPECT_FALSE(req.congestion);
}

// Multicast on a request without the udp flag is fatal: kExitProcess and a message on stderr.
TEST(SetSocketOptions, MulticastNeedsUdp) {
    Sock s(AF_INET, SOCK_STREAM);
    SocketOptionRequest req = request_for(s.fd);
    req.multicast = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kExitProcess);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Multicast requires -u option  failed\n");
}

// Each row is address family, requested ttl, the ttl written back into the request, and the value
// the socket must report; -1 becomes 1 both in the request and on the socket.
TEST(SetSocketOptions, MulticastHopsDefaultToOne) {
    const struct {
        bool ipv6;
        int ttl_in, ttl_out, expected;
    } cases[] = {
        {false, -1, 1, 1},
        {false, 5, 5, 5},
        {true, -1, 1, 1},
        {true, 9, 9, 9},
    };
    for (const auto &c : cases) {
        Sock s(c.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
        SocketOptionRequest req = request_for(s.fd);
        req.udp = true;
        req.multicast = true;
        req.ipv6 = c.ipv6;
        req.ttl = c.ttl_in;
        testing::internal::CaptureStderr();
        EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(req.ttl, c.ttl_out);
        if (c.ipv6) {
            EXPECT_EQ(get_int(s.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), c.expected);
        } else {
            // The IPv4 multicast TTL is read as a single byte, the IPv6 hop limit as an int.
            unsigned char ttl = 0;
            socklen_t len = sizeof ttl;
            ASSERT_EQ(getsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
            EXPECT_EQ(ttl, c.expected);
        }
    }
}

// For unicast, only a positive ttl is written to the socket; -1 and 0 leave the system default,
// and req.ttl is never rewritten.
TEST(SetSocketOptions, UnicastTtlOnlyWhenPositive) {
    Sock fresh(AF_INET, SOCK_DGRAM);
    const int default_ttl = get_int(fresh.fd, IPPROTO_IP, IP_TTL);
    for (int ttl : {-1, 0, 7}) {
        Sock s(AF_INET, SOCK_DGRAM);
        SocketOptionRequest req = request_for(s.fd);
        req.udp = true;
        req.ttl = ttl;
        EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
        EXPECT_EQ(req.ttl, ttl);
        EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TTL), ttl > 0 ? ttl : default_ttl);
    }
    Sock s(AF_INET, SOCK_DGRAM);
    SocketOptionRequest req = request_for(s.fd);
    req.ttl = 300;  // beyond what IP_TTL takes
    testing::internal::CaptureStderr();
    // The unicast ttl is tried even without the udp flag; a refused value warns with the EINVAL
    // text and the sequence continues.
    SetSocketOptions(req);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("v4 ttl failed: ") + strerror(EINVAL) + "\n");
}

TEST(SetSocketOptions, TypeOfService) {
    {
        Sock s(AF_INET, SOCK_DGRAM);
        SocketOptionRequest req = request_for(s.fd);
        req.udp = true;
        // A type of service set through the request on a UDP socket reads back unchanged and
        // prints nothing.
        req.tos = 184;
        testing::internal::CaptureStderr();
        SetSocketOptions(req);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 184);
    }
    {
        // Zero without override leaves the socket alone; with override it is set.
        Sock s(AF_INET, SOCK_DGRAM);
        set_int(s.fd, IPPROTO_IP, IP_TOS, 32);
        // The arguments are socket, IPv6, override and value, as the calls below bear out; the
        // socket starts at 32 so a skipped write is visible.
        SetSocketOptionsIPTos(s.fd, false, false, 0);
        EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 32);
        SetSocketOptionsIPTos(s.fd, false, true, 0);
        EXPECT_EQ(get_int(s.fd, IPPROTO_IP, IP_TOS), 0);
    }
    {
        // IPv6 takes every value, 0 included.
        Sock s(AF_INET6, SOCK_DGRAM);
        set_int(s.fd, IPPROTO_IPV6, IPV6_TCLASS, 32);
        SetSocketOptionsIPTos(s.fd, true, false, 0);
        // The IPv6 traffic class is written even for zero without override, so the 32 set above is
        // replaced.
        EXPECT_EQ(get_int(s.fd, IPPROTO_IPV6, IPV6_TCLASS), 0);
        SetSocketOptionsIPTos(s.fd, true, false, 136);
        EXPECT_EQ(get_int(s.fd, IPPROTO_IPV6, IPV6_TCLASS), 136);
    }
    {
        // A TCP socket keeps the ECN bits to itself: the read-back differs.
        Sock s(AF_INET, SOCK_STREAM);
        testing::internal::CaptureStderr();
        // The helper reads the value back and warns when it differs from the one asked for.
        SetSocketOptionsIPTos(s.fd, false, false, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "IP_TOS setting failed failed\n");
    }
    {
        testing::internal::CaptureStderr();
        SetSocketOptionsIPTos(-1, true, false, 8);
        SetSocketOptionsIPTos(-1, false, false, 8);
        // Each failure names the option it tried, in the order of the calls: the IPv6 one first.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "setsockopt IPV6_TCLASS failed: Bad file descriptor\n"
                  "setsockopt IP_TOS failed: Bad file descriptor\n");
    }
}

// Every TCP step of the sequence in one request, each read back afterwards; the pacing rate is in
// bytes per second, and local_only shows up as SO_DONTROUTE.
TEST(SetSocketOptions, TcpOptions) {
    Sock s(AF_INET, SOCK_STREAM);
    SocketOptionRequest req = request_for(s.fd);
    req.mss_set = true;
    req.mss = 1100;
    req.nodelay = true;
    req.enhanced = true;
    req.rx_window_clamp_set = true;
    req.rx_window_clamp = 65536;
    req.write_prefetch_set = true;
    req.write_prefetch = 16384;
    req.fq_rate_set = true;
    req.fq_rate = 12500000;
    req.local_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(getsock_tcp_mss(s.fd), 1100);
    EXPECT_EQ(get_int(s.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    // nodelay asked for stays true in the request after the sequence.
    EXPECT_TRUE(req.nodelay);
    EXPECT_EQ(getsock_tcp_windowclamp(s.fd), 65536);
    EXPECT_EQ(get_int(s.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 16384);
    uint64_t rate = 0;
    socklen_t len = sizeof rate;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &len), 0);
    EXPECT_EQ(rate, 12500000u);
    EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_DONTROUTE), 1);
}

// With enhanced set, req.nodelay is rewritten to the socket's real TCP_NODELAY state, even when
// the request did not ask for it.
TEST(SetSocketOptions, EnhancedReportsShowTheActualNoDelayState) {
    Sock s(AF_INET, SOCK_STREAM);
    set_int(s.fd, IPPROTO_TCP, TCP_NODELAY, 1);  // already on, not asked for
    SocketOptionRequest req = request_for(s.fd);
    req.enhanced = true;
    SetSocketOptions(req);
    EXPECT_TRUE(req.nodelay);

    Sock plain(AF_INET, SOCK_STREAM);
    SocketOptionRequest off = request_for(plain.fd);
    off.enhanced = true;
    off.nodelay = false;
    // A socket without TCP_NODELAY leaves the request's false as it is.
    SetSocketOptions(off);
    EXPECT_FALSE(off.nodelay);
}

// With the udp flag the TCP steps are skipped altogether: a UDP socket gives no warnings, and
// req.nodelay is not rewritten by enhanced.
TEST(SetSocketOptions, UdpSkipsTheTcpOptions) {
    Sock s(AF_INET, SOCK_DGRAM);
    SocketOptionRequest req = request_for(s.fd);
    req.udp = true;
    req.mss_set = true;
    req.mss = 1000;
    req.nodelay = true;
    req.enhanced = true;
    req.rx_window_clamp_set = true;
    req.rx_window_clamp = 4096;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(req.nodelay);
}

// A zero pacing rate is skipped even with fq_rate_set, so the socket keeps its default.
TEST(SetSocketOptions, ZeroPacingRateIsNotSet) {
    Sock s(AF_INET, SOCK_STREAM);
    uint64_t before = 0, after = 0;
    socklen_t len = sizeof before;
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_MAX_PACING_RATE, &before, &len), 0);
    SocketOptionRequest req = request_for(s.fd);
    req.fq_rate_set = true;
    req.fq_rate = 0;
    SetSocketOptions(req);
    ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_MAX_PACING_RATE, &after, &len), 0);
    EXPECT_EQ(after, before);
}

// Without the udp flag the TCP steps run on this UDP socket and each fails; the sequence goes on,
// so all three warnings appear in this order and SO_DONTROUTE is still set.
TEST(SetSocketOptions, FailuresWarnWithTheOptionNameAndGoOn) {
    Sock s(AF_INET, SOCK_DGRAM);  // TCP options on a UDP socket all fail
    SocketOptionRequest req = request_for(s.fd);
    req.nodelay = true;
    req.rx_window_clamp_set = true;
    req.rx_window_clamp = 4096;
    req.write_prefetch_set = true;
    req.write_prefetch = 4096;
    req.local_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    const std::string err = strerror(ENOPROTOOPT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setsockopt TCP_NODELAY failed: " + err + "\n" +
                  "setsockopt TCP_WINDOW_CLAMP failed: " + err + "\n" +
                  "setsockopt TCP_NOTSENT_LOWAT failed: " + err + "\n");
    EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_DONTROUTE), 1);  // the later step still ran
}

// A refused segment size is not fatal: the result is kOk, the warning names the size, and
// TCP_NODELAY is still set later in the sequence.
TEST(SetSocketOptions, RefusedMssWarnsAndTheSequenceGoesOn) {
    Sock s(AF_INET, SOCK_STREAM);
    SocketOptionRequest req = request_for(s.fd);
    req.mss_set = true;
    req.mss = 10;  // below the kernel's minimum
    req.nodelay = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SetSocketOptions(req), SockOptResult::kOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: attempt to set TCP maxmimum segment size to 10 failed\n");
    EXPECT_EQ(get_int(s.fd, IPPROTO_TCP, TCP_NODELAY), 1);

    // Without TEST_MSS_SET the size is not touched.
    Sock plain(AF_INET, SOCK_STREAM);
    // With mss_set false the size 10 is never tried, so no warning appears.
    SocketOptionRequest unset = request_for(plain.fd);
    unset.mss = 10;
    testing::internal::CaptureStderr();
    SetSocketOptions(unset);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- tap device (root) ----

// Runs fn in a child in a network namespace of its own; returns its exit code
// and what it printed on stderr.
template <typename Fn>
int in_own_netns(Fn fn, std::string *err) {
    // If the pipe cannot be made, -1 is returned before any child exists.
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stderr goes into the pipe so the parent can compare it with an expected
        // text.
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        // Exit code 100 marks a failed unshare, which needs root.
        if (unshare(CLONE_NEWNET) != 0) _exit(100);
        // _exit ends the child without running exit handlers or the test framework's teardown in
        // the copied process; only the low 8 bits of fn's return reach the parent.
        _exit(fn());
    }
    // The parent must close its copy of the write end, or read would never see end of file and the
    // loop would block once the child exits.
    close(pipefd[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, like a failed pipe.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SetSocketOptions, TapDeviceIsCreatedAndBound) {
    // Both skips come before the fork, so an unprivileged run reports skipped rather than a
    // failure code.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a tap device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::string err;
    int rc = in_own_netns(
        [] {
            // Each return code below names the first check that failed, so rc alone tells which
            // step went wrong.
            int sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            if (sock < 0) return 1;
            SocketOptionRequest req;
            req.sock = sock;
            req.tap_dev = true;
            // With no device name given, the request opens a tap, stores its descriptor in
            // tuntap_fd and its kernel-chosen name in tap_name.
            if (SetSocketOptions(req) != SockOptResult::kOk) return 2;
            if (req.tuntap_fd < 0) return 3;
            // The kernel names the first tap of a fresh namespace.
            if (std::string(req.tap_name) != "tap0") return 4;
            if (if_nametoindex(req.tap_name) == 0) return 5;
            // A named device, taken from the client's device name.
            int sock2 = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            SocketOptionRequest named;
            named.sock = sock2;
            named.tap_dev = true;
            named.is_client = true;
            named.host_device = "c1tap0";
            named.bind_device = "wrong0";
            if (SetSocketOptions(named) != SockOptResult::kOk) return 6;
            if (named.tap_name[0] != '\0') return 7;
            if (if_nametoindex("c1tap0") == 0) return 8;
            return 0;
        },
        &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
}

// Returns false when the interface cannot be read as well as when it is down.
bool device_up(const char *name) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // At most IFNAMSIZ-1 bytes are copied, so the memset leaves the terminator in place.
    memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
    close(fd);
    return up;
}

// On a packet socket getsockname gives a sockaddr_ll whose ifindex is the device the socket is
// bound to; -1 if it cannot be read.
int bound_index(int sock) {
    sockaddr_ll ll{};
    socklen_t len = sizeof ll;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&ll), &len) != 0) return -1;
    return ll.sll_ifindex;
}

// A device the request makes is brought up; one somebody else made keeps
// its state; a device already held open is bound again without a second
// attach, which the kernel would refuse.
TEST(SetSocketOptions, TapDeviceIsUpAndReusedWhileHeldOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a tap device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::string err;
    int rc = in_own_netns(
        [] {
            SocketOptionRequest made;
            made.sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            made.tap_dev = true;
            if (SetSocketOptions(made) != SockOptResult::kOk) return 1;
            // A device the request made itself must come up.
            if (!device_up(made.tap_name)) return 2;
            SocketOptionRequest again;
            again.sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            again.tap_dev = true;
            // Passing the open descriptor and the device's name makes the request reuse it:
            // tuntap_fd stays the same and the socket is still bound to that device's index.
            again.bind_device = made.tap_name;
            again.tuntap_fd = made.tuntap_fd;
            if (SetSocketOptions(again) != SockOptResult::kOk) return 3;
            if (again.tuntap_fd != made.tuntap_fd) return 4;
            if (bound_index(again.sock) != static_cast<int>(if_nametoindex(made.tap_name)))
                return 5;
            // A persistent device left down by whoever made it.
            const int keep = open("/dev/net/tun", O_RDWR);
            struct ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            memcpy(ifr.ifr_name, "keep0", 5);
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            if (ioctl(keep, TUNSETIFF, &ifr) != 0 || ioctl(keep, TUNSETPERSIST, 1) != 0) return 6;
            close(keep);
            SocketOptionRequest theirs;
            theirs.sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            theirs.tap_dev = true;
            theirs.bind_device = "keep0";
            // Binding to a device the request did not make must leave it down.
            if (SetSocketOptions(theirs) != SockOptResult::kOk) return 7;
            if (device_up("keep0")) return 8;
            return 0;
        },
        &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
}

// A device that is not a tap, and a socket that cannot bind a link-layer address, both end in
// kStopThread with a warning each, in that order.
TEST(SetSocketOptions, TapDeviceFailuresStopTheThread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a tap device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::string err;
    int rc = in_own_netns(
        [] {
            // The name of an existing device that is no tap: refused.
            SocketOptionRequest lo;
            lo.sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            lo.tap_dev = true;
            lo.bind_device = "lo";
            if (SetSocketOptions(lo) != SockOptResult::kStopThread) return 1;
            // After the refused TUNSETIFF the descriptor stays open in the request, for the caller
            // to close.
            if (lo.tuntap_fd < 0) return 2;  // left open for the caller to close
            // A socket that cannot bind to a link-layer address.
            SocketOptionRequest udp;
            udp.sock = socket(AF_INET, SOCK_DGRAM, 0);
            udp.tap_dev = true;
            if (SetSocketOptions(udp) != SockOptResult::kStopThread) return 3;
            return 0;
        },
        &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, std::string("tunsetiff failed: ") + strerror(EINVAL) + "\n" +
                       "tap bind failed: " + strerror(EAFNOSUPPORT) + "\n");
}

}  // namespace
