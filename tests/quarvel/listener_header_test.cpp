// The reverse-direction client that an accepted test's header asks for, with
// headers that lie, and the client list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/sockaddr.h"
#include "quarvel/listener.h"
#include "tests/quarvel/record_support.h"

namespace {

using quarveltest::Record;

// Packs each word big-endian at offset 4*i, so 6001 becomes 00 00 17 71. The rest of the header is
// filled with '9' bytes, so the words not given hold no zeros.
std::vector<uint8_t> header_bytes(std::vector<uint32_t> words) {
    std::vector<uint8_t> out(kTestHeaderBytes, '9');
    for (size_t i = 0; i < words.size(); ++i) {
        out[4 * i] = static_cast<uint8_t>(words[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(words[i]);
    }
    return out;
}

// Builds an IPv4 address inside a sockaddr_storage, with the port in network byte order, as the
// listener and list functions take it.
sockaddr_storage v4(const char *text, uint16_t port) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

struct ServerRecord : Record {
    ServerRecord() {
        s->thread_mode = kMode_Server;
        s->buf_len = 8192;
        s->peer = v4("127.0.0.5", 40000);
    }
};

// Owns the reverse client made from a header.
struct Reverse {
    thread_Settings *c = nullptr;
    // Frees the generated client settings at the end of the test, including after a failed ASSERT.
    ~Reverse() { Settings_Destroy(c); }
};

// 0x80000003 gives dual mode and packet-per-second units. The amount 0xfffffe0c reads as -500, so
// the client becomes timed for 500.
TEST(ReverseClient, DualTimedTestFromTheHeader) {
    ServerRecord server;
    // flags dual + pps, threads 2, port 6001, buffer 1000, window 65536,
    // amount -500 (5 s), rate 100.
    const auto h = header_bytes({0x80000003, 2, 6001, 1000, 65536, 0xfffffe0c, 100});
    Reverse r;
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), static_cast<int>(h.size()));
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->thread_mode, kMode_Client);
    EXPECT_EQ(r.c->test_mode, kTest_DualTest);
    // The generated client is expected to have OPT_COMPAT set, to have no socket of its own yet
    // (-1), and to aim at the peer's host.
    EXPECT_TRUE(r.c->option_flags & OPT_COMPAT);
    EXPECT_TRUE(r.c->option_flags & OPT_TIME_MODE);
    EXPECT_EQ(r.c->amount, 500u);
    EXPECT_EQ(r.c->threads, 2);
    EXPECT_EQ(r.c->port, 6001);
    EXPECT_EQ(r.c->buf_len, 1000);
    EXPECT_EQ(r.c->window_size, 65536);
    EXPECT_EQ(r.c->rate, 100u);
    EXPECT_EQ(r.c->rate_units, kRate_PPS);
    EXPECT_STREQ(r.c->host, "127.0.0.5");
    EXPECT_EQ(r.c->sock, -1);
}

// A header with only the top flag bit set asks for tradeoff mode. Its positive amount makes the
// test count bytes even though the server itself runs timed. The server's own -b rate
// (OPT_RATE_SET) overrides the header's rate of 5.
TEST(ReverseClient, TradeoffByteCountKeepsTheServersOwnRateAndBuffer) {
    ServerRecord server;
    server.s->option_flags |= OPT_RATE_SET | OPT_TIME_MODE;
    server.s->rate = 777;
    const auto h = header_bytes({0x80000000, 1, 6002, 0, 0, 123456, 5});
    Reverse r;
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), static_cast<int>(h.size()));
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->test_mode, kTest_TradeOff);
    EXPECT_FALSE(r.c->option_flags & OPT_TIME_MODE);
    EXPECT_EQ(r.c->amount, 123456u);
    EXPECT_EQ(r.c->buf_len, 8192);  // 0 in the header: the server's own
    EXPECT_EQ(r.c->rate, 777u);     // -b on the server wins
}

TEST(ReverseClient, TheLongestTimedAmountDoesNotOverflow) {
    ServerRecord server;
    // 0x80000000 read as signed is -2^31, and its negation does not fit in 32 bits. The expected
    // amount is 2147483648 in the wider field.
    const auto h = header_bytes({0x80000001, 1, 6003, 0, 0, 0x80000000, 0});
    Reverse r;
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), static_cast<int>(h.size()));
    ASSERT_NE(r.c, nullptr);
    EXPECT_EQ(r.c->amount, 2147483648u);
}

// length is how many of the 36 packed bytes the function is told it received. This stands in for a
// header cut short on the wire.
struct NoReverse {
    const char *name;
    std::vector<uint32_t> words;
    int length;  // bytes handed over
};

class NoReverseCase : public testing::TestWithParam<NoReverse> {};

