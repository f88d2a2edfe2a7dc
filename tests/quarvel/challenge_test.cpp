// The return-routability challenge: its two datagrams byte by byte, the
// honest datagrams it must never be taken for, and the cookie.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarvel/challenge.h"
#include "quarvel/client_wire.h"
#include "quarvel/hello.h"
#include "quarvel/settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The storage is zero-initialised so the bytes after the sockaddr_in part are zero. The port goes
// in through htons, so it is in network byte order.
sockaddr_storage v4(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

// Same as v4 for IPv6. The flow info and scope id stay zero from the value-initialised storage.
sockaddr_storage v6(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

// Typed from the byte table in quarvel/challenge.h.
const Bytes kChallengeGolden = {0x51, 0x56, 0x43, 0x48, 0x00, 0x00, 0x00, 0x01,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Filling the buffer with 0xee first makes any byte that challenge_encode fails to write show up
// as a mismatch. The table's last eight bytes carry the cookie most significant byte first, which
// the decode half checks the other way round.
TEST(Challenge, GoldenBytesBothWays) {
    Bytes out(kChallengeBytes, 0xee);
    challenge_encode(0x0123456789abcdefull, out.data());
    EXPECT_EQ(out, kChallengeGolden);
    uint64_t cookie = 0;
    ASSERT_EQ(challenge_decode(kChallengeGolden.data(), kChallengeGolden.size(), &cookie),
              ChallengeDecode::kOk);
    EXPECT_EQ(cookie, 0x0123456789abcdefull);
}

// The values are zero, all ones, only the top bit and only the low bit, which catch sign and shift
// slips. The cookie starts at 1234, so a decode that skipped writing would fail every case.
TEST(Challenge, EdgeCookiesRoundTrip) {
    for (uint64_t value : {uint64_t{0}, ~uint64_t{0}, uint64_t{1} << 63, uint64_t{1}}) {
        Bytes out(kChallengeBytes);
        challenge_encode(value, out.data());
        uint64_t cookie = 1234;
        ASSERT_EQ(challenge_decode(out.data(), out.size(), &cookie), ChallengeDecode::kOk);
        EXPECT_EQ(cookie, value);
    }
}

// Every length from 0 up to one below kChallengeBytes must be kTooShort. The cookie must still
// read 7 afterwards, so a failed decode writes nothing.
TEST(Challenge, OneByteShortIsTooShort) {
    uint64_t cookie = 7;
    for (size_t len = 0; len < kChallengeBytes; ++len) {
        EXPECT_EQ(challenge_decode(kChallengeGolden.data(), len, &cookie),
                  ChallengeDecode::kTooShort)
            << len;
    }
    EXPECT_EQ(cookie, 7u);
}

// Index 7 is the last byte of the four that hold 00 00 00 01 in the table. Bytes 2 and 3 are
// rewritten so the first four bytes equal the answer's magic checked in Answer.GoldenBytes, which
// proves a challenge decoder does not accept an answer.
TEST(Challenge, AnotherVersionOrMagicIsNotOurs) {
    uint64_t cookie = 0;
    Bytes version2 = kChallengeGolden;
    version2[7] = 2;
    EXPECT_EQ(challenge_decode(version2.data(), version2.size(), &cookie),
              ChallengeDecode::kNotOurs);
    Bytes answer_magic = kChallengeGolden;
    answer_magic[3] = 'N';
    answer_magic[2] = 'A';
    EXPECT_EQ(challenge_decode(answer_magic.data(), answer_magic.size(), &cookie),
              ChallengeDecode::kNotOurs);
}

// What a server sends to a client's socket besides a challenge: the answer
// to the final datagram (its negative number first) and a NAT hello.
TEST(Challenge, HonestServerDatagramsAreNotChallenges) {
    // The 1470-byte datagram starts with number -50. The 16-byte one carries INT32_MIN and zero
    // timestamps. Both are filled with '7' beyond the header.
    uint64_t cookie = 0;
    Bytes report(1470, '7');
    client_encode_datagram_header(report.data(), -50, 1700000000, 999999);
    EXPECT_EQ(challenge_decode(report.data(), report.size(), &cookie), ChallengeDecode::kNotOurs);
    Bytes echoed(16, '7');  // a server with -l 16 sends the final datagram back
    client_encode_datagram_header(echoed.data(), INT32_MIN, 0, 0);
    EXPECT_EQ(challenge_decode(echoed.data(), echoed.size(), &cookie), ChallengeDecode::kNotOurs);
    uint8_t hello[kHelloDatagramBytes];
    hello_fill(hello);
    EXPECT_EQ(challenge_decode(hello, sizeof(hello), &cookie), ChallengeDecode::kNotOurs);
}

// A dual test's first datagram, as our client sends it.
Bytes first_datagram(size_t len) {
    // The datagram header sits at offset 0 and the test header right after kDatagramHeaderBytes.
    // Any bytes beyond those keep the '7' fill.
    thread_Settings s;
    Settings_Initialize(&s);
    s.test_mode = kTest_DualTest;
    s.option_flags |= OPT_UDP;
    s.buf_len = static_cast<int32_t>(len);
    s.rate = 1048576;
    Bytes d(len, '7');
    client_encode_datagram_header(d.data(), 0, 1700000000, 250000);
    client_encode_test_header(&s, d.data() + kDatagramHeaderBytes);
    return d;
}

// Bytes 4 to 39 and 48 to the end must equal the first datagram's. Bytes 0 to 3 take the magic,
// and bytes 40 to 47 take the cookie most significant byte first.
TEST(Answer, GoldenBytes) {
    const Bytes first = first_datagram(60);
    Bytes answer = first;
    ASSERT_TRUE(answer_encode(answer.data(), answer.size(), 0xfedcba9876543210ull));
    // Only the number and the header's last eight bytes change.
    const Bytes magic = {0x51, 0x56, 0x41, 0x4e};
    const Bytes cookie = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), magic);
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 40),
              Bytes(first.begin() + 4, first.begin() + 40));
    EXPECT_EQ(Bytes(answer.begin() + 40, answer.begin() + 48), cookie);
    EXPECT_EQ(Bytes(answer.begin() + 48, answer.end()), Bytes(first.begin() + 48, first.end()));
    uint64_t read = 0;
    ASSERT_EQ(answer_decode(answer.data(), answer.size(), &read), ChallengeDecode::kOk);
    EXPECT_EQ(read, 0xfedcba9876543210ull);
}

