// The reporter's statistics and data lines, fed with records in-process: loss
// and order, jitter and transit, the line of every kind, interval lines and
// the [SUM] lines of the tests of one host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "quarvel/report_formats.h"
#include "quarvel/reporter.h"
#include "tests/quarvel/reporter_test_support.h"

namespace {

using reportertest::datagram;
using reportertest::feed;
using reportertest::finish;
using reportertest::Stream;
using reportertest::transfer;

// Fixture from the support header: each test starts with the reporter drained and header_printed
// cleared, and fails at teardown if a report is still posted, so every test must end each report
// it opens.
class ReporterStats : public reportertest::ReporterTest {};

// Column header printed before the first UDP receiver line; expected strings start with it only
// where header_printed is left false.
const char kUdpReceiverHeader[] =
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams\n";
// Enhanced receiver header, which adds latency statistics and a packet rate after the lost/total
// column.
const char kUdpReceiverEnhancedHeader[] =
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total  Latency "
    "avg/min/max/stdev PPS\n";

TEST_F(ReporterStats, DatagramsOneTwoFiveThreeCountTwoLostThenOneOutOfOrder) {
    // Socket number 3 becomes the "[  3]" ID; OPT_UDP makes Stream set buf_len to 1470, and
    // OPT_NO_CONN_REPORT keeps any connection line out of the captured text.
    Stream server(kMode_Server, 3, OPT_UDP | OPT_NO_CONN_REPORT);
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);

    struct Step {
        int32_t number;
        int64_t lost, out_of_order, highest;
    };
    // Each step holds a datagram number and the counters expected right after the reporter has
    // processed that datagram.
    const Step steps[] = {{1, 0, 0, 1}, {2, 0, 0, 2}, {5, 2, 0, 5}, {3, 2, 1, 5}};
    capture();
    double arrival_s = 0.1;
    for (const Step &step : steps) {
        feed(report, datagram(step.number, 1470, arrival_s, 0.001));
        // feed only posts the record; this pass makes the reporter apply it before the counters
        // are read.
        reporter_process_reports();
        EXPECT_EQ(report->lost, step.lost) << "after datagram " << step.number;
        EXPECT_EQ(report->out_of_order, step.out_of_order) << "after datagram " << step.number;
        EXPECT_EQ(report->highest, step.highest) << "after datagram " << step.number;
        arrival_s += 0.1;
    }
    // Closing at 1.0 s and ending the report prints the final line and leaves nothing posted for
    // the teardown check.
    finish(report, 1.0);
    EXPECT_EQ(captured(),
              std::string(kUdpReceiverHeader) +
                  "[  3]  0.0- 1.0 sec  5.74 KBytes  47.0 Kbits/sec   0.000 ms    1/    "
                  "5 (20%)\n"
                  "[  3] 0.00-1.00 sec  1 datagrams received out-of-order\n");
}

// A late datagram fills the gap its absence opened: it raised lost by one
// when the gap opened and raises out of order by one when it arrives, so the
// two are equal and the datagram is not lost. Interval lines count the growth
// of both within the interval the same way.
TEST_F(ReporterStats, LateDatagramsAreNotLost) {
    struct Case {
        const char *name;
        std::vector<int32_t> numbers;  // one each 0.1 s from 0.1 s
        const char *lines;             // interval lines (1 s) and the final line
    };
    const Case cases[] = {
        {"OneLate",
         {1, 2, 4, 3},
         "[  3]  0.0- 1.0 sec  5.74 KBytes  47.0 Kbits/sec   0.000 ms    0/    4 (0%)\n"
         "[  3] 0.00-1.00 sec  1 datagrams received out-of-order\n"
         "[  3]  0.0- 1.0 sec  5.74 KBytes  47.0 Kbits/sec   0.000 ms    0/    4 (0%)\n"
         "[  3] 0.00-1.00 sec  1 datagrams received out-of-order\n"},
        {"EveryPairSwapped",
         {2, 1, 4, 3, 6, 5},
         "[  3]  0.0- 1.0 sec  8.61 KBytes  70.6 Kbits/sec   0.000 ms    0/    6 (0%)\n"
         "[  3] 0.00-1.00 sec  3 datagrams received out-of-order\n"
         "[  3]  0.0- 1.0 sec  8.61 KBytes  70.6 Kbits/sec   0.000 ms    0/    6 (0%)\n"
         "[  3] 0.00-1.00 sec  3 datagrams received out-of-order\n"},
        {"PairsSwappedAndOneLost",
         {2, 1, 4, 3, 7, 6},
         "[  3]  0.0- 1.0 sec  8.61 KBytes  70.6 Kbits/sec   0.000 ms    1/    7 (14%)\n"
         "[  3] 0.00-1.00 sec  3 datagrams received out-of-order\n"
         "[  3]  0.0- 1.0 sec  8.61 KBytes  70.6 Kbits/sec   0.000 ms    1/    7 (14%)\n"
         "[  3] 0.00-1.00 sec  3 datagrams received out-of-order\n"},
    };
    // Each case builds a fresh report, so its counters start from zero.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stream server(kMode_Server, 3, OPT_UDP | OPT_NO_CONN_REPORT);
        // The interval must be set before open(): start_at_base places the first interval's end at
        // the base plus this interval, 1.0 s.
        server.s.interval = 1.0;
        DataReport *report = server.open();
        ASSERT_NE(report, nullptr);
        // No column header here: the case strings hold only data lines.
        header_printed = true;
        capture();
        double arrival_s = 0.1;
        // These records stay posted unprocessed; the reporter handles them in order during finish.
        for (int32_t number : c.numbers) {
            feed(report, datagram(number, 1470, arrival_s, 0.001));
            arrival_s += 0.1;
        }
        // A wake-up after the first second closes its interval.
        PacketReport timeout = transfer(0, 1.05);
        // A zero-length record marked empty counts no datagram but moves the reporter's time past
        // 1.0 s, so the first interval is closed before the final line.
        timeout.empty_mark = 1;
        feed(report, timeout);
        finish(report, 1.0);
        // All datagrams fall in the first second, so interval and final lines carry the same
        // counts; in PairsSwappedAndOneLost datagram 7 opens a gap of two, so lost grows 1 + 1 + 2
        // = 4 against 3 out of order, leaving 1 of highest 7 (14%).
        EXPECT_EQ(captured(), c.lines);
    }
}