TEST_P(NoReverseCase, GivesNone) {
    ServerRecord server;
    const auto h = header_bytes(GetParam().words);
    Reverse r;
    // A non-null value shows that the function stores nullptr when it makes no client. Left at 1,
    // the Reverse destructor would be handed a bogus pointer.
    r.c = reinterpret_cast<thread_Settings *>(1);  // must be cleared
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), GetParam().length);
    EXPECT_EQ(r.c, nullptr);
}

// Each case gives no reverse client. A header without the top flag bit; 0, 3 or 27 bytes, where 27
// stops inside the rate word at bytes 24 to 27; threads of 0 or -1; port 0 or 65536; or a negative
// buffer.
const NoReverse kNoReverse[] = {
    {"plain_test", {0, 1, 6001, 0, 0, 1000, 0}, 36},
    {"pattern_digits", {0x30313233, 0x34353637}, 36},
    {"nothing_received", {0x80000001, 1, 6001}, 0},
    {"three_bytes", {0x80000001, 1, 6001}, 3},
    {"cut_before_the_rate", {0x80000001, 1, 6001, 0, 0, 1000, 0}, 27},
    {"zero_threads", {0x80000001, 0, 6001, 0, 0, 1000, 0}, 36},
    {"negative_threads", {0x80000001, 0xffffffff, 6001, 0, 0, 1000, 0}, 36},
    {"port_zero", {0x80000001, 1, 0, 0, 0, 1000, 0}, 36},
    {"port_too_large", {0x80000001, 1, 65536, 0, 0, 1000, 0}, 36},
    {"negative_buffer", {0x80000001, 1, 6001, 0xfffffff0, 0, 1000, 0}, 36},
};
// Names each instance after its case, so a failure shows which header was refused.
INSTANTIATE_TEST_SUITE_P(Headers, NoReverseCase, testing::ValuesIn(kNoReverse),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A return test within a server's limits: what the header asked for, what
// the server lets it have, and the line it prints for each value trimmed.
struct Limited {
    const char *name;
    std::vector<uint32_t> words;
    // udp turns on OPT_UDP in the server, which changes the buffer and rate limits that apply.
    bool udp;
    bool allowed;
    std::string err;
    // Runs only when the test is allowed; refused cases leave it null.
    std::function<void(const thread_Settings &)> check;
};

// Lets gtest print a Limited case by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const Limited &c) {
    return os << c.name;
}

class LimitedCase : public testing::TestWithParam<Limited> {};

TEST_P(LimitedCase, TrimsOrRefuses) {
    const Limited &c = GetParam();
    ServerRecord server;
    if (c.udp) server.s->option_flags |= OPT_UDP;
    const auto h = header_bytes(c.words);
    Reverse r;
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), static_cast<int>(h.size()));
    ASSERT_NE(r.c, nullptr);
    // ServerLimits defaults, except a 30-second test time. Trim and refusal lines go to stderr and
    // are compared whole.
    ServerLimits limits;  // the defaults
    limits.max_test_time_ms = 30000;
    testing::internal::CaptureStderr();
    const bool allowed = Settings_LimitReturnTest(r.c, limits);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(err, c.err);
    if (allowed) c.check(*r.c);
}

constexpr uint32_t kDual = 0x80000001;
constexpr uint32_t kDualPps = 0x80000003;
// Timed amounts are in hundredths of a second, so -1000 is ten seconds.
constexpr uint32_t kTenSeconds = 0xfffffc18;  // -1000 hundredths

