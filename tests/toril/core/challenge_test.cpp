// The return-routability challenge: its bytes both ways (typed from the
// layout table), truncation, the cookie's binding to address, port and time
// slot, and that no honest datagram of a test reads as one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "toril/core/challenge.h"
#include "toril/core/headers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an IPv4 sockaddr_storage whose unused bytes are all zero, so two calls with equal
// arguments give byte-identical structures. A failed inet_pton leaves the address zero.
sockaddr_storage v4(const char *addr, uint16_t port) {
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in &>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return s;
}

// The IPv6 counterpart: flow info and scope id stay zero from the value-initialisation, so only
// family, port and address differ between calls.
sockaddr_storage v6(const char *addr, uint16_t port) {
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in6 &>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    return s;
}

// The table sums to 32 bytes: four 4-byte words, the 8-byte cookie, then two more words.
// Multi-byte fields are big-endian, as the slot and length comments show.
const Bytes kGoldenAnswer = {
    0xA9, 0xC4, 0xE2, 0xB7,                          // magic, low word
    0x00, 0x00, 0x00, 0x02,                          // kind: answer
    0x03, 0x65, 0xC0, 0x40,                          // slot 57000000
    0x7F, 0x3C, 0x5A, 0x1E,                          // magic, high word
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,  // cookie
    0x00, 0x00, 0x05, 0xBE,                          // first datagram: 1470 bytes
    0x00, 0x00, 0x00, 0x00,                          // reserved
};

// Writer and reader are each checked against one fixed table, so a change in field order or byte
// order shows here even if write and read still agree with each other.
TEST(Challenge, GoldenBytesBothWays) {
    ChallengeMsg msg;
    msg.kind = kAnswerKind;
    msg.slot = 57000000;
    msg.cookie = 0x0123456789ABCDEFULL;
    msg.first_len = 1470;
    // Four spare bytes preset to 0xEE catch a writer that runs over. The write is expected to
    // return exactly the bytes it used.
    Bytes out(kChallengeLen + 4, 0xEE);
    ASSERT_EQ(challenge_write(out.data(), out.size(), msg), kChallengeLen);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + kChallengeLen), kGoldenAnswer);
    EXPECT_EQ(out[kChallengeLen], 0xEE) << "wrote past its 32 bytes";

    ChallengeMsg back;
    // read returns 0 on success and -1 on any rejection; the tests below rely on that split.
    ASSERT_EQ(challenge_read(kGoldenAnswer.data(), kChallengeLen, &back), 0);
    EXPECT_EQ(back.kind, kAnswerKind);
    EXPECT_EQ(back.slot, 57000000u);
    EXPECT_EQ(back.cookie, 0x0123456789ABCDEFULL);
    EXPECT_EQ(back.first_len, 1470u);
}

TEST(Challenge, ShortBuffersAndStrangeKinds) {
    ChallengeMsg msg;
    // One byte short of a full message: the write must refuse and report 0 bytes rather than leave
    // a partial message.
    Bytes out(kChallengeLen - 1);
    EXPECT_EQ(challenge_write(out.data(), out.size(), msg), 0);
    // Every truncation, from empty to one byte short, is rejected, even though each is a prefix of
    // a valid answer.
    for (int len = 0; len < kChallengeLen; ++len)
        EXPECT_EQ(challenge_read(kGoldenAnswer.data(), len, &msg), -1) << len << " bytes";
    for (uint32_t kind : {0u, 3u, 0xFFFFFFFFu}) {
        // Each kind edits a fresh copy of the golden answer, so only the kind word differs from a
        // valid message.
        Bytes odd = kGoldenAnswer;
        odd[4] = static_cast<uint8_t>(kind >> 24);
        odd[7] = static_cast<uint8_t>(kind);
        EXPECT_EQ(challenge_read(odd.data(), kChallengeLen, &msg), -1) << kind;
    }
    Bytes one_word = kGoldenAnswer;
    // Offset 12 is the first byte of the high magic word. With it broken, a matching low word
    // alone must not pass.
    one_word[12] = 0xFF;  // only the low magic word left
    EXPECT_EQ(challenge_read(one_word.data(), kChallengeLen, &msg), -1);
}

// First datagrams, data datagrams and final datagrams (64-bit and 32-bit
// numbering) of honest clients never carry both magic words.
TEST(Challenge, NoHonestDatagramIsMarked) {
    // Small, 31-bit, negative and beyond-32-bit sequence numbers cover both numberings the comment
    // above names. One value equals the low magic word from the golden table.
    const int64_t seqnos[] = {1,
                              2,
                              int64_t{0x7FFFFFFF},
                              int64_t{0xA9C4E2B7},
                              -1,
                              -int64_t{0x563B1D49},
                              -(int64_t{1} << 40),
                              int64_t{1} << 40};
    for (int64_t seqno : seqnos) {
        // A 1470-byte datagram, zero past what the header writes and longer than kChallengeLen.
        Bytes d(1470, 0);
        hdr_udp_write(d.data(), d.size(), UdpHdr{seqno, 1700000000, 999999});
        // Both the quick marker test and the full parse must reject, so neither path takes test
        // traffic for a challenge.
        EXPECT_FALSE(challenge_is_marked(d.data(), static_cast<int>(d.size()))) << seqno;
        ChallengeMsg msg;
        EXPECT_EQ(challenge_read(d.data(), static_cast<int>(d.size()), &msg), -1) << seqno;
    }
}

TEST(Challenge, CookieIsBoundToAddressPortAndSlot) {
    // The current slot from the clock; every case derives its slot from it. Example: if slot is
    // 1000, cookies for 1000 and 999 pass, and 998 and 1001 fail.
    const uint32_t slot = challenge_slot();
    struct Case {
        const char *name;
        sockaddr_storage asked;
        sockaddr_storage answering;
        uint32_t slot;
        bool valid;
    };
    const Case cases[] = {
        {"same v4", v4("198.18.0.40", 5001), v4("198.18.0.40", 5001), slot, true},
        {"same v6", v6("fd00::40", 5001), v6("fd00::40", 5001), slot, true},
        {"previous slot", v4("198.18.0.40", 5001), v4("198.18.0.40", 5001), slot - 1, true},
        {"two slots ago", v4("198.18.0.40", 5001), v4("198.18.0.40", 5001), slot - 2, false},
        {"next slot", v4("198.18.0.40", 5001), v4("198.18.0.40", 5001), slot + 1, false},
        {"other port", v4("198.18.0.40", 5001), v4("198.18.0.40", 5002), slot, false},
        {"other address", v4("198.18.0.40", 5001), v4("198.18.0.41", 5001), slot, false},
        {"other v6 address", v6("fd00::40", 5001), v6("fd00::41", 5001), slot, false},
    };
    for (const Case &c : cases) {
        ChallengeMsg msg;
        msg.kind = kAnswerKind;
        msg.slot = c.slot;
        // The cookie is made for the asking address and checked against the answering one, so any
        // port or address difference must fail.
        msg.cookie = challenge_cookie(c.asked, c.slot);
        EXPECT_EQ(challenge_valid(c.answering, msg), c.valid) << c.name;
    }
    ChallengeMsg forged;
    forged.slot = slot;
    // Flipping the lowest bit of an otherwise correct cookie must fail, even with matching address
    // and slot.
    forged.cookie = challenge_cookie(v4("198.18.0.40", 5001), slot) ^ 1;
    EXPECT_FALSE(challenge_valid(v4("198.18.0.40", 5001), forged));
}

}  // namespace
