/*
 * Checks the SockAddr helpers on sockaddr_storage values that make_addr builds from address
 * literals. The areas covered are address and port arithmetic, classification, equality,
 * accessors, plain and hidden text, lookups in address lists and by name, filling a request's peer
 * and local address, and a bound socket's interface name. The fill tests pass literal_resolver,
 * which records every call in the shared resolved vector. request() clears that vector, so each
 * fill test builds its request through request() before counting calls. Tests needing a failing
 * resolver or a link-local address run in an isolated child and are skipped where isolation is
 * unavailable.
 */
#include "common/sockaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/isolated.h"
#include "tests/common/socket_checks.h"

namespace {

using sockchecks::Sock;
using sockchecks::text_of;

// Tries IPv4 first, then IPv6, and writes the port in network order. A literal that neither parses
// is a test failure and leaves zeroed storage.
sockaddr_storage make_addr(const char *text, uint16_t port = 0) {
    sockaddr_storage a;
    // Zeroing matters because tests compare whole storages with memcmp and check the bytes past
    // the address.
    memset(&a, 0, sizeof a);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
    } else {
        ADD_FAILURE() << "bad address in test: " << text;
    }
    return a;
}

// Builds zeroed storage carrying only the family, for families the helpers do not handle.
sockaddr_storage with_family(sa_family_t family) {
    sockaddr_storage a;
    memset(&a, 0, sizeof a);
    a.ss_family = family;
    return a;
}

// The length comes from the helper under test: 16 for IPv4 and 28 for IPv6.
bool bind_to(int fd, const sockaddr_storage &a) {
    return bind(fd, reinterpret_cast<const sockaddr *>(&a), SockAddr_get_sizeof_sockaddr(&a)) == 0;
}

// --- Address arithmetic ---

TEST(SockAddrIncr, AddsToTheLastWordAndWrapsWithinTheLastOctet) {
    struct Case {
        const char *from;
        int n;
        const char *to;
    };
    // Worked cases: 250 + 10 = 260 wraps to 4 without carrying. Adding 256 leaves the last octet
    // and adds 1 to the third, 0 to 1. Adding 0x10000 raises the second octet. 255 + 1 in the
    // third octet wraps to 0 and its carry lands in the last octet, 1 to 2.
    const Case cases[] = {
        {"10.0.0.1", 1, "10.0.0.2"},
        {"10.0.0.1", 0, "10.0.0.1"},
        {"10.0.0.254", 1, "10.0.0.255"},
        {"10.0.0.255", 1, "10.0.0.0"},  // wraps, no carry
        {"10.0.0.250", 10, "10.0.0.4"},
        {"10.0.0.1", 255, "10.0.0.0"},
        {"10.0.0.1", 256, "10.0.1.1"},
        {"192.168.3.7", 0x10000, "192.169.3.7"},
        {"10.0.255.1", 256, "10.0.0.2"},  // the sum runs in host order: carry to the right
        {"fd00::1", 1, "fd00::2"},
        {"fd00::ff", 1, "fd00::"},  // wraps within the last octet
        {"fd00::1:2:3:4", 2, "fd00::1:2:3:6"},
        {"fd00::1:2:3:4", 0x100, "fd00::1:2:3:104"},
        {"fd00:1:2:3:4:5:6:7", 1, "fd00:1:2:3:4:5:6:8"},
    };
    // The port is set to 5001 and checked after each case, showing the increment touches only the
    // address.
    for (const Case &c : cases) {
        sockaddr_storage a = make_addr(c.from, 5001);
        SockAddr_incrAddress(&a, c.n);
        EXPECT_EQ(text_of(a), c.to) << c.from << " + " << c.n;
        EXPECT_EQ(SockAddr_getPort(&a), 5001) << c.from;
    }
}

TEST(SockAddrIncr, OtherFamiliesAreLeftAlone) {
    for (sa_family_t family : {sa_family_t{AF_UNSPEC}, sa_family_t{AF_UNIX}, sa_family_t{AF_PACKET},
                               sa_family_t{0xffff}}) {
        sockaddr_storage a = with_family(family);
        // Every byte after the family is set to 0x5a, so any write by the three calls would show
        // up in the memcmp.
        memset(reinterpret_cast<char *>(&a) + sizeof a.ss_family, 0x5a,
               sizeof a - sizeof a.ss_family);
        const sockaddr_storage before = a;
        SockAddr_incrAddress(&a, 1);
        SockAddr_setPort(&a, 80);
        SockAddr_setAddressAny(&a);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << family;
        EXPECT_EQ(SockAddr_getPort(&a), 0) << family;
    }
}