// A late datagram whose gap opened in the interval before: the interval it
// arrives in has more late datagrams than new gaps and lost none of its own.
TEST_F(ReporterStats, GapFilledInTheNextIntervalIsNoLossThere) {
    Stream server(kMode_Server, 3, OPT_UDP | OPT_NO_CONN_REPORT);
    server.s.interval = 1.0;
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);
    header_printed = true;
    capture();
    // First second: 1, 2, 4 (3 missing); second: 3 late, 5, 7, 6 late. A
    // wake-up after each second closes its interval.
    const std::pair<int32_t, double> arrivals[] = {
        {1, 0.1}, {2, 0.2}, {4, 0.3}, {0, 1.05}, {3, 1.1}, {5, 1.2}, {7, 1.3}, {6, 1.4}, {0, 2.05}};
    // Entries numbered 0 become empty timeout records rather than datagrams.
    for (const auto &[number, at_s] : arrivals) {
        if (number > 0) {
            feed(report, datagram(number, 1470, at_s, 0.001));
        } else {
            PacketReport timeout = transfer(0, at_s);
            timeout.empty_mark = 1;
            feed(report, timeout);
        }
    }
    finish(report, 2.0);
    // First second: 1, 2, 4 are 3 × 1470 bytes with one gap, so 1 of 4. Second: 3 and 6 are late
    // (2 out of order) while 7 opens one new gap, so the interval shows 0 lost, not −1, out of 7 −
    // 4 = 3. The final line nets 2 lost against 2 out of order: 0 of 7, 10290 bytes, 41.2
    // Kbits/sec over two seconds.
    EXPECT_EQ(captured(),
              "[  3]  0.0- 1.0 sec  4.31 KBytes  35.3 Kbits/sec   0.000 ms    1/    4 (25%)\n"
              "[  3]  1.0- 2.0 sec  5.74 KBytes  47.0 Kbits/sec   0.000 ms    0/    3 (0%)\n"
              "[  3] 1.00-2.00 sec  2 datagrams received out-of-order\n"
              "[  3]  0.0- 2.0 sec  10.0 KBytes  41.2 Kbits/sec   0.000 ms    0/    7 (0%)\n"
              "[  3] 0.00-2.00 sec  2 datagrams received out-of-order\n");
}

// Jitter steps by J + (|transit − last| − J) / 16: 0.002 / 16 = 0.000125 after the second
// datagram, then 0.000125 + (0.001 − 0.000125) / 16 = 0.0001796875. total_transit keeps mean and
// m2 in microseconds (mean 11000, m2 = 1000² + 0 + 1000² = 2e6) but min and max in seconds.
TEST_F(ReporterStats, JitterMeanAndM2FollowTheTransitSamples) {
    Stream server(kMode_Server, 3, OPT_UDP | OPT_NO_CONN_REPORT);
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);

    struct Sample {
        double transit_s;
        double jitter_s;  // J + (|transit - last| - J) / 16
    };
    const Sample samples[] = {{0.010, 0.0}, {0.012, 0.000125}, {0.011, 0.0001796875}};
    int32_t number = 1;
    for (const Sample &sample : samples) {
        // Datagrams of 100 bytes, 0.1 s apart, each sent transit_s before it arrives.
        feed(report, datagram(number, 100, 0.1 * number, sample.transit_s));
        // Processing after each feed lets the jitter be checked sample by sample.
        reporter_process_reports();
        EXPECT_NEAR(report->info.jitter, sample.jitter_s, 1e-12) << "sample " << number;
        number++;
    }
    const TransitStats &total = report->info.total_transit;
    EXPECT_EQ(total.count, 3);
    EXPECT_NEAR(total.mean, 11000.0, 1e-6);
    EXPECT_NEAR(total.m2, 2000000.0, 1e-3);
    EXPECT_NEAR(total.min, 0.010, 1e-12);
    EXPECT_NEAR(total.max, 0.012, 1e-12);

    // The final report's output is captured and dropped; only ending the report matters here.
    capture();
    finish(report, 1.0);
    captured();
}

