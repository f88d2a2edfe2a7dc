// toril's settings record through the shared socket-address helpers.
#include "toril/core/sockaddr_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/isolated.h"
#include "tests/common/socket_checks.h"

namespace {

using sockchecks::expect_filled;
using sockchecks::text_of;

// Owns one settings record set to the given mode; the destructor closes sock only when it is 0 or
// more, then hands the record to Settings_Destroy, so tests that open a socket need not close it.
struct Record {
    thread_Settings *s = new thread_Settings;
    explicit Record(ThreadMode mode) {
        Settings_Initialize(s);
        s->thread_mode = mode;
    }
    ~Record() {
        if (s->sock >= 0) close(s->sock);
        Settings_Destroy(s);
    }
};

TEST(SockAddrSettings, RequestCarriesTheRecordsFields) {
    Record r(kMode_Client);
    thread_Settings *s = r.s;
    s->option_flags |= OPT_IPV6;
    s->host = strdup("::1");
    s->local_host = strdup("::1");
    s->port = 5003;
    s->bind_port = 6000;
    s->dstip_index = 1;
    s->srcip_index = 2;
    s->srcport_index = 3;
    s->sock = socket(AF_INET6, SOCK_DGRAM, 0);
    s->bind_device = strdup("eth9");
    // EXPECT_EQ on the char pointers compares addresses, so the request must carry the record's
    // own host strings rather than copies.
    const SockAddrRequest req = SockAddr_request(s);
    EXPECT_TRUE(req.is_client);
    EXPECT_TRUE(req.ipv6);
    EXPECT_EQ(req.host, s->host);
    EXPECT_EQ(req.local_host, s->local_host);
    EXPECT_EQ(req.port, 5003);
    EXPECT_EQ(req.bind_port, 6000);
    EXPECT_EQ(req.dstip_incr, 1);
    EXPECT_EQ(req.srcip_incr, 2);
    EXPECT_EQ(req.srcport_incr, 3);
    EXPECT_EQ(req.sock, s->sock);
    EXPECT_TRUE(req.has_ifname);
    EXPECT_TRUE(req.share_bind_port);  // parallel streams share the bind port range

    // Every mode other than client, unknown included, must yield is_client false.
    for (ThreadMode mode : {kMode_Server, kMode_Listener, kMode_Unknown}) {
        s->thread_mode = mode;
        EXPECT_FALSE(SockAddr_request(s).is_client) << mode;
    }
}

// --- toril's resolution ---

TEST(SockAddrResolve, LoopbackNamesAndAddresses) {
    // Only names the hosts file or the text itself answers: nothing leaves the machine.
    struct Case {
        const char *host;
        bool ipv6;
        const char *expect;
    };
    // The third case asks for IPv4 with an IPv6 literal and still expects ::1, so the address text
    // decides the family over the flag.
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"::1", true, "::1"},
        {"::1", false, "::1"},  // second lookup, AF_INET6
        {"localhost", false, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        sockaddr_storage a;
        // Prefilling with a non-zero pattern keeps a fill that writes nothing from looking like
        // zeroed storage.
        memset(&a, 0xab, sizeof a);
        SockAddr_setHostname(c.host, &a, c.ipv6);
        expect_filled(a, c.expect, std::string(c.host) + (c.ipv6 ? " ipv6" : " ipv4"));
    }
}

TEST(SockAddrResolve, FailuresPrintTheirTextAndExitTwo) {
    // Without a reachable resolver a lookup fails as a temporary failure.
    struct Case {
        bool ipv6;
        std::string texts[2];  // either is right
    };
    const std::string host = "no-such-host.invalid";
    const Case cases[] = {
        {true, {"ERROR: failed to find an ip address for host '" + host + "'\n", ""}},
        {false, {host + ": Host name lookup failure\n", host + ": Unknown host\n"}},
    };
    for (const Case &c : cases) {
        // The lookup runs in a child process because a failed lookup exits; reaching the fprintf
        // would put "resolved" on stderr and break the text match.
        const testsupport::ChildResult r = testsupport::run_isolated([&] {
            sockaddr_storage a;
            SockAddr_setHostname(host.c_str(), &a, c.ipv6);
            fprintf(stderr, "resolved\n");
        });
        // Skips the case when the child could not be run in isolation, so status and err are not
        // checked against a run that never happened.
        SKIP_WITHOUT_ISOLATION(r);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(r.err == c.texts[0] || r.err == c.texts[1]) << r.err;
    }
}