// 0x1389 is 5001. For both sockaddr_in and sockaddr_in6 the port sits at byte offset 2, high byte
// first. Changing the port must leave the address text unchanged.
TEST(SockAddrPort, HostOrderInAndOutNetworkOrderInside) {
    for (const char *text : {"10.1.2.3", "fd00::7"}) {
        sockaddr_storage a = make_addr(text);
        SockAddr_setPort(&a, 0x1389);
        EXPECT_EQ(SockAddr_getPort(&a), 0x1389) << text;
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&a) + 2;  // port of both forms
        EXPECT_EQ(raw[0], 0x13) << text;
        EXPECT_EQ(raw[1], 0x89) << text;
        SockAddr_setPort(&a, 65535);
        EXPECT_EQ(SockAddr_getPort(&a), 65535) << text;
        SockAddr_setPortAny(&a);
        EXPECT_EQ(SockAddr_getPort(&a), 0) << text;
        EXPECT_EQ(text_of(a), text);
    }
}

TEST(SockAddrAny, WildcardKeepsFamilyAndPort) {
    sockaddr_storage v4 = make_addr("10.1.2.3", 7);
    SockAddr_setAddressAny(&v4);
    EXPECT_EQ(text_of(v4), "0.0.0.0");
    EXPECT_EQ(SockAddr_getPort(&v4), 7);
    sockaddr_storage v6 = make_addr("fd00::7", 8);
    SockAddr_setAddressAny(&v6);
    EXPECT_EQ(text_of(v6), "::");
    EXPECT_EQ(SockAddr_getPort(&v6), 8);
}

// --- Classification ---

TEST(SockAddrClassify, Table) {
    struct Case {
        const char *text;
        bool ipv6, multicast, linklocal;
    };
    const Case cases[] = {
        {"239.1.1.1", false, true, false},
        {"250.0.0.1", false, true, false},
        {"224.0.0.0", false, true, false},
        {"255.255.255.255", false, true, false},
        {"223.255.255.255", false, false, false},
        {"127.0.0.1", false, false, false},
        {"169.254.1.1", false, false, false},  // IPv4 is never link-local
        {"ff02::1", true, true, false},
        {"ff00::", true, true, false},
        {"ffff:ffff::", true, true, false},
        {"feff::1", true, false, false},
        {"fe80::1", true, false, true},
        {"febf:ffff::1", true, false, true},
        {"fec0::1", true, false, false},
        {"fe7f::1", true, false, false},
        {"::1", true, false, false},
        {"::ffff:239.1.1.1", true, false, false},  // mapped: the IPv6 rules apply
    };
    for (const Case &c : cases) {
        const sockaddr_storage a = make_addr(c.text);
        EXPECT_EQ(SockAddr_isIPv6(&a), c.ipv6) << c.text;
        EXPECT_EQ(SockAddr_isMulticast(&a), c.multicast) << c.text;
        EXPECT_EQ(SockAddr_isLinklocal(&a), c.linklocal) << c.text;
        EXPECT_EQ(SockAddr_get_sizeof_sockaddr(&a), c.ipv6 ? 28u : 16u) << c.text;
    }
}

// Storage filled with 0xff but with an unknown family counts as nothing, and its size falls back
// to 16.
TEST(SockAddrClassify, UnknownFamiliesAreNothing) {
    for (sa_family_t family : {sa_family_t{AF_UNSPEC}, sa_family_t{AF_UNIX}, sa_family_t{0xffff}}) {
        sockaddr_storage a = with_family(family);
        memset(reinterpret_cast<char *>(&a) + sizeof a.ss_family, 0xff,
               sizeof a - sizeof a.ss_family);
        EXPECT_FALSE(SockAddr_isIPv6(&a));
        EXPECT_FALSE(SockAddr_isMulticast(&a));
        EXPECT_FALSE(SockAddr_isLinklocal(&a));
        EXPECT_EQ(SockAddr_get_sizeof_sockaddr(&a), 16u);
    }
}