// One parameter of the enhanced receiver test: three transit times and the expected end of the
// final line.
struct LatencyCase {
    const char *name;
    std::vector<double> transits_s;  // one datagram each, numbers 1, 2, 3
    const char *jitter_and_latency;  // the line from the jitter on
};

// Case names instead of byte dumps in test listings.
void PrintTo(const LatencyCase &c, std::ostream *os) {
    *os << c.name;
}

// Parameterised fixture with the same reporter reset and teardown check as ReporterStats.
class ReporterLatency : public reportertest::ReporterTest,
                        public ::testing::WithParamInterface<LatencyCase> {};

// Arrivals at 0.25, 0.5 and 0.75 s put three datagrams, 4410 bytes, into one second: 4.31 KBytes,
// 35.3 Kbits/sec and 3 pps in every case.
TEST_P(ReporterLatency, FinalEnhancedReceiverLine) {
    const LatencyCase &c = GetParam();
    Stream server(kMode_Server, 3, OPT_UDP | OPT_ENHANCED | OPT_NO_CONN_REPORT);
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);
    capture();
    for (size_t i = 0; i < c.transits_s.size(); i++) {
        feed(report, datagram(static_cast<int32_t>(i + 1), 1470, 0.25 * (i + 1), c.transits_s[i]));
    }
    finish(report, 1.0);
    EXPECT_EQ(captured(), std::string(kUdpReceiverEnhancedHeader) +
                              "[  3] 0.00-1.00 sec  4.31 KBytes  35.3 Kbits/sec  " +
                              c.jitter_and_latency + "\n");
}

// Synchronised gives latency 11/10/12 ms with stdev sqrt(2e6 / 2) = 1000 µs, so m2 is divided by
// count − 1. Transits of exactly 60 s still print, while a minimum above 60 s or below −1 s prints
// dashes; jitter still prints then: 61, 61.5, 62 gives 0.5 / 16 = 0.03125 s, then 0.03125 + (0.5 −
// 0.03125) / 16 = 0.060547 s.
INSTANTIATE_TEST_SUITE_P(
    Transits, ReporterLatency,
    ::testing::Values(
        LatencyCase{"Synchronised",
                    {0.010, 0.012, 0.011},
                    " 0.180 ms    0/    3 (0%) 11.000/10.000/12.000/ 1.000 ms    3 pps"},
        LatencyCase{"MinimumOfSixtySecondsStillPrinted",
                    {60.0, 60.0, 60.0},
                    " 0.000 ms    0/    3 (0%) 60000.000/60000.000/60000.000/ 0.000 ms    3 pps"},
        LatencyCase{"MinimumAboveSixtySeconds",
                    {61.0, 61.5, 62.0},
                    "60.547 ms    0/    3 (0%) -/-/-/- ms    3 pps"},
        LatencyCase{"MinimumBelowMinusOneSecond",
                    {-2.0, -2.0, -2.0},
                    " 0.000 ms    0/    3 (0%) -/-/-/- ms    3 pps"}),
    [](const ::testing::TestParamInfo<LatencyCase> &param_info) {
        // Case names become test names, so each must be a valid identifier and unique within the
        // suite.
        return std::string(param_info.param.name);
    });

// Datagrams at 0.5 and 0.6 s fill the first interval; the empty record at 2.5 s closes 0–1 and
// 1–2, the second with no datagrams, so it prints dashes and 0 pps. Closing at 3.0 s spreads 2940
// × 8 bits over three seconds: 7.84 Kbits/sec.
TEST_F(ReporterStats, EnhancedIntervalsWithAndWithoutDatagramsAndASlowFinal) {
    Stream server(kMode_Server, 3, OPT_UDP | OPT_ENHANCED | OPT_NO_CONN_REPORT);
    server.s.interval = 1.0;
    DataReport *report = server.open();
    ASSERT_NE(report, nullptr);
    capture();
    feed(report, datagram(1, 1470, 0.5, 0.005));
    feed(report, datagram(2, 1470, 0.6, 0.005));
    PacketReport timeout = transfer(0, 2.5);  // a receive that timed out
    timeout.empty_mark = 1;
    feed(report, timeout);
    const PacketReport closing = transfer(0, 3.0);
    // Closed and processed but not yet ended, so GetReport can still read the final info.
    CloseReport(report, &closing);
    reporter_process_reports();
    // What a server puts into its report datagram: the whole test's transit.
    const TransferInfo *final_info = GetReport(report);
    ASSERT_NE(final_info, nullptr);
    // Here transit and total_transit each hold the two samples of 5 ms, mean 5000 µs.
    EXPECT_EQ(final_info->transit.count, 2);
    EXPECT_NEAR(final_info->transit.mean, 5000.0, 1e-6);
    EXPECT_EQ(final_info->total_transit.count, 2);
    EXPECT_EQ(final_info->datagrams, 2);
    // Ending then draining prints the final line and leaves no report posted.
    EndReport(report);
    reportertest::drain();
    // The final line's packet rate (2 datagrams in 3 s) truncates to 0, yet
    // datagrams did arrive: jitter and latency are still shown.
    EXPECT_EQ(captured(),
              std::string(kUdpReceiverEnhancedHeader) +
                  "[  3] 0.00-1.00 sec  2.87 KBytes  23.5 Kbits/sec   0.000 ms    0/    2 (0%)  "
                  "5.000/ 5.000/ 5.000/ 0.000 ms    3 pps\n"
                  "[  3] 1.00-2.00 sec  0.00 Bytes  0.00 bits/sec   0.000 ms    0/    0 (0%) "
                  "-/-/-/- ms    0 pps\n"
                  "[  3] 0.00-3.00 sec  2.87 KBytes  7.84 Kbits/sec   0.000 ms    0/    2 (0%)  "
                  "5.000/ 5.000/ 5.000/ 0.000 ms    0 pps\n");
}

