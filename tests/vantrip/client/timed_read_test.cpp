// Timed reads against loopback peers. The peer's sends are scheduled on the
// same io_service, so they happen while the read drives it, on one thread.
#include "vantrip/client/timed_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/vantrip/client/client_support.h"
#include "vantrip/frontend/settings.h"

namespace {

using namespace vantrip_client_test;
using std::chrono::milliseconds;

// Sends each piece from the peer socket after its delay; a negative delay
// sends it before the read starts (so no other completion comes first).
struct Delivery {
    // The bytes of one send from the peer. For UDP this is one datagram, for TCP one write.
    std::string bytes;
    // Delay measured from the schedule call. Timed sends only happen while something runs
    // io_service, here the read under test.
    int after_ms;
};

// io_service and log_text come from the shared client test support. The tests drive the single
// io_service themselves.
class TimedReadTest : public LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // data_ is zeroed so that std::string(data_) ends where the received bytes end.
        std::memset(data_, 0, sizeof data_);
    }
    // send is called with each piece's bytes, either at once or from a timer handler.
    template <typename Send>
    void schedule(const std::vector<Delivery> &pieces, Send send) {
        for (const Delivery &piece : pieces) {
            if (piece.after_ms < 0) {
                send(piece.bytes);
                continue;
            }
            // The handler holds the shared_ptr, which keeps the timer alive until it fires, even
            // after schedule has returned.
            auto timer = std::make_shared<asio::steady_timer>(io_service);
            timer->expires_after(milliseconds(piece.after_ms));
            // The bytes are copied into the handler, because the Delivery it came from may be gone
            // by the time the timer fires.
            std::string bytes = piece.bytes;
            timer->async_wait([timer, bytes, send](const error_code &) { send(bytes); });
        }
    }
    // The read writes into this buffer. Its size is kMaxMessageBytes.
    char data_[kMaxMessageBytes];
};

