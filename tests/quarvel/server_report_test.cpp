// The server report datagram: golden words typed from its layout, the short
// form of the single-threaded server, the split of values into whole parts
// and millionths, values of a forged test that do not fit a word, and the
// latency a client prints from it against the server's own line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "quarvel/reporter.h"
#include "quarvel/server.h"
#include "tests/quarvel/reporter_test_support.h"

namespace {

uint32_t word(const std::vector<uint8_t> &b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           uint32_t(b[at + 3]);
}

TransferInfo sample() {
    TransferInfo info{};
    info.bytes = (int64_t(3) << 32) + 5;
    info.end_time = 10.25;
    info.lost = 4;
    info.out_of_order = 2;
    info.datagrams = 1000;
    info.jitter = 0.0015;
    info.packets = 97;
    info.total_transit.min = 0.000125;
    info.total_transit.max = 2.5;
    info.total_transit.sum = 12.75;
    info.total_transit.mean = 150.5;
    info.total_transit.m2 = 1234.75;
    info.total_transit.deviation = -3.25;
    info.total_transit.count = 999;
    return info;
}

TEST(ServerReport, FullReportWords) {
    std::vector<uint8_t> buf(1470, 0xAA);
    server_report_fill(buf.data(), sample());
    const std::vector<std::pair<size_t, uint32_t>> golden = {
        {12, 0x80000000},
        {16, 3},
        {20, 5},
        {24, 10},
        {28, 250000},
        {32, 4},
        {36, 2},
        {40, 1000},
        {44, 0},
        {48, 1500},
        {52, 0},
        {56, 125},
        {60, 2},
        {64, 500000},
        {68, 12},
        {72, 750000},
        {76, 150},
        {80, 500000},
        {84, 1234},
        {88, 750000},
        {92, uint32_t(-3)},
        {96, uint32_t(-250000)},
        {100, 999},
        {104, 97},
        {108, 1},
    };
    for (const auto &[at, value] : golden) EXPECT_EQ(word(buf, at), value) << "offset " << at;
    for (size_t at : {0u, 11u, 112u, 1469u}) EXPECT_EQ(buf[at], 0xAA) << "offset " << at;
}

TEST(ServerReport, ShortReportStopsAfterTheJitter) {
    std::vector<uint8_t> buf(200, 0xAA);
    server_report_fill_short(buf.data(), sample());
    EXPECT_EQ(word(buf, 12), 0x80000000u);
    EXPECT_EQ(word(buf, 40), 1000u);
    EXPECT_EQ(word(buf, 48), 1500u);
    for (size_t at = 52; at < 200; ++at) ASSERT_EQ(buf[at], 0xAA) << "offset " << at;
}

TEST(ServerReport, ValuesOfAForgedTestStayInsideTheirWords) {
    TransferInfo info = sample();
    info.end_time = 1e12;
    info.jitter = std::nan("");
    info.total_transit.mean = -1e15;
    info.lost = int64_t(1) << 40;
    std::vector<uint8_t> buf(kServerReportFullBytes, 0);
    server_report_fill(buf.data(), info);
    EXPECT_EQ(word(buf, 24), 0x7fffffffu);
    EXPECT_EQ(word(buf, 28), 0u);
    EXPECT_EQ(word(buf, 44), 0u);
    EXPECT_EQ(word(buf, 76), 0x80000000u);
    EXPECT_EQ(word(buf, 32), 0x7fffffffu);
}

// An M2 beyond its 32-bit whole part (microseconds squared: 100 transits a
// few milliseconds apart) also travels as a 64-bit count in bytes 112 to
// 119, which an older client neither reads nor, in its final datagram,
// fills for the server (the client's own final datagram has zeros there).
TEST(ServerReport, LargeTransitM2AlsoTravelsAsASixtyFourBitCount) {
    TransferInfo info = sample();
    info.total_transit.m2 = 5e12 + 0.25;
    std::vector<uint8_t> buf(1470, 0);
    server_report_fill(buf.data(), info, buf.size());
    EXPECT_EQ(word(buf, 84), 0x7fffffffu);  // the older field, saturated
    EXPECT_EQ(word(buf, 88), 0u);
    EXPECT_EQ(word(buf, 112), 1164u);  // 5e12 = 1164 x 2^32 + 658067456
    EXPECT_EQ(word(buf, 116), 658067456u);
    // Too short for the count: the datagram ends before it, nothing written.
    std::vector<uint8_t> short_buf(119, 0xAA);
    server_report_fill(short_buf.data(), info, short_buf.size());
    EXPECT_EQ(short_buf[112], 0xAA);
    EXPECT_EQ(short_buf[118], 0xAA);
}

struct RelayCase {
    const char *name;
    int datagrams;
    double transit_sd_ms;
};

void PrintTo(const RelayCase &c, std::ostream *os) {
    *os << c.name;
}

class RelayedLatency : public reportertest::ReporterTest,
                       public ::testing::WithParamInterface<RelayCase> {};

// "avg/min/max/stdev" of the last enhanced UDP receiver line of out.
std::string latency_of(const std::string &out) {
    static const std::regex latency(R"(([-0-9.]+/ *[-0-9.]+/ *[-0-9.]+/ *[-0-9.]+) ms)");
    std::string found;
    for (std::sregex_iterator it(out.begin(), out.end(), latency), end; it != end; ++it)
        found = (*it)[1];
    return found;
}

// The latency the client prints from the server's report is the one the
// server printed, also when the transits spread widely.
TEST_P(RelayedLatency, ClientPrintsTheServersFigures) {
    const RelayCase &c = GetParam();
    reportertest::Stream server(kMode_Server, 3, OPT_UDP | OPT_ENHANCED | OPT_NO_CONN_REPORT);
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);
    std::mt19937 random(7);
    std::normal_distribution<double> transit_ms(40.0, c.transit_sd_ms);
    capture();
    double arrival_s = 0.01;
    for (int number = 1; number <= c.datagrams; ++number) {
        const double transit = std::max(transit_ms(random), 0.1) / 1000.0;
        reportertest::feed(report, reportertest::datagram(number, 1470, arrival_s, transit));
        arrival_s += 0.001;
    }
    const PacketReport closing = reportertest::transfer(0, arrival_s);
    CloseReport(report, &closing);
    reporter_process_reports();
    const TransferInfo *info = GetReport(report);
    ASSERT_NE(info, nullptr);
    // The client's final datagram, answered with the report in it.
    std::vector<uint8_t> datagram(1470, 0);
    server_report_fill(datagram.data(), *info, datagram.size());
    EndReport(report);
    reportertest::drain();
    const std::string at_server = captured();