// One parameter of the final-line test: thread mode, option flags, buffer length, record lengths
// and the whole expected output.
struct LineCase {
    const char *name;
    ThreadMode mode;
    uint32_t flags;
    int32_t buf_len;
    std::vector<int64_t> lengths;  // one record each, 0.1 s apart
    const char *expected;          // header and lines of the final report
};

// Case names instead of byte dumps in test listings.
void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.name;
}

class ReporterLines : public reportertest::ReporterTest,
                      public ::testing::WithParamInterface<LineCase> {};

// Each case feeds its lengths at 0.1 s steps on socket 4 and compares the header and final lines.
TEST_P(ReporterLines, FinalLineOfEachKind) {
    const LineCase &c = GetParam();
    Stream stream(c.mode, 4, c.flags | OPT_NO_CONN_REPORT);
    // Set after construction so it overrides the 1470 a UDP Stream picks, and before open so the
    // report sees it; enhanced TCP receivers bin read sizes in buf_len / 8 wide steps.
    stream.s.buf_len = c.buf_len;
    DataReport *report = stream.open();
    ASSERT_NE(report, nullptr);
    capture();
    int32_t number = 0;
    for (int64_t length : c.lengths) {
        PacketReport record = transfer(length, 0.1 * (number + 1));
        // Only UDP records get numbers 0, 1, 2, …; TCP records keep number 0.
        if (c.flags & OPT_UDP) record.number = number;
        feed(report, record);
        number++;
    }
    finish(report, 1.0);
    EXPECT_EQ(captured(), c.expected);
}

// In TcpReceiverEnhancedBins (bins of 1.0K) reads 1024, 8192, 100 and 2000 show as
// 2:1:0:0:0:0:0:1, so 1024 shares bin 0 with 100, 2000 lands in bin 1 and 8192 in bin 7; 11316
// bytes print as 11.1 KBytes and 90.5 Kbits/sec.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReporterLines,
    ::testing::Values(
        LineCase{"TcpReceiverEnhancedBins",
                 kMode_Server,
                 OPT_ENHANCED,
                 8192,
                 {1024, 8192, 100, 2000},
                 "[ ID] Interval        Transfer    Bandwidth       Reads   Dist(bin=1.0K)\n"
                 "[  4] 0.00-1.00 sec  11.1 KBytes  90.5 Kbits/sec  4    2:1:0:0:0:0:0:1\n"},
        // 100 / 8 leaves bins 12 bytes wide: a full read lands in the last bin.
        LineCase{"TcpReceiverEnhancedUnevenBuffer",
                 kMode_Server,
                 OPT_ENHANCED,
                 100,
                 {100, 50},
                 "[ ID] Interval        Transfer    Bandwidth       Reads   Dist(bin=0.0K)\n"
                 "[  4] 0.00-1.00 sec   150 Bytes  1.20 Kbits/sec  2    0:0:0:0:1:0:0:1\n"},
        LineCase{"TcpSender",
                 kMode_Client,
                 0,
                 8192,
                 {100, 50},
                 "[ ID] Interval       Transfer     Bandwidth\n"
                 "[  4]  0.0- 1.0 sec   150 Bytes  1.20 Kbits/sec\n"},
        // Adaptive units: bytes step by 1024, bits by 1000.
        LineCase{"TcpReceiverAdaptiveUnits",
                 kMode_Server,
                 0,
                 131072,
                 {131072, 131072},
                 "[ ID] Interval       Transfer     Bandwidth\n"
                 "[  4]  0.0- 1.0 sec   256 KBytes  2.10 Mbits/sec\n"},
        LineCase{"UdpSender",
                 kMode_Client,
                 OPT_UDP,
                 1470,
                 {1470, 1470, 1470},
                 "[ ID] Interval       Transfer     Bandwidth\n"
                 "[  4]  0.0- 1.0 sec  4.31 KBytes  35.3 Kbits/sec\n"
                 "[  4] Sent 3 datagrams\n"},
        LineCase{"UdpSenderEnhanced",
                 kMode_Client,
                 OPT_UDP | OPT_ENHANCED,
                 1470,
                 {1470, 1470, 1470},
                 "[ ID] Interval       Transfer     Bandwidth      PPS\n"
                 "[  4] 0.00-1.00 sec  4.31 KBytes  35.3 Kbits/sec    3 pps\n"
                 "[  4] Sent 3 datagrams\n"}),
    [](const ::testing::TestParamInfo<LineCase> &param_info) {
        return std::string(param_info.param.name);
    });

