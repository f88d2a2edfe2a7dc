// The server's notice of a limit: its datagram byte by byte, what it must not
// be taken for, and the line the client prints for each limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/notice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Typed from the byte table in quarvel/notice.h: a test refused at 17 of 16
// streams.
const Bytes kGolden = {0x51, 0x56, 0x4C, 0x4D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
                       0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(Notice, GoldenBytesBothWays) {
    // The buffer is one byte longer than kNoticeBytes, and the trailing 0xCC must survive
    // encoding. The golden bytes must then decode back to the same four fields.
    Bytes out(kNoticeBytes + 1, 0xCC);
    notice_encode(Notice{NoticeWhat::kTestRefused, NoticeLimit::kMaxStreams, 17, 16}, out.data());
    EXPECT_EQ(out.back(), 0xCC);  // nothing past the notice
    out.pop_back();
    EXPECT_EQ(out, kGolden);

    Notice in{};
    ASSERT_EQ(notice_decode(kGolden.data(), kGolden.size(), &in), NoticeDecode::kOk);
    EXPECT_EQ(in.what, NoticeWhat::kTestRefused);
    EXPECT_EQ(in.limit, NoticeLimit::kMaxStreams);
    EXPECT_EQ(in.asked, 17u);
    EXPECT_EQ(in.allowed, 16u);
}

TEST(Notice, SixtyFourBitValuesAndTruncation) {
    // asked and allowed go through all 64 bits. UINT64_MAX and 2^32 + 5 come back unchanged rather
    // than cut to 32 bits.
    const Notice wide{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxSendRate, UINT64_MAX,
                      (uint64_t(1) << 32) + 5};
    Bytes bytes(kNoticeBytes);
    notice_encode(wide, bytes.data());
    Notice in{};
    ASSERT_EQ(notice_decode(bytes.data(), bytes.size(), &in), NoticeDecode::kOk);
    EXPECT_EQ(in.asked, UINT64_MAX);
    EXPECT_EQ(in.allowed, (uint64_t(1) << 32) + 5);
    // One byte short, or only the magic: not a notice yet.
    EXPECT_EQ(notice_decode(bytes.data(), kNoticeBytes - 1, &in), NoticeDecode::kTooShort);
    // Only four bytes, or any length below kNoticeBytes, gives kTooShort rather than kNotOurs, so
    // the caller can tell a partial notice from foreign data.
    EXPECT_EQ(notice_decode(bytes.data(), 4, &in), NoticeDecode::kTooShort);
}

// What a client receives from a server besides notices is never one.
TEST(Notice, OtherDatagramsAreNotNotices) {
    const std::vector<std::pair<const char *, Bytes>> others = {
        {"server report (negative number)", Bytes{0xFF, 0xFF, 0xFF, 0xF6, 0, 0, 0, 1}},
        {"challenge", Bytes{0x51, 0x56, 0x43, 0x48, 0, 0, 0, 1}},
        {"hello", Bytes{'H', 'E', 'L', 'L', 'O', ':', 'T', 'h'}},
        {"keep byte of a return test", Bytes{0, 0, 0, 0, 0, 0, 0, 0}},
        {"a later version", Bytes{0x51, 0x56, 0x4C, 0x4D, 0, 0, 0, 2}},
    };
    // Each sample is zero-padded to full length, so kNotOurs comes from its content and not from
    // being short.
    for (const auto &[name, bytes] : others) {
        Bytes padded = bytes;
        padded.resize(kNoticeBytes, 0);
        Notice in{};
        EXPECT_EQ(notice_decode(padded.data(), padded.size(), &in), NoticeDecode::kNotOurs) << name;
    }
    // notice_may_start judges a prefix: three golden bytes may still grow into a notice, but a
    // lone zero byte cannot.
    EXPECT_TRUE(notice_may_start(kGolden.data(), 3));
    EXPECT_TRUE(notice_may_start(kGolden.data(), kGolden.size()));
    const uint8_t keep = 0;
    EXPECT_FALSE(notice_may_start(&keep, 1));
}

struct TextCase {
    Notice notice;
    bool refuses;
    const char *text;
};

TEST(Notice, LineNamesTheLimit) {
    // Durations are in milliseconds, so 600000 prints as 600.00 seconds. The window limit is
    // reported under --max-buffer. A limit the client does not know is printed by its number.
    const TextCase cases[] = {
        {{NoticeWhat::kTestRefused, NoticeLimit::kMaxStreams, 17, 16},
         true,
         "ERROR: server refused the test: 17 streams from this address, 16 allowed "
         "(--max-streams)"},
        {{NoticeWhat::kTestRefused, NoticeLimit::kMaxPerHost, 33, 32},
         true,
         "ERROR: server refused the test: 33 connections from this address, 32 allowed "
         "(--max-per-host)"},
        {{NoticeWhat::kReturnRefused, NoticeLimit::kMaxTests, 65, 64},
         true,
         "ERROR: server refused the return test: 65 tests at once, 64 allowed (--max-tests)"},
        {{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxTestTime, 1000000, 600000},
         false,
         "WARNING: server trimmed the return test: 1000.00 seconds, 600.00 allowed "
         "(--max-test-time)"},
        {{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxSendRate, 2000000, 1000000},
         false,
         "WARNING: server trimmed the return test: 2000000 bits/sec for each stream, 1000000 "
         "allowed (--max-send-rate)"},
        {{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxBuffer, 4194304, 1048576},
         false,
         "WARNING: server trimmed the return test: 4194304 bytes of buffer, 1048576 allowed "
         "(--max-buffer)"},
        {{NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxWindow, 4194304, 1048576},
         false,
         "WARNING: server trimmed the return test: 4194304 bytes of window, 1048576 allowed "
         "(--max-buffer)"},
        {{NoticeWhat::kTestEnded, NoticeLimit::kMaxTestTime, 0, 600000},
         false,
         "WARNING: server ended the test: 600.00 seconds allowed (--max-test-time)"},
        // A newer server's limit is shown by number, not dropped.
        {{NoticeWhat::kTestRefused, static_cast<NoticeLimit>(99), 5, 4},
         true,
         "ERROR: server refused the test: limit 99, 5 asked, 4 allowed"},
    };
    for (const TextCase &c : cases) {
        // 256 bytes is the buffer size every expected line has to fit.
        char text[256];
        notice_text(c.notice, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
        // Only the refused kinds count as refusing; trimmed and ended notices do not.
        EXPECT_EQ(notice_refuses(c.notice), c.refuses) << c.text;
    }
}

}  // namespace