// isZeroAddress gives 0 for all-zero storage. It gives nonzero for a set byte at offset 0, 2 or
// the last one, so the whole storage is examined, the family included.
TEST(SockAddrZero, AllBytesCount) {
    sockaddr_storage a;
    memset(&a, 0x77, sizeof a);
    SockAddr_zeroAddress(&a);
    const sockaddr_storage zero = {};
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
    EXPECT_EQ(SockAddr_isZeroAddress(&a), 0);
    for (size_t at : {size_t{0}, size_t{2}, sizeof a - 1}) {
        SockAddr_zeroAddress(&a);
        reinterpret_cast<uint8_t *>(&a)[at] = 1;
        EXPECT_NE(SockAddr_isZeroAddress(&a), 0) << "byte " << at;
    }
}

// --- Equality ---

TEST(SockAddrEqual, FamilyAddressAndPort) {
    struct Case {
        sockaddr_storage a, b;
        bool equal, host_equal;
    };
    sockaddr_storage mapped_port = make_addr("::ffff:10.0.0.1", 5001);
    sockaddr_storage scoped = make_addr("fe80::1", 5001);
    reinterpret_cast<sockaddr_in6 *>(&scoped)->sin6_scope_id = 3;  // the scope is not compared
    const Case cases[] = {
        {make_addr("10.0.0.1", 5001), make_addr("10.0.0.1", 5001), true, true},
        {make_addr("10.0.0.1", 5001), make_addr("10.0.0.1", 5002), false, true},
        {make_addr("10.0.0.1", 5001), make_addr("10.0.0.2", 5001), false, false},
        {make_addr("fd00::1", 5001), make_addr("fd00::1", 5001), true, true},
        {make_addr("fd00::1", 5001), make_addr("fd00::1", 1), false, true},
        {make_addr("fd00::1", 5001), make_addr("fd00::2", 5001), false, false},
        {make_addr("fe80::1", 5001), scoped, true, true},
        {make_addr("10.0.0.1", 5001), mapped_port, false, false},  // families differ
        {with_family(AF_UNSPEC), with_family(AF_UNSPEC), false, false},
        {with_family(AF_UNIX), with_family(AF_UNIX), false, false},
    };
    // equal compares family, address and port; host_equal drops the port. Identical storages of an
    // unknown family compare unequal under both. Swapping the arguments checks symmetry.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(SockAddr_are_Equal(&c.a, &c.b), c.equal) << "case " << i;
        EXPECT_EQ(SockAddr_are_Equal(&c.b, &c.a), c.equal) << "case " << i;
        EXPECT_EQ(SockAddr_Hostare_Equal(&c.a, &c.b), c.host_equal) << "case " << i;
    }
}

// --- Accessors ---

TEST(SockAddrAccess, RightFamilyGivesTheAddressInside) {
    sockaddr_storage v4 = make_addr("10.1.2.3");
    in_addr *in = SockAddr_get_in_addr(&v4);
    // The pointer must lead into the storage itself, so writes through it change the address.
    // 0x0a010203 below is 10.1.2.3.
    ASSERT_EQ(reinterpret_cast<void *>(in),
              reinterpret_cast<void *>(&reinterpret_cast<sockaddr_in *>(&v4)->sin_addr));
    EXPECT_EQ(ntohl(in->s_addr), 0x0a010203u);
    sockaddr_storage v6 = make_addr("fd00::9");
    const in6_addr *in6 = SockAddr_get_in6_addr(static_cast<const sockaddr_storage *>(&v6));
    ASSERT_NE(in6, nullptr);
    EXPECT_EQ(in6->s6_addr[15], 9);
}