// For 262144 bytes in one second each letter fixes both columns: 'k' gives 256 KBytes and 2097152
// / 1000 = 2097 Kbits/sec, 'm' 0.25 MBytes and 2.10 Mbits/sec, 'K' the rate in KBytes (256), 'b'
// plain bytes and bits.
TEST_F(ReporterStats, FormatLetterPicksTheUnits) {
    struct Case {
        char format;
        const char *line;
    };
    const Case cases[] = {
        {'k', "[  4]  0.0- 1.0 sec   256 KBytes  2097 Kbits/sec\n"},
        {'m', "[  4]  0.0- 1.0 sec  0.25 MBytes  2.10 Mbits/sec\n"},
        {'K', "[  4]  0.0- 1.0 sec   256 KBytes   256 KBytes/sec\n"},
        {'b', "[  4]  0.0- 1.0 sec  262144 Bytes  2097152 bits/sec\n"},
    };
    for (const Case &c : cases) {
        // Set on each pass so no column header precedes the single line each case expects.
        header_printed = true;
        Stream stream(kMode_Server, 4, OPT_NO_CONN_REPORT);
        // The format letter must be in the settings before open creates the report.
        stream.s.format = c.format;
        DataReport *report = stream.open();
        ASSERT_NE(report, nullptr);
        capture();
        feed(report, transfer(262144, 0.5));
        finish(report, 1.0);
        EXPECT_EQ(captured(), c.line) << "format " << c.format;
    }
}

TEST_F(ReporterStats, TestsOfOneHostSumUpPerIntervalAndAtTheEnd) {
    Stream listener(kMode_Server, -1, OPT_UDP);
    // With zero threads the listener's group starts with no members.
    listener.s.threads = 0;
    GroupReport *group = InitMulti(&listener.s, -1);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->count, 0);

    Stream first(kMode_Server, 5, OPT_UDP | OPT_NO_CONN_REPORT);
    Stream second(kMode_Server, 6, OPT_UDP | OPT_NO_CONN_REPORT);
    first.s.interval = second.s.interval = 1.0;
    // Members join the group when their report is created, which is why the count reads 2 only
    // after both open() calls; sum_report must be set first.
    first.s.sum_report = second.s.sum_report = group;
    DataReport *a = first.open();
    DataReport *b = second.open();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(group->count, 2);

    capture();
    // In a, datagram 3 opens a gap for 2, giving 1 lost of 4; b receives 1 to 3 in order.
    feed(a, datagram(1, 1470, 0.2, 0.001));
    feed(a, datagram(3, 1470, 0.4, 0.001));
    feed(a, datagram(4, 1470, 1.2, 0.001));
    feed(b, datagram(1, 1470, 0.3, 0.001));
    feed(b, datagram(2, 1470, 0.5, 0.001));
    feed(b, datagram(3, 1470, 1.3, 0.001));
    reporter_process_reports();
    const PacketReport closing = transfer(0, 2.0);
    CloseReport(a, &closing);
    CloseReport(b, &closing);
    reporter_process_reports();
    EndReport(a);
    EndReport(b);
    reportertest::drain();
    // Each [SUM] line follows both members' lines of the same kind and adds them: 6 datagrams,
    // 8.61 KBytes, 1 lost of 7 (14%); the final lines span the two seconds up to the close at 2.0
    // s, halving each rate.
    EXPECT_EQ(captured(),
              std::string(kUdpReceiverHeader) +
                  "[  5]  0.0- 1.0 sec  4.31 KBytes  35.3 Kbits/sec   0.000 ms    1/    4 (25%)\n"
                  "[  6]  0.0- 1.0 sec  4.31 KBytes  35.3 Kbits/sec   0.000 ms    0/    3 (0%)\n"
                  "[SUM]  0.0- 1.0 sec  8.61 KBytes  70.6 Kbits/sec   0.000 ms    1/    7 (14%)\n"
                  "[  5]  0.0- 2.0 sec  4.31 KBytes  17.6 Kbits/sec   0.000 ms    1/    4 (25%)\n"
                  "[  6]  0.0- 2.0 sec  4.31 KBytes  17.6 Kbits/sec   0.000 ms    0/    3 (0%)\n"
                  "[SUM]  0.0- 2.0 sec  8.61 KBytes  35.3 Kbits/sec   0.000 ms    1/    7 (14%)\n");
    // The group is freed only after both members have ended.
    FreeMulti(group);
}

