// quarvel's name resolution and its record through the shared address fills.
#include "quarvel/sockaddr_settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/quarvel/record_support.h"
#include "tests/support/isolated.h"
#include "tests/common/socket_checks.h"

namespace {

using sockchecks::expect_filled;
using sockchecks::text_of;

using quarveltest::Record;

// Each case gives the host, whether IPv6 is asked for, and the address text expected back in the
// storage.
TEST(QuarvelResolve, LoopbackNamesAndAddresses) {
    // Only names the hosts file or the text itself answers: nothing leaves the machine.
    struct Case {
        const char *host;
        bool ipv6;
        const char *expect;
    };
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"127.0.0.1", true, "127.0.0.1"},  // no IPv6 result: IPv4
        {"::1", true, "::1"},
        {"::1", false, "::1"},  // a literal keeps its family
        {"localhost", false, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        sockaddr_storage a;
        // Filled with 0xab first, so a field the call leaves unwritten cannot pass expect_filled
        // by being zero already.
        memset(&a, 0xab, sizeof a);
        SockAddr_setHostname(c.host, &a, c.ipv6);
        expect_filled(a, c.expect, std::string(c.host) + (c.ipv6 ? " ipv6" : " ipv4"));
    }
}

TEST(QuarvelResolve, FailurePrintsTheResolversTextAndExitsTwo) {
    // Without a reachable resolver a lookup fails as a temporary failure.
    const std::string host = "no-such-host.invalid";
    for (bool ipv6 : {false, true}) {
        // The lookup runs in an isolated child whose exit status and stderr come back in r.
        const testsupport::ChildResult r = testsupport::run_isolated([&] {
            sockaddr_storage a;
            SockAddr_setHostname(host.c_str(), &a, ipv6);
            // Printed only if SockAddr_setHostname returns; the expected stderr has no such line,
            // so a failed lookup must end the child with status 2 before reaching it.
            fprintf(stderr, "resolved\n");
        });
        SKIP_WITHOUT_ISOLATION(r);
        EXPECT_EQ(r.status, 2) << r.err;
        // The resolver's text may be either the temporary failure or the unknown name, each
        // printed as "error: " followed by gai_strerror's text and a newline.
        EXPECT_TRUE(r.err == std::string("error: ") + gai_strerror(EAI_AGAIN) + "\n" ||
                    r.err == std::string("error: ") + gai_strerror(EAI_NONAME) + "\n")
            << r.err;
    }
}

TEST(QuarvelAddresses, RequestCarriesTheRecordWithoutIncrementsOrSharing) {
    Record r;
    thread_Settings *s = r.s;
    s->thread_mode = kMode_Client;
    s->option_flags |= OPT_IPV6;
    s->host = strdup("::1");
    s->local_host = strdup("::1");
    s->port = 5003;
    s->bind_port = 6000;
    s->sock = 42;
    SockAddr_setHostname("::7", &s->peer, true);  // a peer the record holds already
    // Every field is copied from the record as it stands, while the three increments stay 0 and
    // the bind port is not shared.
    const SockAddrRequest req = SockAddr_request(s);
    EXPECT_TRUE(req.is_client);
    EXPECT_TRUE(req.ipv6);
    EXPECT_EQ(req.host, s->host);
    EXPECT_EQ(req.local_host, s->local_host);
    EXPECT_EQ(req.port, 5003);
    EXPECT_EQ(req.bind_port, 6000);
    EXPECT_EQ(req.sock, 42);
    EXPECT_FALSE(req.share_bind_port);
    EXPECT_EQ(req.dstip_incr, 0);
    EXPECT_EQ(req.srcip_incr, 0);
    EXPECT_EQ(req.srcport_incr, 0);
    EXPECT_EQ(SockAddr_isZeroAddress(&req.peer), 0);  // filled anew every time
    s->sock = -1;

    // Only the client role sets is_client; a listener's request reports false.
    s->thread_mode = kMode_Listener;
    EXPECT_FALSE(SockAddr_request(s).is_client);
}

TEST(QuarvelAddresses, PeerIsAlwaysResolvedAnew) {
    Record r;
    thread_Settings *s = r.s;
    s->thread_mode = kMode_Client;
    s->host = strdup("127.0.0.1");
    s->peer = {};
    SockAddr_setHostname("127.0.0.9", &s->peer, false);
    SockAddrRequest req = SockAddr_request(s);
    SockAddr_remoteAddr(req, SockAddr_setHostname);
    EXPECT_EQ(text_of(req.peer), "127.0.0.1");
    // s->port is not set in this test, yet the peer comes out on port 5001; 16 bytes is the size
    // of an IPv4 sockaddr_in.
    EXPECT_EQ(SockAddr_getPort(&req.peer), 5001);
    EXPECT_EQ(req.peer_len, 16u);
}

TEST(QuarvelAddresses, ClientBindsItsBindPortAloneOtherRolesTheTestPort) {
    struct Case {
        ThreadMode mode;
        uint16_t bind_port;
        uint16_t expect_port;
    };
    // A client binds bind_port as given, and with 0 its local address keeps port 0; a listener
    // binds the test port 5001 whatever bind_port holds.
    const Case cases[] = {
        {kMode_Client, 0, 0},
        {kMode_Client, 6000, 6000},  // no increment, no port reuse
        {kMode_Listener, 6000, 5001},
    };
    for (const Case &c : cases) {
        Record r;
        thread_Settings *s = r.s;
        s->thread_mode = c.mode;
        s->local_host = strdup("127.0.0.1");
        s->bind_port = c.bind_port;
        // A real socket, so that SO_REUSEPORT can be read back after SockAddr_localAddr.
        s->sock = socket(AF_INET, SOCK_DGRAM, 0);
        SockAddrRequest req = SockAddr_request(s);
        SockAddr_localAddr(req, SockAddr_setHostname);
        EXPECT_EQ(text_of(req.local), "127.0.0.1");
        EXPECT_EQ(req.local_len, 16u);
        EXPECT_EQ(SockAddr_getPort(&req.local), c.expect_port) << "mode " << c.mode;
        int reuse = -1;
        socklen_t len = sizeof reuse;
        ASSERT_EQ(getsockopt(s->sock, SOL_SOCKET, SO_REUSEPORT, &reuse, &len), 0);
        // No role turns on SO_REUSEPORT, the client's fixed 6000 included.
        EXPECT_EQ(reuse, 0) << "mode " << c.mode;
        close(s->sock);
        s->sock = -1;
    }
}

}  // namespace