TEST(SockAddrAccess, WrongFamilyPrintsFatalAndGivesNothing) {
    // A wrong family gives nullptr and one FATAL line. Its text is the same for every wrong
    // family, AF_UNSPEC and AF_UNIX included.
    for (sa_family_t family : {AF_INET6, AF_UNSPEC, AF_UNIX}) {
        sockaddr_storage a = with_family(family);
        testing::internal::CaptureStderr();
        EXPECT_EQ(SockAddr_get_in_addr(&a), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "FATAL: get_in_addr called on IPv6 address\n");
    }
    for (sa_family_t family : {AF_INET, AF_UNSPEC, AF_UNIX}) {
        const sockaddr_storage a = with_family(family);
        testing::internal::CaptureStderr();
        EXPECT_EQ(SockAddr_get_in6_addr(&a), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "FATAL: get_in6_addr called on IPv4 address\n");
    }
}

TEST(SockAddrText, HostAddressOfEachFamily) {
    char text[INET6_ADDRSTRLEN];
    sockaddr_storage v4 = make_addr("192.168.1.23", 9);
    ASSERT_EQ(SockAddr_getHostAddress(&v4, text, sizeof text), 0);
    EXPECT_STREQ(text, "192.168.1.23");
    sockaddr_storage v6 = make_addr("fd00::1:2", 9);
    ASSERT_EQ(SockAddr_getHostAddress(&v6, text, sizeof text), 0);
    EXPECT_STREQ(text, "fd00::1:2");

    memset(text, 'x', sizeof text);
    EXPECT_EQ(SockAddr_getHostAddress(&v4, text, 12), -1);  // needs 13 bytes
    EXPECT_STREQ(text, "");
    memset(text, 'x', sizeof text);
    sockaddr_storage other = with_family(AF_UNIX);
    EXPECT_EQ(SockAddr_getHostAddress(&other, text, sizeof text), -1);
    EXPECT_STREQ(text, "");
}

// --- Hide-ips ---

TEST(SockAddrHide, ThreeAsterisksAndTheLastOctet) {
    struct Case {
        const char *address;
        const char *hidden;
    };
    const Case cases[] = {
        {"192.168.1.23", "*.*.*.23"},
        {"10.0.0.255", "*.*.*.255"},
        {"0.0.0.0", "*.*.*.0"},
    };
    // Both hide functions return the buffer they filled. Only the last octet stays readable, zero
    // included.
    for (const Case &c : cases) {
        in_addr in;
        ASSERT_EQ(inet_pton(AF_INET, c.address, &in), 1);
        char buf[32];
        EXPECT_STREQ(inet_ntop_hide(AF_INET, &in, buf, sizeof buf), c.hidden);
        EXPECT_STREQ(buf, c.hidden);
        const auto *bytes = reinterpret_cast<const unsigned char *>(&in);
        EXPECT_STREQ(inet_ntop4_hide(bytes, buf, sizeof buf), c.hidden);
    }
}

TEST(SockAddrHide, CopiedOnlyWhenItFits) {
    in_addr in;
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.23", &in), 1);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&in);
    char buf[16];
    // "*.*.*.23" is 8 characters: 9 bytes are enough, 8 are not.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(inet_ntop4_hide(bytes, buf, 9), buf);
    EXPECT_STREQ(buf, "*.*.*.23");
    // Sizes too small give nullptr and ENOSPC, and not even the first byte of the buffer is
    // written.
    for (socklen_t size : {8u, 1u, 0u}) {
        memset(buf, 'x', sizeof buf);
        errno = 0;
        EXPECT_EQ(inet_ntop4_hide(bytes, buf, size), nullptr) << size;
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(buf[0], 'x') << "untouched, size " << size;
    }
}

