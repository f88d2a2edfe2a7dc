// quarvel's socket options applied from its settings record, on real sockets.
#include "quarvel/sockopt_settings.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/sockopt.h"
#include "tests/quarvel/record_support.h"
#include "tests/common/socket_checks.h"

namespace {

using sockchecks::get_int;
using sockchecks::Sock;

using quarveltest::Record;

TEST(QuarvelSocketOptions, TcpClientSequence) {
    Record r;
    r.s->thread_mode = kMode_Client;
    r.s->window_size = 40000;
    r.s->tos = 1;  // no read-back: no warning although TCP drops the ECN bits
    r.s->mss = 1000;
    r.s->option_flags |= OPT_NODELAY;
    Sock s(AF_INET, SOCK_STREAM);
    // Stderr is captured to show that window, TOS, MSS and no-delay requests on a fresh TCP socket
    // produce no warning.
    testing::internal::CaptureStderr();
    SetSocketOptions(r.s, s.fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Linux keeps twice the size given to SO_SNDBUF, so the 40000 asked for reads back as 80000 on
    // the send side, the buffer a client sets.
    EXPECT_EQ(getsock_tcp_windowsize(s.fd, true), 80000);
    EXPECT_EQ(getsock_tcp_mss(s.fd), 1000);  // read back equal: silent
    EXPECT_EQ(get_int(s.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get_int(s.fd, SOL_SOCKET, SO_DONTROUTE), 0);  // not one of quarvel's options
}

TEST(QuarvelSocketOptions, BufferOfTheRole) {
    struct Case {
        int type;
        ThreadMode mode;
        int32_t window_size;
        bool send_side;  // the buffer that changes
        bool larger;     // only above a fresh socket's (UDP receiver default), else doubled
    };
    const Case cases[] = {
        {SOCK_STREAM, kMode_Client, 50000, true, false},
        {SOCK_STREAM, kMode_Listener, 50000, false, false},
        {SOCK_DGRAM, kMode_Listener, 50000, false, false},
        {SOCK_DGRAM, kMode_Listener, 0, false, true},  // a UDP receiver's larger default
    };
    for (const Case &c : cases) {
        Record r;
        r.s->thread_mode = c.mode;
        r.s->window_size = c.window_size;
        if (c.type == SOCK_DGRAM) r.s->option_flags |= OPT_UDP;
        // fresh is an untouched socket of the same type, the baseline for the default case and for
        // the buffer that must not change.
        Sock fresh(AF_INET, c.type);
        Sock s(AF_INET, c.type);
        SetSocketOptions(r.s, s.fd);
        const int before = getsock_tcp_windowsize(fresh.fd, c.send_side);
        const int after = getsock_tcp_windowsize(s.fd, c.send_side);
        if (c.larger) {
            EXPECT_GT(after, before) << "type " << c.type;
        } else {
            // A window of 50000 reads back as 100000 once the kernel doubles it.
            EXPECT_EQ(after, 2 * c.window_size) << "type " << c.type << " mode " << c.mode;
        }
        // The other direction's buffer keeps the fresh socket's size.
        EXPECT_EQ(getsock_tcp_windowsize(s.fd, !c.send_side),
                  getsock_tcp_windowsize(fresh.fd, !c.send_side));
    }
}

TEST(QuarvelSocketOptions, MssInQuarvelsWords) {
    struct Case {
        int type;
        int mss;
        std::string err;
    };
    // Only a TCP socket with a positive mss tries to set the segment size; a refusal prints this
    // two-line warning and nothing else.
    const Case cases[] = {
        {SOCK_STREAM, 10,  // below the kernel's minimum
         "WARNING: attempt to set TCP maxmimum segment size to 10 failed.\n"
         "Setting the MSS may not be implemented on this OS.\n"},
        {SOCK_STREAM, 0, ""},   // nothing asked for
        {SOCK_STREAM, -1, ""},  // nor here
        {SOCK_DGRAM, 10, ""},   // UDP: no TCP options at all
    };
    for (const Case &c : cases) {
        Record r;
        r.s->thread_mode = kMode_Client;
        r.s->mss = c.mss;
        r.s->option_flags |= OPT_NODELAY;
        if (c.type == SOCK_DGRAM) r.s->option_flags |= OPT_UDP;
        Sock s(AF_INET, c.type);
        testing::internal::CaptureStderr();
        SetSocketOptions(r.s, s.fd);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << "mss " << c.mss;
        // The sequence goes on after a refused size.
        if (c.type == SOCK_STREAM) {
            // OPT_NODELAY is set in every case, so reading TCP_NODELAY as 1 shows the steps after
            // the MSS still ran.
            EXPECT_EQ(get_int(s.fd, IPPROTO_TCP, TCP_NODELAY), 1);
        }
    }
}

TEST(QuarvelSocketOptions, MulticastTtlOnlyWhenPositive) {
    Record r;
    r.s->option_flags |= OPT_UDP | OPT_MULTICAST;
    r.s->ttl = -1;  // quarvel sets hops only for a positive value
    Sock m(AF_INET, SOCK_DGRAM);
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    // The multicast TTL a fresh UDP socket starts with, to show that ttl -1 leaves it alone.
    ASSERT_EQ(getsockopt(m.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    const unsigned char fresh = ttl;
    testing::internal::CaptureStderr();
    SetSocketOptions(r.s, m.fd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A non-positive ttl is neither applied nor replaced in the record.
    EXPECT_EQ(r.s->ttl, -1);
    ASSERT_EQ(getsockopt(m.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, fresh);

    r.s->ttl = 4;
    SetSocketOptions(r.s, m.fd);
    ASSERT_EQ(getsockopt(m.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 4);

    testing::internal::CaptureStderr();
    // On descriptor -1 the TTL setsockopt fails with EBADF, and the failure is printed with
    // strerror's text.
    SetSocketOptions(r.s, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "multicast ttl failed: Bad file descriptor\n");
}

TEST(QuarvelSocketOptions, TosFailureWarnsAndGoesOn) {
    Record r;
    r.s->tos = 8;
    r.s->option_flags |= OPT_NODELAY;
    testing::internal::CaptureStderr();
    // Descriptor -1 makes each step fail; both warnings appear, TOS first, showing that a failed
    // step does not stop those after it.
    SetSocketOptions(r.s, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setsockopt IP_TOS failed: Bad file descriptor\n"
              "setsockopt TCP_NODELAY failed: Bad file descriptor\n");
}

TEST(QuarvelSocketOptionsDeathTest, RefusedCongestionControlEndsTheProcess) {
    Record r;
    r.s->option_flags |= OPT_CONGESTION;
    r.s->congestion_algo = strdup("no-such-algo");
    Sock s(AF_INET, SOCK_STREAM);
    // EXPECT_EXIT runs the call in a child process; the anchored pattern requires exit code 1 and
    // stderr to be exactly this line, with ENOENT's text for the unknown algorithm.
    EXPECT_EXIT(SetSocketOptions(r.s, s.fd), testing::ExitedWithCode(1),
                std::string("^Attempt to set 'no-such-algo' congestion control failed: ") +
                    strerror(ENOENT) + "\n$");

    // An algorithm the system has is set, and the process goes on.
    free(r.s->congestion_algo);
    // Reno is built into the Linux kernel, so this name is always accepted; s is still open
    // because only the child exited.
    r.s->congestion_algo = strdup("reno");
    SetSocketOptions(r.s, s.fd);
    // TCP_CONGESTION names fit in 16 bytes, so this buffer holds any name the kernel returns.
    char name[16] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(getsockopt(s.fd, IPPROTO_TCP, TCP_CONGESTION, name, &len), 0);
    EXPECT_STREQ(name, "reno");
}

}  // namespace