TEST_F(ReporterStats, IntervalLinesAddUpToTheFinalLinesOfEachTestAndOfTheSum) {
    // What came after the last whole interval is a last, partial interval of
    // its own, for each test and for the host's sum.
    Stream listener(kMode_Server, -1, 0);
    // A second group id, used only by the [SUM] lines.
    GroupReport *group = InitMulti(&listener.s, -2);
    ASSERT_NE(group, nullptr);
    Stream first(kMode_Server, 5, OPT_NO_CONN_REPORT);
    Stream second(kMode_Server, 6, OPT_NO_CONN_REPORT);
    first.s.interval = second.s.interval = 1.0;
    first.s.sum_report = second.s.sum_report = group;
    DataReport *a = first.open();
    DataReport *b = second.open();
    header_printed = true;
    capture();
    feed(a, transfer(1000, 0.5));
    feed(a, transfer(1000, 1.2));
    feed(a, transfer(300, 1.4));
    feed(b, transfer(1000, 0.6));
    feed(b, transfer(1000, 1.3));
    feed(b, transfer(100, 1.45));
    reporter_process_reports();
    finish(a, 1.5);
    finish(b, 1.7);
    // The 0–1 lines also count the records at 1.2 and 1.3 s: 2000 bytes each, 1.95 KBytes. The
    // later 300 and 100 bytes form partial intervals ending where each test closes. The [SUM]
    // partial ends at the later close, 1.7 s: 400 × 8 / 0.7 = 4571 bits/sec; its final line, 4400
    // bytes over 1.7 s, gives 20.7 Kbits/sec.
    EXPECT_EQ(captured(),
              "[  5]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec\n"
              "[  6]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec\n"
              "[SUM]  0.0- 1.0 sec  3.91 KBytes  32.0 Kbits/sec\n"
              "[  5]  1.0- 1.5 sec   300 Bytes  4.80 Kbits/sec\n"
              "[  5]  0.0- 1.5 sec  2.25 KBytes  12.3 Kbits/sec\n"
              "[  6]  1.0- 1.7 sec   100 Bytes  1.14 Kbits/sec\n"
              "[  6]  0.0- 1.7 sec  2.05 KBytes  9.88 Kbits/sec\n"
              "[SUM]  1.0- 1.7 sec   400 Bytes  4.57 Kbits/sec\n"
              "[SUM]  0.0- 1.7 sec  4.30 KBytes  20.7 Kbits/sec\n");
    FreeMulti(group);
}

// One record at 0.5 s, end at 2.4 s: 0–1 holds the 1000 bytes, 1–2 prints empty, and the final
// line spreads 8000 bits over 2.4 s, 3.33 Kbits/sec.
TEST_F(ReporterStats, EndLongAfterTheLastRecordPrintsTheIntervalsItPassed) {
    Stream stream(kMode_Server, 4, OPT_NO_CONN_REPORT);
    stream.s.interval = 1.0;
    DataReport *report = stream.open();
    header_printed = true;
    capture();
    feed(report, transfer(1000, 0.5));
    finish(report, 2.4);
    EXPECT_EQ(captured(),
              "[  4]  0.0- 1.0 sec  1000 Bytes  8.00 Kbits/sec\n"
              "[  4]  1.0- 2.0 sec  0.00 Bytes  0.00 bits/sec\n"
              "[  4]  0.0- 2.4 sec  1000 Bytes  3.33 Kbits/sec\n");
}

TEST_F(ReporterStats, FinalLinesNeverJoinTheFirstIntervalOfTheGroup) {
    // One test ends before the other has reported its first interval: both
    // lines start at 0, but only lines of the same kind add up.
    Stream listener(kMode_Server, -1, 0);
    GroupReport *group = InitMulti(&listener.s, -2);
    ASSERT_NE(group, nullptr);
    Stream first(kMode_Server, 5, OPT_NO_CONN_REPORT);
    Stream second(kMode_Server, 6, OPT_NO_CONN_REPORT);
    first.s.interval = second.s.interval = 1.0;
    first.s.sum_report = second.s.sum_report = group;
    DataReport *a = first.open();
    DataReport *b = second.open();
    header_printed = true;
    capture();
    // The record at 1.5 s shows up in a's 0–1 line, printed before a's final line.
    feed(a, transfer(1000, 1.5));
    finish(a, 1.6);
    feed(b, transfer(2000, 1.5));
    finish(b, 1.6);
    // [SUM] 0–1 adds only the two 0–1 interval lines (3000 bytes, 24.0 Kbits/sec), not a's final
    // line although it too starts at 0; the final [SUM] follows b's final line: 24000 / 1.6 = 15.0
    // Kbits/sec.
    EXPECT_EQ(captured(),
              "[  5]  0.0- 1.0 sec  1000 Bytes  8.00 Kbits/sec\n"
              "[  5]  0.0- 1.6 sec  1000 Bytes  5.00 Kbits/sec\n"
              "[  6]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec\n"
              "[SUM]  0.0- 1.0 sec  2.93 KBytes  24.0 Kbits/sec\n"
              "[  6]  0.0- 1.6 sec  1.95 KBytes  10.0 Kbits/sec\n"
              "[SUM]  0.0- 1.6 sec  2.93 KBytes  15.0 Kbits/sec\n");
    FreeMulti(group);
}