TEST(SockAddrHide, OtherFamiliesGiveNothing) {
    in6_addr in6 = IN6ADDR_LOOPBACK_INIT;
    char buf[64];
    memset(buf, 'x', sizeof buf);
    // IPv6 is refused with EAFNOSUPPORT, and the buffer is left untouched.
    EXPECT_EQ(inet_ntop_hide(AF_INET6, &in6, buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(inet_ntop_hide(AF_UNSPEC, &in6, buf, sizeof buf), nullptr);
    EXPECT_EQ(buf[0], 'x');
}

// --- Lookup ---

// A getaddrinfo-shaped list built by hand.
struct FakeList {
    std::vector<sockaddr_storage> addresses;
    std::vector<addrinfo> nodes;
    explicit FakeList(const std::vector<std::pair<int, const char *>> &entries) {
        // The reserve keeps addresses from reallocating during push_back. Without it, earlier
        // ai_addr pointers would be left pointing into freed storage. nodes is sized up front so
        // &nodes[i + 1] is valid before that node is filled.
        addresses.reserve(entries.size());
        nodes.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            addresses.push_back(make_addr(entries[i].second));
            addrinfo &n = nodes[i];
            memset(&n, 0, sizeof n);
            n.ai_family = entries[i].first;
            n.ai_addr = reinterpret_cast<sockaddr *>(&addresses[i]);
            n.ai_addrlen = SockAddr_get_sizeof_sockaddr(&addresses[i]);
            n.ai_next = i + 1 < entries.size() ? &nodes[i + 1] : nullptr;
        }
    }
    const addrinfo *head() const { return nodes.empty() ? nullptr : &nodes[0]; }
};

TEST(SockAddrLookup, FirstOfTheFamilyInAList) {
    FakeList list(
        {{AF_INET6, "::5"}, {AF_INET, "10.0.0.1"}, {AF_INET, "10.0.0.2"}, {AF_INET6, "::6"}});
    struct Case {
        int family;
        bool found;
        const char *expect;
    };
    const Case cases[] = {
        {AF_INET, true, "10.0.0.1"},
        {AF_INET6, true, "::5"},
        {AF_UNIX, false, nullptr},
    };
    for (const Case &c : cases) {
        sockaddr_storage a;
        memset(&a, 0xab, sizeof a);
        // The first match in list order wins: family 6 finds "::5" at the head, and family 4 skips
        // it for 10.0.0.1. Although a was filled with 0xab, every byte past the address length
        // must come back zero.
        ASSERT_EQ(SockAddr_firstOfFamily(list.head(), c.family, &a), c.found) << c.family;
        if (!c.found) continue;
        EXPECT_EQ(text_of(a), c.expect);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&a);
        for (size_t i = SockAddr_get_sizeof_sockaddr(&a); i < sizeof a; ++i) ASSERT_EQ(bytes[i], 0);
    }
    sockaddr_storage untouched = make_addr("10.9.9.9");
    // An empty list finds nothing and leaves the output as it was.
    EXPECT_FALSE(SockAddr_firstOfFamily(nullptr, AF_INET, &untouched));
    EXPECT_EQ(text_of(untouched), "10.9.9.9");

    // A result without an address, or longer than the storage, is passed over.
    FakeList odd({{AF_INET, "10.0.0.7"}, {AF_INET, "10.0.0.8"}});
    // The node without an address is skipped. Once the second node's length exceeds the storage,
    // it is skipped too and nothing matches.
    odd.nodes[0].ai_addr = nullptr;
    sockaddr_storage a;
    ASSERT_TRUE(SockAddr_firstOfFamily(odd.head(), AF_INET, &a));
    EXPECT_EQ(text_of(a), "10.0.0.8");
    odd.nodes[1].ai_addrlen = sizeof(sockaddr_storage) + 1;
    EXPECT_FALSE(SockAddr_firstOfFamily(odd.head(), AF_INET, &a));
}

TEST(SockAddrLookup, OneFamilyOfLoopbackNamesAndAddresses) {
    // Only names the hosts file or the text itself answers: nothing leaves the machine.
    struct Case {
        const char *host;
        int family;
        const char *expect;  // nullptr: not found
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"::1", AF_INET, nullptr},  // a literal of the other family
        {"localhost", AF_INET, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        sockaddr_storage a;
        memset(&a, 0xab, sizeof a);
        // The output is prefilled with 0xab. A found address must come back with port 0, as the
        // lookup carries no port.
        const bool found = SockAddr_lookupFamily(c.host, c.family, &a);
        ASSERT_EQ(found, c.expect != nullptr) << c.host << " family " << c.family;
        if (!found) continue;
        EXPECT_EQ(text_of(a), c.expect) << c.host;
        EXPECT_EQ(SockAddr_getPort(&a), 0) << c.host;
    }
}