    reportertest::Stream client(kMode_Client, 4, OPT_UDP | OPT_ENHANCED | OPT_NO_CONN_REPORT);
    header_printed = true;
    capture();
    ReportServerUDP(&client.s, datagram.data() + kServerReportFlagsOffset,
                    datagram.size() - kServerReportFlagsOffset);
    reportertest::drain();
    const std::string at_client = captured();
    ASSERT_FALSE(latency_of(at_server).empty()) << at_server;
    EXPECT_EQ(latency_of(at_client), latency_of(at_server)) << "server:\n"
                                                            << at_server << "client:\n"
                                                            << at_client;
}

INSTANTIATE_TEST_SUITE_P(Jitter, RelayedLatency,
                         ::testing::Values(RelayCase{"Small", 2000, 0.5},
                                           RelayCase{"Large", 2000, 5.0},
                                           RelayCase{"FewButWide", 100, 20.0}),
                         [](const ::testing::TestParamInfo<RelayCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(ServerReport, ReceiveTimeoutFromTheIntervalOrTheTestTime) {
    thread_Settings s{};
    s.interval = 1.0;
    EXPECT_EQ(server_receive_timeout_us(&s), 500000);
    s.interval = 0;
    s.option_flags = OPT_TIME_MODE;
    s.amount = 1000;                                   // 10 s
    EXPECT_EQ(server_receive_timeout_us(&s), 500000);  // amount x 500
    s.option_flags = 0;
    EXPECT_EQ(server_receive_timeout_us(&s), 0);
}

}  // namespace