// By the table, a client gets a group only with two or more threads, a server even with zero, and
// a listener with one gets none; a group takes the given id, counts the threads and carries the id
// in its sum.
TEST_F(ReporterStats, GroupsExistForParallelClientsAndForServers) {
    struct Case {
        ThreadMode mode;
        int32_t threads;
        bool group;
    };
    const Case cases[] = {
        {kMode_Client, 1, false}, {kMode_Client, 2, true},    {kMode_Client, 3, true},
        {kMode_Server, 0, true},  {kMode_Listener, 1, false},
    };
    for (const Case &c : cases) {
        Stream stream(c.mode, -1, 0);
        stream.s.threads = c.threads;
        GroupReport *group = InitMulti(&stream.s, -7);
        EXPECT_EQ(group != nullptr, c.group) << "mode " << c.mode << ", threads " << c.threads;
        // No group to inspect or free for this case.
        if (!group) continue;
        EXPECT_EQ(group->group_id, -7);
        EXPECT_EQ(group->count, c.threads);
        ASSERT_NE(group->sum, nullptr);
        EXPECT_EQ(group->sum->info.transfer_id, -7);
        FreeMulti(group);
    }
    // OPT_NO_MCAST_REPORT still gives a group, but one without a sum report.
    Stream no_sum(kMode_Client, -1, OPT_NO_MCAST_REPORT);
    no_sum.s.threads = 3;
    GroupReport *group = InitMulti(&no_sum.s, -8);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->sum, nullptr);
    FreeMulti(group);
}

// A connected loopback TCP pair; both ends closed with the object.
struct LoopbackConnection {
    // Both stay −1 when the listener cannot be set up; server stays −1 also when connect fails,
    // which the caller checks.
    int client = -1, server = -1;
    LoopbackConnection() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves port 0, so the kernel picks a port; getsockname writes it back
        // into address for connect.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            if (listener >= 0) close(listener);
            return;
        }
        client = socket(AF_INET, SOCK_STREAM, 0);
        // A blocking loopback connect completes the handshake and queues the connection in the
        // backlog of one, so accept returns it at once.
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&address), length) == 0) {
            server = accept(listener, nullptr, nullptr);
        }
        // Closing the listening socket leaves the accepted pair connected.
        close(listener);
    }
    ~LoopbackConnection() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

// Two writes of 1000 bytes and the final line of an enhanced TCP sender.
std::string enhanced_sender_final(int sock, std::string *err) {
    // The socket number is both the report's ID and the socket the sender samples for TCP
    // information.
    Stream client(kMode_Client, sock, OPT_ENHANCED | OPT_NO_CONN_REPORT);
    DataReport *report = client.open();
    // Text that no expected output matches, so the caller's comparison fails.
    if (!report) return "no report";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    feed(report, transfer(1000, 0.3));
    feed(report, transfer(1000, 0.6));
    // header_printed is still false from SetUp, so the enhanced sender header comes first in the
    // output.
    finish(report, 1.0);
    *err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
}

const char kTcpSenderEnhancedHeader[] =
    "[ ID] Interval        Transfer    Bandwidth       Write/Err  Rtry    Cwnd/RTT\n";

// Socket −1: getsockopt fails with EBADF, named on stderr, and cwnd and RTT print as 0K/0 us; 2/0
// counts the two writes and no errors.
TEST_F(ReporterStats, EnhancedTcpSenderWithoutTcpInformation) {
    std::string err;
    const std::string out = enhanced_sender_final(-1, &err);
    EXPECT_EQ(out, std::string(kTcpSenderEnhancedHeader) +
                       "[ -1] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec  2/0          0        "
                       "0K/0 us\n");
    EXPECT_EQ(err, "getsockopt failed: Bad file descriptor\n");
}

TEST_F(ReporterStats, EnhancedTcpSenderSamplesTheConnection) {
    LoopbackConnection connection;
    // Without a connected pair the sampling has nothing to read.
    ASSERT_GE(connection.server, 0) << "no loopback connection";
    std::string err;
    const std::string out = enhanced_sender_final(connection.client, &err);
    EXPECT_EQ(err, "");
    char id[8];
    // The ID column prints the socket number three wide, as "[%3d]".
    snprintf(id, sizeof id, "[%3d]", connection.client);
    const std::string prefix = std::string(kTcpSenderEnhancedHeader) + id +
                               " 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec  2/0          0 ";
    // Only the part up to the retry column is fixed; cwnd and RTT vary with the live connection.
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    int cwnd_kbytes = -1;
    unsigned rtt_us = 0;
    char unit[4] = {};
    // All three fields must parse: cwnd in KBytes, the RTT number and its unit.
    ASSERT_EQ(sscanf(out.c_str() + prefix.size(), "%dK/%u %2s", &cwnd_kbytes, &rtt_us, unit), 3)
        << out;
    EXPECT_GT(cwnd_kbytes, 0) << out;
    EXPECT_STREQ(unit, "us");
}