// --- The record through the shared fills ---

TEST(SockAddrSettings, ClientPeerIsResolvedIncrementedAndKept) {
    Record r(kMode_Client);
    thread_Settings *s = r.s;
    s->host = strdup("127.0.0.1");
    s->dstip_index = 2;
    SockAddr_remoteAddr(s);
    EXPECT_EQ(text_of(s->peer), "127.0.0.3");
    EXPECT_EQ(SockAddr_getPort(&s->peer), 5001);
    EXPECT_EQ(s->peer_len, 16u);

    // Already set: left as it is (the listener's peer comes from accept).
    s->port = 7000;
    // The peer is already filled, so the new port 7000 is ignored and 5001 stays.
    SockAddr_remoteAddr(s);
    EXPECT_EQ(SockAddr_getPort(&s->peer), 5001);
}

TEST(SockAddrSettings, ClientLocalAddressWithBindPort) {
    Record r(kMode_Client);
    thread_Settings *s = r.s;
    s->local_host = strdup("127.0.0.1");
    s->srcip_index = 1;
    s->bind_port = 6000;
    s->srcport_index = 2;
    s->sock = socket(AF_INET, SOCK_DGRAM, 0);
    SockAddr_localAddr(s);
    EXPECT_EQ(text_of(s->local), "127.0.0.2");
    EXPECT_EQ(SockAddr_getPort(&s->local), 6002);
    EXPECT_EQ(s->local_len, 16u);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    // Binding with a bind port must also set SO_REUSEPORT on the socket, matching the shared bind
    // port range that parallel streams use.
    ASSERT_EQ(getsockopt(s->sock, SOL_SOCKET, SO_REUSEPORT, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
}

TEST(SockAddrSettings, ListenerLocalAddressIsTheWildcardOnTheTestPort) {
    Record r(kMode_Listener);
    thread_Settings *s = r.s;
    s->option_flags |= OPT_IPV6;
    s->port = 5010;
    // With no local host, a listener binds the IPv6 wildcard on the test port; the length of 28 is
    // the size of an IPv6 address record.
    SockAddr_localAddr(s);
    EXPECT_EQ(text_of(s->local), "::");
    EXPECT_EQ(SockAddr_getPort(&s->local), 5010);
    EXPECT_EQ(s->local_len, 28u);
}

TEST(SockAddrSettings, InterfaceNameBecomesTheBindDevice) {
    Record r(kMode_Server);
    thread_Settings *s = r.s;
    s->sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; only the loopback address matters, since it maps
    // to the interface "lo".
    ASSERT_EQ(bind(s->sock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(SockAddr_Ifrname(s), 0);
    ASSERT_NE(s->bind_device, nullptr);
    EXPECT_STREQ(s->bind_device, "lo");

    // A name already known stays.
    free(s->bind_device);
    s->bind_device = strdup("eth9");
    // A bind device already set is kept and still counts as success.
    EXPECT_EQ(SockAddr_Ifrname(s), 0);
    EXPECT_STREQ(s->bind_device, "eth9");
}

TEST(SockAddrSettings, NoInterfaceLeavesTheBindDeviceUnset) {
    Record r(kMode_Server);
    thread_Settings *s = r.s;
    s->sock = socket(AF_INET, SOCK_DGRAM, 0);  // unbound: 0.0.0.0 is on no interface
    // With no interface found, the call returns -1 and does not set a name.
    EXPECT_EQ(SockAddr_Ifrname(s), -1);
    EXPECT_EQ(s->bind_device, nullptr);
}

}  // namespace