// kAnswerMinBytes decodes, one byte fewer is kTooShort, and 3 bytes cannot even hold the magic. A
// buffer of kAnswerMinBytes - 1 makes answer_encode return false and leaves every byte unchanged.
TEST(Answer, ShortestAndTruncated) {
    Bytes answer = first_datagram(kAnswerMinBytes);
    ASSERT_TRUE(answer_encode(answer.data(), answer.size(), 42));
    uint64_t cookie = 0;
    EXPECT_EQ(answer_decode(answer.data(), answer.size(), &cookie), ChallengeDecode::kOk);
    EXPECT_EQ(answer_decode(answer.data(), answer.size() - 1, &cookie), ChallengeDecode::kTooShort);
    EXPECT_EQ(answer_decode(answer.data(), 3, &cookie), ChallengeDecode::kTooShort);
    // Too short to carry the cookie: nothing is written.
    Bytes short_first = first_datagram(kAnswerMinBytes - 1);
    const Bytes before = short_first;
    EXPECT_FALSE(answer_encode(short_first.data(), short_first.size(), 42));
    EXPECT_EQ(short_first, before);
}

// A client's first datagram, its later ones and its final one are no answers.
TEST(Answer, HonestClientDatagramsAreNotAnswers) {
    // Each number is written into the first four bytes of an otherwise real first datagram, and
    // every one must be kNotOurs.
    uint64_t cookie = 0;
    for (int32_t number : {0, 1, 1364607309, 1364607311, -1, INT32_MIN}) {
        Bytes d = first_datagram(1470);
        client_encode_datagram_number(d.data(), number);
        EXPECT_EQ(answer_decode(d.data(), d.size(), &cookie), ChallengeDecode::kNotOurs) << number;
    }
}

// The reference vector of the SipHash paper: key 00..0f, message 00..0e.
TEST(Cookie, SipHashReferenceVector) {
    // The second call hashes zero bytes of the same buffer, which checks the empty-message path.
    uint8_t key[16];
    uint8_t message[15];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 15; ++i) message[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(siphash24(key, message, sizeof(message)), 0xa129ca6149be45e5ull);
    EXPECT_EQ(siphash24(key, message, 0), 0x726fdb47dd0e0e31ull);
}

// With issued_ms at 10 slots plus 5 ms, a check one slot later lands in slot 11 and holds. A check
// two slots later lands in slot 12 and fails. Flipping the cookie's low bit fails even at issue
// time.
TEST(Cookie, HoldsForItsSenderInThisSlotAndTheNext) {
    const sockaddr_storage peer = v4("198.18.0.20", 40000);
    const int64_t issued_ms = 10 * kCookieSlot_ms + 5;
    const uint64_t cookie = challenge_cookie(peer, issued_ms);
    EXPECT_TRUE(challenge_verify(peer, cookie, issued_ms));
    EXPECT_TRUE(challenge_verify(peer, cookie, issued_ms + kCookieSlot_ms));
    EXPECT_FALSE(challenge_verify(peer, cookie, issued_ms + 2 * kCookieSlot_ms));
    EXPECT_FALSE(challenge_verify(peer, cookie ^ 1, issued_ms));
}

// Changing the port by one or the address by one rejects the cookie. The IPv6 cookie verifies only
// for its own address and differs from the IPv4 one for the same port and time.
TEST(Cookie, BoundToAddressPortAndFamily) {
    const int64_t now_ms = 123456789;
    const uint64_t cookie = challenge_cookie(v4("198.18.0.20", 40000), now_ms);
    EXPECT_FALSE(challenge_verify(v4("198.18.0.20", 40001), cookie, now_ms));
    EXPECT_FALSE(challenge_verify(v4("198.18.0.21", 40000), cookie, now_ms));
    const uint64_t cookie6 = challenge_cookie(v6("fd00::20", 40000), now_ms);
    EXPECT_TRUE(challenge_verify(v6("fd00::20", 40000), cookie6, now_ms));
    EXPECT_FALSE(challenge_verify(v6("fd00::21", 40000), cookie6, now_ms));
    EXPECT_NE(cookie6, cookie);
}

}  // namespace