// Refusal on stream count prints a single line and does not also report the 4 MB buffer and
// window. UDP buffers stop at 65507 bytes. 0x80000000 hundredths, which is 21474836.48 s, is cut
// to 3000 hundredths. A UDP rate allowance is split among the streams, so two streams get
// 500000000 bits/s each. A packet rate is judged in bits and trimmed in packets: 1000000 pps of
// 1000 bytes is 8e9 bits/s, and 1e9 allowed becomes 1e9 / 8000 = 125000 pps.
const Limited kLimited[] = {
    {"within_every_limit",
     {kDual, 2, 6001, 8192, 65536, kTenSeconds, 1000000},
     true,
     true,
     "",
     [](const thread_Settings &c) {
         EXPECT_EQ(c.threads, 2);
         EXPECT_EQ(c.buf_len, 8192);
         EXPECT_EQ(c.window_size, 65536);
         EXPECT_EQ(c.amount, 1000u);
         EXPECT_EQ(c.rate, 1000000u);
     }},
    // The header: 128 streams of 4 MB buffers.
    {"too_many_streams",
     {kDual, 128, 6001, 4194304, 4194304, kTenSeconds, 0},
     false,
     false,
     "refused return test to 127.0.0.5: 128 streams asked, 16 allowed\n",
     nullptr},
    {"buffer_and_window_trimmed",
     {kDual, 1, 6001, 4194304, 4194304, kTenSeconds, 0},
     false,
     true,
     "trimmed return test to 127.0.0.5: buffer of 4194304 bytes asked, 1048576 allowed\n"
     "trimmed return test to 127.0.0.5: window of 4194304 bytes asked, 1048576 allowed\n",
     [](const thread_Settings &c) {
         EXPECT_EQ(c.buf_len, 1048576);
         EXPECT_EQ(c.window_size, 1048576);
     }},
    {"udp_buffer_no_longer_than_a_datagram",
     {kDual, 1, 6001, 70000, 0, kTenSeconds, 1000000},
     true,
     true,
     "trimmed return test to 127.0.0.5: buffer of 70000 bytes asked, 65507 allowed\n",
     [](const thread_Settings &c) { EXPECT_EQ(c.buf_len, 65507); }},
    {"time_trimmed",
     {kDual, 1, 6001, 0, 0, 0x80000000, 1000000},
     true,
     true,
     "trimmed return test to 127.0.0.5: 21474836.48 seconds asked, 30.00 allowed\n",
     [](const thread_Settings &c) {
         EXPECT_TRUE(c.option_flags & OPT_TIME_MODE);
         EXPECT_EQ(c.amount, 3000u);
     }},
    // TCP is paced by its congestion control: no rate unless the operator gave one.
    {"tcp_rate_as_asked_by_default",
     {kDual, 4, 6001, 0, 0, kTenSeconds, 0xffffffff},
     false,
     true,
     "",
     [](const thread_Settings &c) { EXPECT_EQ(c.rate, 0xffffffffu); }},
    {"udp_rate_trimmed_to_the_share",
     {kDual, 2, 6001, 0, 0, kTenSeconds, 0xffffffff},
     true,
     true,
     "trimmed return test to 127.0.0.5: 4294967295 bits/sec asked for each of 2 streams, "
     "500000000 allowed\n",
     [](const thread_Settings &c) { EXPECT_EQ(c.rate, 500000000u); }},
    // 1000000 datagrams a second of 1000 bytes are 8 Gbit/s.
    {"packet_rate_trimmed_in_packets",
     {kDualPps, 1, 6001, 1000, 0, kTenSeconds, 1000000},
     true,
     true,
     "trimmed return test to 127.0.0.5: 8000000000 bits/sec asked for each of 1 streams, "
     "1000000000 allowed\n",
     [](const thread_Settings &c) {
         EXPECT_EQ(c.rate_units, kRate_PPS);
         EXPECT_EQ(c.rate, 125000u);
     }},
};
INSTANTIATE_TEST_SUITE_P(Limits, LimitedCase, testing::ValuesIn(kLimited),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// With --max-send-rate a TCP test that names no rate gets its share of it.
TEST(LimitedTcp, GivenSendRateIsSharedByTheStreams) {
    ServerRecord server;
    const auto h = header_bytes({kDual, 4, 6001, 0, 0, kTenSeconds, 0});
    Reverse r;
    Settings_GenerateClientSettings(server.s, &r.c, h.data(), static_cast<int>(h.size()));
    ASSERT_NE(r.c, nullptr);
    ServerLimits limits;
    limits.max_send_rate_bps = 100000000;
    limits.max_send_rate_given = true;
    EXPECT_TRUE(Settings_LimitReturnTest(r.c, limits));
    EXPECT_EQ(r.c->rate, 25000000u);
    EXPECT_EQ(r.c->rate_units, kRate_BW);
}

TEST(ClientList, PresentHostPresentAndDelete) {
    Toril_ListEntry *list = nullptr;
    const sockaddr_storage a = v4("10.0.0.1", 1000);
    const sockaddr_storage a_other_port = v4("10.0.0.1", 2000);
    const sockaddr_storage b = v4("10.0.0.2", 1000);
    // Toril_pushback puts each new entry at the head, so b, added last, comes first.
    Toril_pushback(new Toril_ListEntry{a, nullptr, nullptr, nullptr}, &list);
    Toril_pushback(new Toril_ListEntry{b, nullptr, nullptr, nullptr}, &list);
    EXPECT_EQ(list->address.ss_family, AF_INET);
    EXPECT_TRUE(SockAddr_are_Equal(&list->address, &b));  // newest first
    EXPECT_NE(Toril_present(&a, list), nullptr);
    // Toril_present matches address and port. Toril_hostpresent matches the host alone and returns
    // the same entry as the exact match.
    EXPECT_EQ(Toril_present(&a_other_port, list), nullptr);
    EXPECT_EQ(Toril_hostpresent(&a_other_port, list), Toril_present(&a, list));

    Toril_delete(&a_other_port, &list);  // no such entry: nothing happens
    EXPECT_NE(Toril_present(&a, list), nullptr);
    Toril_delete(&a, &list);
    EXPECT_EQ(Toril_present(&a, list), nullptr);
    EXPECT_NE(Toril_present(&b, list), nullptr);
    // Toril_destroy empties the list and leaves the head null.
    Toril_destroy(&list);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