TEST(SockAddrLookup, AFailedLookupIsSilentAndLeavesTheProcessAlone) {
    // The lookup runs in an isolated child, so a failing resolver touches only that child. The
    // .invalid domain never resolves. Exactly "not found\n" on stderr shows the lookup itself
    // prints nothing.
    const testsupport::ChildResult r = testsupport::run_isolated([] {
        sockaddr_storage a;
        if (!SockAddr_lookupFamily("no-such-host.invalid", AF_INET, &a))
            fprintf(stderr, "not found\n");
    });
    SKIP_WITHOUT_ISOLATION(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "not found\n");
}

// --- Settings-driven fills ---

// A program's resolution stand-in: address literals only, every call noted.
struct Resolved {
    std::string host;
    bool ipv6;
};
// Each resolver call adds its host and family flag here. Tests use it to check how many calls were
// made and with what.
std::vector<Resolved> resolved;

void literal_resolver(const char *host, sockaddr_storage *address, bool ipv6) {
    resolved.push_back({host, ipv6});
    // The memset plants 0xab first so that a fill reading the old contents would show. The result
    // is then the literal's parse, with port 0.
    memset(address, 0xab, sizeof *address);  // the fill must not depend on the old contents
    *address = make_addr(host);
}

// Resets the call record and returns a request with port 5001, leaving every other field at its
// default.
SockAddrRequest request(bool is_client) {
    resolved.clear();
    SockAddrRequest req;
    req.is_client = is_client;
    req.port = 5001;
    return req;
}

TEST(SockAddrRemote, WithoutHostOnlyFamilyAndPort) {
    for (bool ipv6 : {false, true}) {
        SockAddrRequest req = request(true);
        req.ipv6 = ipv6;
        // Without a host there is no resolver call. The peer is the wildcard of the family chosen
        // by ipv6, with the request's port.
        SockAddr_remoteAddr(req, literal_resolver);
        EXPECT_TRUE(resolved.empty());
        EXPECT_EQ(req.peer.ss_family, ipv6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(req.peer_len, ipv6 ? 28u : 16u);
        EXPECT_EQ(SockAddr_getPort(&req.peer), 5001);
        EXPECT_EQ(text_of(req.peer), ipv6 ? "::" : "0.0.0.0");
    }
}

TEST(SockAddrRemote, HostResolvedAndIncremented) {
    struct Case {
        const char *host;
        bool ipv6;
        int incr;
        const char *expect;
        uint32_t len;
    };
    const Case cases[] = {
        {"127.0.0.1", false, 0, "127.0.0.1", 16},
        {"127.0.0.1", false, 2, "127.0.0.3", 16},
        {"127.0.0.255", false, 1, "127.0.0.0", 16},
        {"::1", true, 3, "::4", 28},
        {"::1", false, 0, "::1", 28},  // length follows the family
        {"127.0.0.1", true, 0, "127.0.0.1", 16},
    };
    for (const Case &c : cases) {
        SockAddrRequest req = request(true);
        req.host = c.host;
        req.ipv6 = c.ipv6;
        req.dstip_incr = c.incr;
        SockAddr_remoteAddr(req, literal_resolver);
        EXPECT_EQ(text_of(req.peer), c.expect) << c.host << " + " << c.incr;
        EXPECT_EQ(req.peer_len, c.len) << c.host;
        EXPECT_EQ(SockAddr_getPort(&req.peer), 5001) << c.host;
        ASSERT_EQ(resolved.size(), 1u);
        EXPECT_EQ(resolved[0].host, c.host);
        EXPECT_EQ(resolved[0].ipv6, c.ipv6);
    }
}

TEST(SockAddrRemote, KeepsAPeerAlreadySetAndFillsAZeroOneAnew) {
    SockAddrRequest req = request(true);
    req.host = "127.0.0.1";
    req.peer = make_addr("127.0.0.9", 7);
    req.peer_len = 16;
    // A peer that is already set is kept with its port 7, and nothing is resolved. Once zeroed, it
    // is filled anew from the host and the request's port.
    SockAddr_remoteAddr(req, literal_resolver);
    EXPECT_TRUE(resolved.empty());
    EXPECT_EQ(text_of(req.peer), "127.0.0.9");
    EXPECT_EQ(SockAddr_getPort(&req.peer), 7);

    SockAddr_zeroAddress(&req.peer);
    SockAddr_remoteAddr(req, literal_resolver);
    EXPECT_EQ(text_of(req.peer), "127.0.0.1");
    EXPECT_EQ(SockAddr_getPort(&req.peer), 5001);
}

int reuseport(int fd) {
    // Starts at -1 so a failed getsockopt, also reported by the EXPECT, reads as set.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, &len), 0);
    return value;
}

TEST(SockAddrLocal, PortByRoleAndBindPort) {
    struct Case {
        bool is_client;
        bool share;
        uint16_t bind_port;
        int srcport_incr;
        uint16_t expect_port;
        bool expect_reuse;
    };
    // Servers always take the test port. A sharing client takes bind_port + srcport_incr, which is
    // 16-bit, so 65535 + 1 gives 0, and it gets SO_REUSEPORT. A client that does not share takes
    // the bind port unchanged, with no reuse.
    const Case cases[] = {
        {false, true, 0, 0, 5001, false},  // other roles: test port
        {false, true, 6000, 2, 5001, false},
        {true, true, 0, 0, 0, false},       // client: any port
        {true, true, 6000, 0, 6000, true},  // bind port, shared
        {true, true, 6000, 3, 6003, true},
        {true, true, 65535, 1, 0, true},  // 16-bit port arithmetic
        {false, false, 6000, 0, 5001, false},
        {true, false, 0, 0, 0, false},
        {true, false, 6000, 3, 6000, false},  // not shared: no increment, no reuse
    };
    for (const Case &c : cases) {
        Sock s(AF_INET, SOCK_DGRAM);
        SockAddrRequest req = request(c.is_client);
        req.sock = s.fd;
        req.share_bind_port = c.share;
        req.bind_port = c.bind_port;
        req.srcport_incr = c.srcport_incr;
        // Prefilled with 0x66, which must be cleared beyond the 16 IPv4 bytes.
        memset(&req.local, 0x66, sizeof req.local);
        SockAddr_localAddr(req, literal_resolver);
        EXPECT_TRUE(resolved.empty());
        EXPECT_EQ(req.local.ss_family, AF_INET);
        EXPECT_EQ(req.local_len, 16u);
        EXPECT_EQ(text_of(req.local), "0.0.0.0");
        EXPECT_EQ(SockAddr_getPort(&req.local), c.expect_port)
            << "client " << c.is_client << " shared " << c.share << " bind port " << c.bind_port;
        EXPECT_EQ(reuseport(s.fd) != 0, c.expect_reuse) << "bind port " << c.bind_port;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&req.local);
        for (size_t i = 16; i < sizeof req.local; ++i) ASSERT_EQ(bytes[i], 0) << i;
    }
}

