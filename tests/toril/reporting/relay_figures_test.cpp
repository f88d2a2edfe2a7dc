// The server report a UDP client prints is the server's own final line: the
// server's statistics go through the report datagram and come back out of
// the client's reporter with every figure the server printed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/toril/reporting/reporter_test_support.h"
#include "toril/core/headers.h"
#include "toril/endpoints/server.h"
#include "toril/reporting/report_connection.h"

namespace {

using reporter_test::lines_of;
using reporter_test::rearm_headers;
using reporter_test::Stream;
using reporter_test::StreamOptions;

std::string capture(const std::function<void()> &print) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// The data lines of a report: the column header and the relay's heading
// are not figures.
std::vector<std::string> figures(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &line : lines_of(text)) {
        if (line.rfind("[ ID]", 0) == 0 || line.find("Server Report:") != std::string::npos)
            continue;
        out.push_back(line);
    }
    return out;
}

struct Path {
    const char *name;
    uint32_t option_flags;
    uint32_t test_flags;
    int datagrams;
    double transit_ms;     // mean one-way transit
    double transit_sd_ms;  // its spread (jitter)
    int reorder_every;     // every n-th datagram swaps with the next; 0: none
    int lose_every;        // every n-th datagram is lost; 0: none
};

void PrintTo(const Path &p, std::ostream *os) {
    *os << p.name;
}

// Both ends of one test: the server's output, and what its client prints of
// the report that crossed the wire. The two records see the connection from
// their own ends.
struct BothEnds {
    std::string server;
    std::string client;
};

BothEnds run_test(const Path &p, ReportMode style) {
    BothEnds out;
    rearm_headers();
    reporter_default_heading_flags(style == kReport_CSV ? 1 : 0);
    StreamOptions o{.mode = kMode_Server,
                    .option_flags = OPT_UDP | p.option_flags,
                    .test_flags = p.test_flags,
                    .report_mode = style};
    Stream server(o);
    std::swap(server.settings()->local, server.settings()->peer);
    std::swap(server.info().common->local, server.info().common->peer);

    // Arrival order: the sequence with pairs swapped and some numbers missing.
    std::vector<int64_t> order;
    for (int64_t id = 1; id <= p.datagrams; ++id) {
        if (p.lose_every && id % p.lose_every == 0) continue;
        order.push_back(id);
    }
    if (p.reorder_every)
        for (size_t i = 0; i + 1 < order.size(); i += p.reorder_every)
            std::swap(order[i], order[i + 1]);

    std::mt19937 random(19);
    std::normal_distribution<double> transit_ms(p.transit_ms, p.transit_sd_ms);
    double t = 0.01;
    out.server = capture([&] {
        for (int64_t id : order) {
            const double transit = transit_ms(random);
            server.datagram(id, t, (transit > 0.001 ? transit : 0.001) / 1000.0, 1470);
            t += 0.001;
        }
        server.end(t);
    });

    // The server's report, over the wire and into the client's reporter.
    const UdpServerReport sent = Server::BuildServerReport(server.settings(), server.info());
    uint8_t wire[kServerReportLen];
    EXPECT_EQ(hdr_server_report_write(wire, sizeof wire, sent), kServerReportLen);
    UdpServerReport received;
    EXPECT_EQ(hdr_server_report_read(wire, sizeof wire, &received), kHdr_Ok);
    auto client = reporter_test::make_record({.mode = kMode_Client,
                                              .option_flags = OPT_UDP | p.option_flags,
                                              .test_flags = p.test_flags,
                                              .report_mode = style});
    ReportNode *node = InitServerRelayUDPReport(client.get(), &received);
    EXPECT_NE(node, nullptr);
    if (!node) return out;
    rearm_headers();
    reporter_default_heading_flags(style == kReport_CSV ? 1 : 0);
    out.client = capture([&] {
        reporter_print_server_relay_report(static_cast<ServerRelayReport *>(node->this_report));
    });
    FreeReport(node);
    reporter_default_heading_flags(0);
    return out;
}

class RelayedServerReport : public ::testing::TestWithParam<Path> {};

TEST_P(RelayedServerReport, PrintsTheServersFigures) {
    const BothEnds ends = run_test(GetParam(), kReport_Default);
    ASSERT_FALSE(figures(ends.server).empty()) << ends.server;
    EXPECT_EQ(figures(ends.client), figures(ends.server)) << "server:\n"
                                                          << ends.server << "client:\n"
                                                          << ends.client;
}

// A script at the client reads the server's figures from a line of their
// own: the server's final line, but for its time stamp.
TEST_P(RelayedServerReport, CommaSeparatedLineOfItsOwn) {
    const BothEnds ends = run_test(GetParam(), kReport_CSV);
    const auto server_lines = lines_of(ends.server);
    const auto client_lines = lines_of(ends.client);
    ASSERT_FALSE(server_lines.empty());
    ASSERT_EQ(client_lines.size(), 1u) << ends.client;
    const std::string &final_line = server_lines.back();
    const std::string &relayed = client_lines[0];
    ASSERT_GT(relayed.size(), 15u);
    EXPECT_EQ(relayed.substr(relayed.find(',')), final_line.substr(final_line.find(',')))
        << "server: " << final_line << "\nclient: " << relayed;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelayedServerReport,
    ::testing::Values(
        Path{"ReorderingWithoutLoss", 0, 0, 2000, 20, 0.2, 4, 0},
        Path{"ReorderingAndLoss", 0, 0, 2000, 20, 0.2, 7, 50},
        Path{"TripTimesSmallJitter", OPT_ENHANCED, TEST_TRIP_TIMES, 2000, 20, 0.5, 0, 0},
        Path{"TripTimesLargeJitter", OPT_ENHANCED, TEST_TRIP_TIMES, 9000, 60, 5.0, 0, 0},
        Path{"TripTimesLargeJitterReorderedAndLossy", OPT_ENHANCED, TEST_TRIP_TIMES, 9000, 60, 5.0,
             4, 100},
        Path{"EnhancedWithoutTripTimes", OPT_ENHANCED, 0, 3000, 2, 1.0, 5, 0}),
    [](const ::testing::TestParamInfo<Path> &param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