// One parameter of the sum test: the line's UDP and TCP roles, enhanced and final flags, and the
// expected sum output.
struct SumCase {
    const char *name;
    int32_t udp_role, tcp_role, enhanced, final;
    const char *expected;
};

void PrintTo(const SumCase &c, std::ostream *os) {
    *os << c.name;
}

class ReporterSumLines : public reportertest::ReporterTest,
                         public ::testing::WithParamInterface<SumCase> {};

TEST_P(ReporterSumLines, TwoMembersOfEachKind) {
    const SumCase &c = GetParam();
    // A client with two threads makes a group counting two members, so the sum prints on the
    // second report.
    Stream global(kMode_Client, -1, 0);
    global.s.threads = 2;
    GroupReport *group = InitMulti(&global.s, -3);
    ASSERT_NE(group, nullptr);

    // One member's line, zero-initialised and handed in twice with only the jitter changed.
    TransferInfo line = {};
    line.bytes = 1000;
    line.start_time = 0;
    line.end_time = 1.0;
    line.datagrams = 10;
    line.lost = 1;
    line.out_of_order = 1;
    line.packets = 10;
    line.gap_sum = 0.5;
    line.jitter = 0.002;
    line.format = 'a';
    line.udp_role = c.udp_role;
    line.tcp_role = c.tcp_role;
    line.enhanced = c.enhanced;
    line.tcp.writes = 5;
    line.tcp.write_errors = 1;
    line.tcp.retries = 2;
    line.tcp.reads = 4;
    line.tcp.bins[0] = 1;
    line.tcp.bins[7] = 3;

    capture();
    // The final flag chooses between interval and final sum handling.
    reporter_handle_multiple_reports(group, &line, c.final != 0);
    EXPECT_EQ(captured(), "") << "one member of two has reported";
    line.jitter = 0.003;  // the larger jitter is the sum's
    capture();
    reporter_handle_multiple_reports(group, &line, c.final != 0);
    EXPECT_EQ(captured(), c.expected);
    FreeMulti(group);
}

// Two equal members add up to 2000 bytes, 1.95 KBytes and 16.0 Kbits/sec; the enhanced sender adds
// writes 5 + 5, errors 1 + 1 and retries 2 + 2 = 4; the enhanced receiver adds reads 4 + 4 and
// bins 1 + 1 and 3 + 3; the UDP receiver shows lost 1 + 1 of 10 + 10 datagrams (10%) and 1 + 1 out
// of order; the enhanced UDP receiver drops jitter and loss; only a final UDP sender adds the sent
// count.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReporterSumLines,
    ::testing::Values(
        SumCase{"Tcp", kUdpRole_None, kRole_Sender, 0, 0,
                "[SUM]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec\n"},
        SumCase{"TcpSenderEnhanced", kUdpRole_None, kRole_Sender, 1, 0,
                "[SUM] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec  10/2         4\n"},
        SumCase{"TcpReceiverEnhanced", kUdpRole_None, kRole_Receiver, 1, 0,
                "[SUM] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec  8    2:0:0:0:0:0:0:6\n"},
        SumCase{"UdpReceiver", kRole_Receiver, kRole_Receiver, 0, 0,
                "[SUM]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec   3.000 ms    2/   20 (10%)\n"
                "[SUM] 0.00-1.00 sec  2 datagrams received out-of-order\n"},
        SumCase{"UdpReceiverEnhanced", kRole_Receiver, kRole_Receiver, 1, 0,
                "[SUM] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec   40 pps\n"
                "[SUM] 0.00-1.00 sec  2 datagrams received out-of-order\n"},
        SumCase{"UdpSenderFinal", kRole_Sender, kRole_Sender, 0, 1,
                "[SUM]  0.0- 1.0 sec  1.95 KBytes  16.0 Kbits/sec\n"
                "[SUM] Sent 20 datagrams\n"}),
    [](const ::testing::TestParamInfo<SumCase> &param_info) {
        return std::string(param_info.param.name);
    });

// Kind 0x20 is one reporter_print does not handle: nothing reaches stdout and a message goes to
// stderr.
TEST_F(ReporterStats, UnknownPrintKindIsNamedOnStandardError) {
    Stream stream(kMode_Server, 4, OPT_NO_CONN_REPORT);
    DataReport *report = stream.open();
    ASSERT_NE(report, nullptr);
    ::testing::internal::CaptureStderr();
    capture();
    reporter_print(report, 0x20, false);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Printing type not implemented! No Output\n");
    // Finishing leaves no report posted at teardown; its output is captured and dropped.
    header_printed = true;
    capture();
    finish(report, 1.0);
    captured();
}

}  // namespace