TEST(SockAddrLocal, BindHostResolvedAndIncremented) {
    struct Case {
        const char *local_host;
        bool ipv6;
        int incr;
        const char *expect;
        uint32_t len;
    };
    // nullptr and "" both give the family's wildcard with no resolver call, even with an increment
    // of 1. "::1" + 1 gives "::2".
    const Case cases[] = {
        {nullptr, true, 1, "::", 28},
        {"", false, 1, "0.0.0.0", 16},
        {"127.0.0.1", false, 0, "127.0.0.1", 16},
        {"127.0.0.1", false, 4, "127.0.0.5", 16},
        {"::1", true, 1, "::2", 28},
        {"::1", false, 0, "::1", 28},
    };
    for (const Case &c : cases) {
        SockAddrRequest req = request(false);
        req.local_host = c.local_host;
        req.ipv6 = c.ipv6;
        req.srcip_incr = c.incr;
        SockAddr_localAddr(req, literal_resolver);
        const char *name = c.local_host ? c.local_host : "(none)";
        EXPECT_EQ(text_of(req.local), c.expect) << name;
        EXPECT_EQ(req.local_len, c.len) << name;
        EXPECT_EQ(SockAddr_getPort(&req.local), 5001) << name;
        EXPECT_EQ(resolved.size(), c.local_host && c.local_host[0] ? 1u : 0u) << name;
    }
}

TEST(SockAddrLocal, ClientWithoutSocketStillGetsItsPort) {
    SockAddrRequest req = request(true);
    req.share_bind_port = true;
    req.bind_port = 6000;
    // The request has no socket here. Nothing is printed, and the client still gets its bind port.
    testing::internal::CaptureStderr();
    SockAddr_localAddr(req, literal_resolver);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SockAddr_getPort(&req.local), 6000);
}

