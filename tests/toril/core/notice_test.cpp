// Server notices: the bytes both ways (typed from the layout table), a notice
// cut short at every length, texts a hostile server might send, the cut to a
// datagram's room, and that a notice is neither a challenge, nor a datagram
// of a test, nor an acknowledgement, and the other way round.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toril/core/challenge.h"
#include "toril/core/headers.h"
#include "toril/core/notice.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes golden_refusal() {
    Bytes b = {
        0xA9, 0xC4, 0xE2, 0xB7,  // magic, low word
        0x00, 0x00, 0x00, 0x03,  // kind: refused
        0x00, 0x00, 0x00, 0x1D,  // 29 bytes of text
        0x7F, 0x3C, 0x5A, 0x1E,  // magic, high word
    };
    const std::string text = "128 streams asked, 16 allowed";
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

TEST(Notice, GoldenBytesBothWays) {
    const Bytes golden = golden_refusal();
    Bytes out(kNoticeMaxLen + 4, 0xEE);
    ASSERT_EQ(notice_write(out.data(), out.size(), kNoticeRefused, "128 streams asked, 16 allowed"),
              45);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 45), golden);
    EXPECT_EQ(out[45], 0xEE) << "wrote past the text";

    Notice back;
    ASSERT_EQ(notice_read(golden.data(), static_cast<int>(golden.size()), &back), 45);
    EXPECT_EQ(back.kind, kNoticeRefused);
    EXPECT_STREQ(back.text, "128 streams asked, 16 allowed");

    // What follows a notice on a stream is not its business.
    Bytes more = golden;
    more.insert(more.end(), {'0', '1', '2'});
    EXPECT_EQ(notice_read(more.data(), static_cast<int>(more.size()), &back), 45);
}

TEST(Notice, CutShortItAsksForMoreAtEveryLength) {
    const Bytes golden = golden_refusal();
    Notice back;
    for (int len = 0; len < static_cast<int>(golden.size()); ++len)
        EXPECT_EQ(notice_read(golden.data(), len, &back), 0) << len << " bytes";
}

TEST(Notice, BytesThatAreNoNotice) {
    Notice back;
    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {
        {"other magic, low word", 0, 0xA8},
        {"other magic, high word", 15, 0x1F},
        {"kind 0", 7, 0x00},
        {"kind 1, a challenge", 7, 0x01},
        {"kind 5", 7, 0x05},
        {"text longer than 112", 11, 113},
        {"a control character in the text", 20, 0x1B},
        {"a byte above ASCII in the text", 44, 0xC3},
    };
    for (const Case &c : cases) {
        Bytes odd = golden_refusal();
        odd[c.at] = c.value;
        EXPECT_EQ(notice_read(odd.data(), static_cast<int>(odd.size()), &back), -1) << c.name;
        // Known as no notice as soon as the byte that says so came.
        if (c.at < 16) {
            EXPECT_EQ(notice_read(odd.data(), static_cast<int>(c.at) + 1, &back), -1) << c.name;
        }
    }
}

TEST(Notice, TextIsCutToItsRoomAndToPrintableCharacters) {
    const std::string long_text(200, 'x');
    Bytes out(kNoticeMaxLen + 10);
    EXPECT_EQ(notice_write(out.data(), out.size(), kNoticeTrimmed, long_text.c_str()),
              kNoticeMaxLen);
    // A datagram of 40 bytes gets a notice of 40 at most.
    EXPECT_EQ(notice_write(out.data(), 40, kNoticeTrimmed, long_text.c_str()), 40);
    Notice back;
    ASSERT_EQ(notice_read(out.data(), 40, &back), 40);
    EXPECT_EQ(back.kind, kNoticeTrimmed);
    EXPECT_EQ(std::string(back.text), std::string(24, 'x'));
    EXPECT_EQ(notice_write(out.data(), kNoticeHeadLen - 1, kNoticeTrimmed, "x"), 0);
    ASSERT_EQ(notice_write(out.data(), out.size(), kNoticeRefused, "ok\nforged line"), 18);
    ASSERT_EQ(notice_read(out.data(), 18, &back), 18);
    EXPECT_STREQ(back.text, "ok");
    ASSERT_EQ(notice_write(out.data(), out.size(), kNoticeRefused, ""), kNoticeHeadLen);
    ASSERT_EQ(notice_read(out.data(), kNoticeHeadLen, &back), kNoticeHeadLen);
    EXPECT_STREQ(back.text, "");
}

// Whoever reads a notice by mistake drops it, and no honest message of a
// test reads as a notice.
TEST(Notice, NeitherChallengeDatagramNorAcknowledgement) {
    const Bytes golden = golden_refusal();
    const int len = static_cast<int>(golden.size());
    ChallengeMsg challenge;
    EXPECT_EQ(challenge_read(golden.data(), len, &challenge), -1);
    EXPECT_TRUE(challenge_is_marked(golden.data(), len));  // a UDP test skips it
    UdpHdr datagram{};
    ASSERT_EQ(hdr_udp_read(golden.data(), len, false, &datagram), kHdr_Ok);
    EXPECT_LT(datagram.seqno, 0);  // never the first datagram of a test
    TestAck ack;
    EXPECT_NE(hdr_ack_read(golden.data(), len, &ack), kHdr_Ok);
    UdpServerReport report;
    EXPECT_NE(hdr_server_report_read(golden.data(), len, &report), kHdr_Ok);

    Notice back;
    Bytes c(kChallengeLen);
    ChallengeMsg msg;
    msg.kind = kChallengeKind;
    challenge_write(c.data(), c.size(), msg);
    EXPECT_EQ(notice_read(c.data(), kChallengeLen, &back), -1);
    Bytes a(kTestAckTripLen);
    hdr_ack_write(a.data(), a.size(), TestAck{});
    EXPECT_EQ(notice_read(a.data(), kTestAckLen, &back), -1);
    Bytes first(kUdpHdrLen);
    hdr_udp_write(first.data(), first.size(), UdpHdr{1, 1700000000, 0});
    EXPECT_EQ(notice_read(first.data(), kUdpHdrLen, &back), -1);
    const Bytes digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                          '8', '9', '0', '1', '2', '3', '4', '5'};
    EXPECT_EQ(notice_read(digits.data(), 16, &back), -1);  // payload of a TCP test
}

}  // namespace