struct UdpPair {
    // Both sockets bind to port 0 on loopback, so the kernel picks free ports.
    UdpPair()
        : reader(io_service, asio_udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          peer(io_service, asio_udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    asio_udp::socket reader;
    asio_udp::socket peer;
};

struct TcpPair {
    // The blocking connect completes against the listen queue before accept is called. The
    // acceptor is only needed during construction.
    TcpPair() : reader(io_service), peer(io_service) {
        asio_tcp::acceptor acceptor(io_service,
                                    asio_tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        reader.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        // no_delay sends each small write as its own segment straight away, which the split case
        // relies on.
        peer.set_option(asio_tcp::no_delay(true));
    }
    asio_tcp::socket reader;
    asio_tcp::socket peer;
};

struct PlainCase {
    const char *name;
    std::vector<Delivery> pieces;
    // Length passed to the read as the number of bytes it expects.
    std::size_t expected;
    // True when the read should end before its limit.
    bool ends_early;         // before the limit
    std::string data_after;  // text in the buffer afterwards
};

// Cases that should end early get the long limit. Finishing in under half of it then shows the
// read did not just time out.
constexpr int kShortLimitMs = 300;
constexpr int kLongLimitMs = 3000;

// Only a datagram of exactly the expected length ends the read early. nul_inside still receives 8
// bytes, but std::string(data_) stops at the NUL and shows "105". In second_datagram_not_read the
// read still runs to its limit, and the buffer holds only the first datagram "10".
const std::vector<PlainCase> kUdpCases = {
    {"exact_length_after_3ms", {{"105xxxxx", 3}}, 8, true, "105xxxxx"},
    {"no_answer", {}, 8, false, ""},
    {"one_byte_short", {{"105xxxx", 3}}, 8, false, "105xxxx"},
    {"one_byte_long", {{"105xxxxxx", 3}}, 8, false, "105xxxxxx"},
    {"nul_inside", {{std::string("105\0xxxx", 8), 3}}, 8, false, "105"},
    {"second_datagram_not_read", {{"10", 3}, {"5xxxxx", 40}}, 8, false, "10"},
    {"expect_zero_empty_datagram", {{"", 3}}, 0, true, ""},
    {"expect_zero_answer_already_waiting", {{"", -1}}, 0, true, ""},
    {"expect_zero_no_answer", {}, 0, false, ""},
};

TEST_F(TimedReadTest, UdpPlainFormEndsOnExactLengthOrAtTheLimit) {
    for (const PlainCase &c : kUdpCases) {
        SCOPED_TRACE(c.name);
        std::memset(data_, 0, sizeof data_);
        UdpPair pair;
        const asio_udp::endpoint to = pair.reader.local_endpoint();
        schedule(c.pieces, [&pair, to](const std::string &bytes) {
            pair.peer.send_to(asio::buffer(bytes), to);
        });
        const int limit = c.ends_early ? kLongLimitMs : kShortLimitMs;
        asio_udp::endpoint sender;
        // The plain form must leave this record as it was, {1, 2, 3}.
        TwoWayDownlinkPacket untouched{1, 2, 3};
        const auto start = std::chrono::steady_clock::now();
        const ReadEnd end =
            read_with_timeout_udp(pair.reader, limit, data_, c.expected, sender, untouched);
        const int64_t took = ms_since(start);
        // The read's end lies within the call; a read that got no answer
        // ends at its limit.
        EXPECT_GE(end, start);
        EXPECT_LE(end, std::chrono::steady_clock::now());
        if (c.ends_early) {
            EXPECT_LT(took, kLongLimitMs / 2);
            EXPECT_EQ(sender, pair.peer.local_endpoint());
        } else {
            EXPECT_GE(took, kShortLimitMs);
            // end is a point in time, and for a timed-out read it lies at least the limit after
            // start.
            EXPECT_GE(end - start, milliseconds(kShortLimitMs));
        }
        EXPECT_EQ(std::string(data_), c.data_after);
        EXPECT_EQ(untouched.id, 1);  // only the result form writes the record
        // Nothing of the read is left pending; the peer's late pieces may be.
        io_service.restart();
        io_service.poll();
        io_service.restart();
    }
}

// The first read receives its 8 bytes (ELSE-PASS). The second gets nothing within 50 ms and logs
// ELSE-FAIL with an empty buffer.
TEST_F(TimedReadTest, UdpPlainFormLogsEachCompletionAndTheOutcome) {
    UdpPair pair;
    const asio_udp::endpoint to = pair.reader.local_endpoint();
    schedule({{"105xxxxx", 3}},
             [&pair, to](const std::string &bytes) { pair.peer.send_to(asio::buffer(bytes), to); });
    asio_udp::endpoint sender;
    TwoWayDownlinkPacket record;
    read_with_timeout_udp(pair.reader, kLongLimitMs, data_, 8, sender, record);
    std::memset(data_, 0, sizeof data_);
    read_with_timeout_udp(pair.reader, 50, data_, 8, sender, record);

    const std::string log = log_text();
    EXPECT_NE(log.find(" : CLIENT_UDP : read_with_timeout_udp : *** IN ELSE ****\n"),
              std::string::npos);
    EXPECT_NE(log.find(" : CLIENT_UDP : read_with_timeout_udp :  ELSE-PASS : Recvd datattt = "
                       "105xxxxx StringLen=8\n"),
              std::string::npos);
    EXPECT_NE(log.find(" : CLIENT_UDP : read_with_timeout_udp :  ELSE-FAIL : Recvd datattt =  "
                       "StringLen=0\n"),
              std::string::npos);
}

// TCP only checks the length of the first read. In split_in_two_segments the read takes just
// "3xxx" and then waits out the limit.
const std::vector<PlainCase> kTcpCases = {
    {"exact_length", {{"3xxxxxxx", 3}}, 8, true, "3xxxxxxx"},
    {"no_answer", {}, 8, false, ""},
    {"split_in_two_segments", {{"3xxx", 3}, {"xxxx", 60}}, 8, false, "3xxx"},
    {"expect_zero_no_answer", {}, 0, false, ""},
};

TEST_F(TimedReadTest, TcpEndsOnExactLengthOfTheFirstReadOrAtTheLimit) {
    for (const PlainCase &c : kTcpCases) {
        SCOPED_TRACE(c.name);
        std::memset(data_, 0, sizeof data_);
        TcpPair pair;
        schedule(c.pieces, [&pair](const std::string &bytes) {
            asio::write(pair.peer, asio::buffer(bytes));
        });
        const int limit = c.ends_early ? kLongLimitMs : kShortLimitMs;
        const auto start = std::chrono::steady_clock::now();
        read_with_timeout_tcp(pair.reader, limit, data_, c.expected);
        const int64_t took = ms_since(start);
        if (c.ends_early)
            EXPECT_LT(took, kLongLimitMs / 2);
        else
            EXPECT_GE(took, kShortLimitMs);
        EXPECT_EQ(std::string(data_), c.data_after);
        io_service.restart();
        io_service.poll();
        io_service.restart();
    }
}

// A peer that has closed gives end of stream at once, yet the read still lasts until the limit and
// leaves the buffer empty.
TEST_F(TimedReadTest, TcpPeerThatClosesMakesTheReadLastUntilTheLimit) {
    TcpPair pair;
    pair.peer.close();
    const auto start = std::chrono::steady_clock::now();
    read_with_timeout_tcp(pair.reader, kShortLimitMs, data_, 8);
    EXPECT_GE(ms_since(start), kShortLimitMs);
    EXPECT_EQ(std::string(data_), "");
}

struct ResultCase {
    const char *name;
    std::string datagram;
    TwoWayDownlinkPacket decoded;
    bool logs_cancel;
};

// The last three whitespace-separated tokens become id, size and time. Leading digits are parsed,
// non-numbers give 0, and values beyond 32 bits saturate. The cancel line is logged exactly in the
// cases where the decoded time is positive: 17, 9 and 56 log it, while -1, 0 and INT32_MIN do not.
const std::vector<ResultCase> kResultCases = {
    {"archive", "22 serialization::archive 14 0 0 1003 64 17", {1003, 64, 17}, true},
    {"mismatch", "22 serialization::archive 14 0 0 1003 64 -1", {1003, 64, -1}, false},
    {"zero_time", "22 serialization::archive 14 0 0 1005 8 0", {1005, 8, 0}, false},
    {"runs_of_spaces", "22  serialization::archive 14 0 0  1003   64 17", {1003, 64, 17}, true},
    {"exactly_three", "7 8 9", {7, 8, 9}, true},
    {"not_numbers", "abc def ghi", {0, 0, 0}, false},
    {"leading_digits", "12ab 34cd 56ef", {12, 34, 56}, true},
    {"beyond_32_bits", "1 99999999999 -99999999999", {1, INT32_MAX, INT32_MIN}, false},
};

TEST_F(TimedReadTest, ResultFormDecodesTheLastThreeTokens) {
    for (const ResultCase &c : kResultCases) {
        SCOPED_TRACE(c.name);
        std::memset(data_, 0, sizeof data_);
        // Only the log written after this point is examined for this case.
        const std::size_t log_before = log_text().size();
        UdpPair pair;
        // The datagram is sent before the read starts, so it is already waiting when the read
        // begins.
        pair.peer.send_to(asio::buffer(c.datagram), pair.reader.local_endpoint());
        asio_udp::endpoint sender;
        // The {5, 6, 7} prefill shows which fields the decode overwrites.
        TwoWayDownlinkPacket record{5, 6, 7};
        const auto start = std::chrono::steady_clock::now();
        read_with_timeout_udp(pair.reader, kLongLimitMs, data_, kTwoWayPacketBytes, sender, record);
        EXPECT_LT(ms_since(start), kLongLimitMs / 2);
        EXPECT_EQ(record.id, c.decoded.id);
        EXPECT_EQ(record.size, c.decoded.size);
        EXPECT_EQ(record.time, c.decoded.time);
        // The whole datagram is copied into data_ as well as being decoded.
        EXPECT_EQ(std::string(data_), c.datagram);
        const std::string log = log_text().substr(log_before);
        EXPECT_NE(log.find("read_with_timeout_udp : Before receiving RTT result packet\n"),
                  std::string::npos);
        // The log reports the received length next to a packet size of 12, whatever the datagram's
        // length.
        EXPECT_NE(log.find("received for RTT result pakcet " + std::to_string(c.datagram.size()) +
                           " bytes *****Packet Size is 12\n"),
                  std::string::npos);
        EXPECT_NE(log.find("COPYING...data received=" + c.datagram + "\n"), std::string::npos);
        EXPECT_NE(log.find("androidString is = " + c.datagram + "\n"), std::string::npos);
        EXPECT_EQ(count_of(log, "RTT Message received: => Timer cancelled => RETURN!\n"),
                  c.logs_cancel ? 1 : 0);
    }
}

TEST_F(TimedReadTest, ResultWithFewerThanThreeTokensThrowsOutOfRange) {
    // "   5  " holds one token despite its spaces, so all three datagrams fall short of three
    // tokens.
    for (const std::string datagram : {"1 2", "17", "   5  "}) {
        SCOPED_TRACE(datagram);
        UdpPair pair;
        pair.peer.send_to(asio::buffer(datagram), pair.reader.local_endpoint());
        asio_udp::endpoint sender;
        TwoWayDownlinkPacket record{5, 6, 7};
        EXPECT_THROW(read_with_timeout_udp(pair.reader, kLongLimitMs, data_, kTwoWayPacketBytes,
                                           sender, record),
                     std::out_of_range);
        // The throw leaves time as it was, 7.
        EXPECT_EQ(record.time, 7);
        // The timer was cancelled and completed before the throw.
        io_service.restart();
        // A poll count of 0 shows that no handler of the read was left pending.
        EXPECT_EQ(io_service.poll(), 0u);
        io_service.restart();
    }
}

// When nothing arrives, the result form keeps the record as it was and writes the two lines below
// to stdout.
TEST_F(TimedReadTest, ResultTimeoutKeepsTheRecordAndSaysSoOnTheConsole) {
    UdpPair pair;
    asio_udp::endpoint sender;
    TwoWayDownlinkPacket record{5, 6, 7};
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    read_with_timeout_udp(pair.reader, kShortLimitMs, data_, kTwoWayPacketBytes, sender, record);
    const int64_t took = ms_since(start);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(took, kShortLimitMs);
    EXPECT_EQ(record.id, 5);
    EXPECT_EQ(record.size, 6);
    EXPECT_EQ(record.time, 7);
    EXPECT_EQ(out,
              "RTT paacket Timeout => Socket cancelled => RETURN!\n\n"
              "read_with_timeout_udp FAIL : Recvd datattt =  StringLen=0\n");
    // The log holds the same text, with the timeout line and the FAIL line next to each other.
    EXPECT_NE(log_text().find("read_with_timeout_udp : RTT paacket Timeout => Socket cancelled "
                              "=> RETURN!\n FAIL : Recvd datattt =  StringLen=0\n"),
              std::string::npos);
}

TEST_F(TimedReadTest, ResultLongerThanItsAreaIsCutAt1024Bytes) {
    UdpPair pair;
    // The datagram is 4 + 2000 = 2004 bytes long.
    const std::string datagram = "1 2 " + std::string(2000, '7');
    pair.peer.send_to(asio::buffer(datagram), pair.reader.local_endpoint());
    asio_udp::endpoint sender;
    TwoWayDownlinkPacket record{5, 6, 7};
    read_with_timeout_udp(pair.reader, kLongLimitMs, data_, kTwoWayPacketBytes, sender, record);
    // Only 1024 characters are kept. The tokens are then read from this cut text, so the third
    // token is the 1020 sevens that are left.
    EXPECT_EQ(std::strlen(data_), 1024u);
    EXPECT_EQ(record.id, 1);
    EXPECT_EQ(record.size, 2);
    EXPECT_EQ(record.time, INT32_MAX);  // what is left of the long token saturates
}

}  // namespace