// --- Interface names ---

TEST(SockAddrIfrname, LoopbackSocketsAreOnLo) {
    struct Case {
        int family;
        const char *bind_text;
        bool is_client;
        int rc;
        const char *name;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true, 0, "lo"},
        {AF_INET, "127.0.0.1", false, 0, "lo"},
        {AF_INET6, "::1", false, 0, "lo"},
        {AF_INET6, "::1", true, 0, "lo"},
        {AF_INET6, "::ffff:127.0.0.1", false, 0, "lo"},  // a server on a mapped address
        {AF_INET6, "::ffff:127.0.0.1", true, -1, ""},    // a client has no such rule
        {AF_INET, "0.0.0.0", false, -1, ""},             // no interface has the wildcard
    };
    for (const Case &c : cases) {
        Sock s(c.family, SOCK_DGRAM);
        ASSERT_GE(s.fd, 0);
        // A failed bind fails this case, but the remaining cases still run.
        if (!bind_to(s.fd, make_addr(c.bind_text))) {
            ADD_FAILURE() << "bind " << c.bind_text << ": " << strerror(errno);
            continue;
        }
        SockAddrRequest req;
        req.sock = s.fd;
        req.is_client = c.is_client;
        EXPECT_EQ(SockAddr_Ifrname(req), c.rc) << c.bind_text << " client " << c.is_client;
        EXPECT_STREQ(req.ifname, c.name) << c.bind_text;
    }
}

TEST(SockAddrIfrname, KnownNameOrNoSocket) {
    SockAddrRequest req;
    req.has_ifname = true;
    // When a name is already known, the call returns 0 and leaves the name empty. With no socket,
    // or an unbound one, it returns -1.
    EXPECT_EQ(SockAddr_Ifrname(req), 0);  // nothing looked up
    EXPECT_STREQ(req.ifname, "");

    SockAddrRequest none;
    EXPECT_EQ(SockAddr_Ifrname(none), -1);
    Sock unbound(AF_INET, SOCK_DGRAM);
    none.sock = unbound.fd;
    EXPECT_EQ(SockAddr_Ifrname(none), -1);  // 0.0.0.0 is on no interface
}

TEST(SockAddrIfrname, LinkLocalClientTakesTheScopeOfItsHost) {
    // A link-local address exists only inside a namespace of the test's own.
    const testsupport::ChildResult r = testsupport::run_isolated([] {
        // The ip tool's nodad makes fe80::1 usable at once. The child reports "no ip" and stops if
        // the setup fails.
        if (system("ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad") != 0) {
            fprintf(stderr, "no ip\n");
            return;
        }
        struct Case {
            const char *host;
            bool is_client;
        };
        // Expected in order: a client takes the text after % as given, even though no eth7 exists.
        // Without a scope the interface is found by address. A server ignores the host's scope. An
        // over-long scope gives -1 and an empty name.
        const Case cases[] = {
            {"fe80::1%eth7", true},                 // the scope text, unchecked
            {"fe80::1", true},                      // no scope: by address
            {"fe80::1%eth7", false},                // servers go by address
            {"fe80::1%a-name-far-too-long", true},  // no interface name is that long
        };
        for (const Case &c : cases) {
            const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_storage a = make_addr("fe80::1");
            // A link-local bind needs a scope, here the index of lo.
            reinterpret_cast<sockaddr_in6 *>(&a)->sin6_scope_id = if_nametoindex("lo");
            if (!bind_to(fd, a)) {
                fprintf(stderr, "bind: %s\n", strerror(errno));
                return;
            }
            SockAddrRequest req;
            req.sock = fd;
            req.host = c.host;
            req.is_client = c.is_client;
            const int rc = SockAddr_Ifrname(req);
            fprintf(stderr, "%d %s\n", rc, req.ifname);
            close(fd);
        }
    });
    SKIP_WITHOUT_ISOLATION(r);
    // A child that could not add the address skips the test rather than failing it.
    if (r.err == "no ip\n") GTEST_SKIP() << "the ip tool is needed to add a link-local address";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "0 eth7\n0 lo\n0 lo\n-1 \n");
}

}  // namespace
