// Reporter statistics and the lines they lead to: records fed through the
// per-record, interval and transfer protocol handlers of single-threaded
// streams, with the printed lines checked exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/toril/reporting/reporter_test_support.h"
#include "toril/reporting/handlers.h"

namespace {

using reporter_test::at;
using reporter_test::lines_of;
using reporter_test::rearm_headers;
using reporter_test::Stream;
using reporter_test::StreamOptions;

// One report interval in microseconds. Tests pass it both as a stream's interval_usec and as the
// sum clock's interval to start_clock, so stream and group boundaries line up.
constexpr uint32_t kOneSecond_us = 1000000;

// The plain bandwidth header. Each captured output expects it at most once, ahead of the first
// stream's line, even when several streams print into the same capture.
const char kBwHeader[] = "[ ID] Interval       Transfer     Bandwidth";
// The header a UDP receiver prints instead. Its extra columns match the jitter and lost/total
// fields of the receiver's final lines.
const char kJitterHeader[] =
    "[ ID] Interval       Transfer     Bandwidth        Jitter   Lost/Total Datagrams";

// SetUp opens a stdout capture that output() closes. A test that needs a second capture opens it
// itself and sets capturing_, so TearDown closes whatever is still open and each capture is ended
// exactly once.
class ReporterLines : public ::testing::Test {
  protected:
    void SetUp() override {
        // Headers are re-armed before capturing, so each test's first expected line can be its own
        // header.
        rearm_headers();
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    void TearDown() override {
        // This drains a capture left open by an early assertion return, or by a test that
        // restarted capture after calling output().
        if (capturing_) testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> output() {
        // The flag is cleared before reading, so a later TearDown does not read the same capture a
        // second time.
        capturing_ = false;
        return lines_of(testing::internal::GetCapturedStdout());
    }
    bool capturing_ = false;
};

// --- MeanMinMax ---

TEST(ReporterMmm, RunningMeanMinMaxAndDeviation) {
    // Deviation is the sample one, divided by n-1. In the third case the squared deviations from 5
    // sum to 32 and there are 8 samples, giving sqrt(32/7). For {1, 3}: (1 + 1) / 1 gives sqrt(2).
    // A single sample gives 0.
    const struct {
        std::vector<double> samples;
        double mean, min, max, stdev;
    } cases[] = {
        {{5.0}, 5.0, 5.0, 5.0, 0.0},
        {{1.0, 3.0}, 2.0, 1.0, 3.0, std::sqrt(2.0)},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5.0, 2.0, 9.0, std::sqrt(32.0 / 7.0)},
        {{-3.0, -1.0, -2.0}, -2.0, -3.0, -1.0, 1.0},
    };
    for (const auto &c : cases) {
        MeanMinMax m;
        // The accumulator is reset before any update. The checks then show that count, running
        // mean and sum all agree: sum divided by cnt must equal mean.
        reporter_reset_mmm(&m);
        for (double x : c.samples) reporter_update_mmm(&m, x);
        EXPECT_EQ(m.cnt, static_cast<int64_t>(c.samples.size()));
        EXPECT_DOUBLE_EQ(m.mean, c.mean);
        EXPECT_DOUBLE_EQ(m.sum / static_cast<double>(m.cnt), c.mean);
        EXPECT_DOUBLE_EQ(m.min, c.min);
        EXPECT_DOUBLE_EQ(m.max, c.max);
        EXPECT_NEAR(format_mmm_stdev(&m), c.stdev, 1e-12);
    }
}

// --- Bounceback client ---

// A round trip is the path's: the client's elapsed time less what the server
// says it kept the message beyond the hold the client asked for.
TEST(ReporterBounceBack, RoundTripLeavesOutTheServersOwnDelay) {
    // Worked against the client's elapsed 0.320 s. In the first case the server held the message
    // 0.300 s beyond a hold of 0, so 0.320 - 0.300 = 0.020. In the third case only 0.200 s exceeds
    // the 0.100 s hold, giving 0.120. Missing, oversized or backward server times leave the full
    // 0.320.
    const Timestamp unset{-1, -1};  // a server that filled in no times
    const struct {
        const char *name;
        int32_t hold_us;
        Timestamp server_in, server_out;
        double round_trip_s;
    } cases[] = {
        {"server start-up before the first answer", 0, at(0.010), at(0.310), 0.020},
        {"the hold asked for stays in", 300000, at(0.010), at(0.310), 0.320},
        {"part of it was the hold", 100000, at(0.010), at(0.310), 0.120},
        {"no server times", 0, unset, unset, 0.320},
        {"server times claiming more than the whole exchange", 0, at(0.0), at(1.0), 0.320},
        {"server times running backwards", 0, at(0.310), at(0.010), 0.320},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(
            {.mode = kMode_Client, .option_flags = OPT_ENHANCED, .extra_flags = EXT_BOUNCEBACK});
        // The hold is in microseconds: 300000 is the whole 0.300 s the server kept, so nothing is
        // subtracted in that case.
        s.info().common->bounceback_hold = c.hold_us;
        PacketRecord rec{};
        rec.packetLen = 100;
        rec.sentTime = at(0);
        rec.sentTimeRX = c.server_in;
        rec.sentTimeTX = c.server_out;
        rec.packetTime = at(0.320);
        reporter_handle_packet_bb_client(s.report(), &rec);
        EXPECT_EQ(s.info().bb.total_rtt.cnt, 1);
        // With exactly one sample, the maximum is that round trip, so max checks the single
        // computed value.
        EXPECT_NEAR(s.info().bb.total_rtt.max, c.round_trip_s, 1e-9);
    }
}

// --- UDP receiver ---

TEST(ReporterUdpServer, JitterFollowsTransitDifferences) {
    // The helper's third argument is transit time in seconds, as the 0.010 and 0.012 min/max
    // checks below show.
    Stream s({.mode = kMode_Server, .option_flags = OPT_UDP});
    const struct {
        double transit_ms;
        double jitter_ms;
    } steps[] = {{10, 0.0}, {12, 0.125}, {11, 0.1796875}};
    int64_t id = 1;
    for (const auto &step : steps) {
        s.datagram(id, 0.1 * static_cast<double>(id), step.transit_ms / 1000.0);
        ++id;
        EXPECT_NEAR(s.info().jitter * 1000.0, step.jitter_ms, 1e-9) << step.transit_ms;
    }
    EXPECT_EQ(s.info().total_transit.cnt, 3);
    EXPECT_NEAR(s.info().total_transit.min, 0.010, 1e-9);
    EXPECT_NEAR(s.info().total_transit.max, 0.012, 1e-9);
}

TEST_F(ReporterLines, UdpLossAndReorderingFromSequenceNumbers) {
    const struct {
        std::vector<int64_t> ids;
        int64_t lost_total, out_of_order;
        const char *final_line;
    } cases[] = {
        {{1, 2, 5, 3},
         2,
         1,
         "[  1] 0.00-1.00 sec   400 Bytes  3.20 Kbits/sec   0.000 ms 1/5 (20%)"},
        {{1, 2, 4, 3}, 1, 1, "[  1] 0.00-1.00 sec   400 Bytes  3.20 Kbits/sec   0.000 ms 0/4 (0%)"},
        {{1, 2, 3, 4}, 0, 0, "[  1] 0.00-1.00 sec   400 Bytes  3.20 Kbits/sec   0.000 ms 0/4 (0%)"},
    };
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        Stream s({.mode = kMode_Server, .option_flags = OPT_UDP});
        double t = 0.1;
        for (int64_t id : c.ids) {
            s.datagram(id, t, 0.001);
            t += 0.1;
        }
        EXPECT_EQ(s.info().TotalErrors, c.lost_total);
        EXPECT_EQ(s.info().TotalOutofOrder, c.out_of_order);
        s.end(1.0);
        // Headers are not re-armed between streams, so the jitter header appears only before the
        // first case's line.
        if (expected.empty()) expected.push_back(kJitterHeader);
        expected.push_back(c.final_line);
        // Only a stream that saw reordering adds the out-of-order line after its final line.
        if (c.out_of_order)
            expected.push_back("[  1] 0.00-1.00 sec  1 datagrams received out-of-order");
    }
    EXPECT_EQ(output(), expected);
}

TEST(ReporterUdpServer, ExtremeSequenceNumbersFromThePeer) {
    Stream s({.mode = kMode_Server, .option_flags = OPT_UDP});
    // The jump from 1 to INT64_MAX counts every id in between (INT64_MAX - 2 of them) as lost. The
    // repeat and the later 2 each count as out of order, and PacketID stays at the highest id
    // seen.
    s.datagram(1, 0.1, 0.001);
    s.datagram(INT64_MAX, 0.2, 0.001);
    s.datagram(INT64_MAX, 0.3, 0.001);  // a repeat counts as out of order
    s.datagram(2, 0.4, 0.001);
    EXPECT_EQ(s.info().PacketID, INT64_MAX);
    EXPECT_EQ(s.info().TotalErrors, INT64_MAX - 2);
    EXPECT_EQ(s.info().TotalOutofOrder, 2);
    // This test has no fixture, so it captures the final lines only to keep them off the console.
    testing::internal::CaptureStdout();
    s.end(1.0);
    testing::internal::GetCapturedStdout();
}

// Each member reports INT64_MAX - 2 lost, so adding the two would pass INT64_MAX. The check
// expects the sum line's lost field, the number before the slash, to read INT64_MAX.
TEST_F(ReporterLines, GroupLossOfExtremeSequenceNumbersSaturates) {
    StreamOptions o{.mode = kMode_Server, .option_flags = OPT_UDP};
    auto owner = reporter_test::make_record(o);
    // A group sum with no interval: zero is passed to start_clock, so only final lines are
    // expected from it.
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&sum->info, 0);
    o.sum = sum;
    {
        Stream a(o);
        o.transfer_id = 2;
        Stream b(o);
        for (Stream *s : {&a, &b}) {
            s->datagram(1, 0.1, 0.001);
            s->datagram(INT64_MAX, 0.2, 0.001);
        }
        a.end(1.0);
        b.end(1.0);
    }
    const auto lines = output();
    ASSERT_FALSE(lines.empty());
    const std::string &last = lines.back();
    EXPECT_EQ(last.rfind("[SUM] 0.00-1.00 sec", 0), 0u) << last;  // its members end at 1.0 s
    EXPECT_NE(last.find(std::to_string(INT64_MAX) + "/"), std::string::npos) << last;
}

TEST_F(ReporterLines, UdpL2ErrorsCountOnlyAfterTheFirstHundredDatagrams) {
    Stream s({.mode = kMode_Server, .option_flags = OPT_UDP});
    // Datagrams up to 101 carry only a length error; 102 and 103 carry both. The totals of 2/2/2
    // show that only the last two were counted.
    for (int64_t id = 1; id <= 103; ++id) {
        PacketRecord rec{};
        rec.packetID = id;
        rec.packetLen = 100;
        rec.packetTime = at(0.001 * static_cast<double>(id));
        rec.sentTime = rec.packetTime;
        rec.prevPacketTime = rec.packetTime;
        rec.l2errors = id <= 101 ? L2LENERR : (L2CSUMERR | L2LENERR);
        s.feed(rec);
    }
    EXPECT_EQ(s.info().l2.tot_cnt, 2);
    EXPECT_EQ(s.info().l2.tot_lengtherr, 2);
    EXPECT_EQ(s.info().l2.tot_checksumerr, 2);
    EXPECT_EQ(s.info().l2.tot_unknown, 0);
    s.end(1.0);
    const auto lines = output();
    // Three lines are expected: the jitter header, the final line, and the L2 summary that follows
    // it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "[  1] 0.00-1.00 sec   L2 processing detected errors, "
              "total(length/checksum/unknown) = 2(2/2/0)");
}

TEST_F(ReporterLines, UdpEmptyRecordsDisturbNeitherSequenceNorTransit) {
    Stream s({.mode = kMode_Server, .option_flags = OPT_UDP});
    s.datagram(1, 0.1, 0.001);
    // A timeout record repeats the last id. Treated as a datagram it would count as a duplicate
    // (out of order) and add a transit sample; the checks show neither happens.
    PacketRecord timeout{};
    timeout.packetID = 1;  // carries the previous datagram's id
    timeout.emptyreport = 1;
    timeout.packetTime = at(0.5);
    s.feed(timeout);
    s.datagram(2, 0.6, 0.001);
    EXPECT_EQ(s.info().TotalOutofOrder, 0);
    EXPECT_EQ(s.info().TotalErrors, 0);
    EXPECT_EQ(s.info().TotalDatagrams, 2);
    EXPECT_EQ(s.info().total_transit.cnt, 2);
    s.end(1.0);
    output();
}

// --- Intervals ---

TEST_F(ReporterLines, TcpIntervalsThenPartialThenFinal) {
    // Rates use 1000 (1000 bytes in 1 s is 8.00 Kbits/sec), while byte sizes use 1024 (3000 bytes
    // prints as 2.93 KBytes).
    Stream s({.mode = kMode_Server, .interval_usec = kOneSecond_us});
    s.bytes(0.5, 1000);
    s.bytes(1.5, 1000);
    s.bytes(2.5, 1000);
    s.end(3.0);
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-1.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 1.00-2.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 2.00-3.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 0.00-3.00 sec  2.93 KBytes  8.00 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

TEST_F(ReporterLines, RecordAtTheBoundaryStaysInItsInterval) {
    Stream s({.mode = kMode_Server, .interval_usec = kOneSecond_us});
    s.bytes(0.5, 1000);
    // A record exactly at the boundary is not past it, so iEnd is still 0.0 and no interval line
    // has printed yet.
    s.bytes(1.0, 1000);  // equal to the boundary: still the first interval
    EXPECT_EQ(s.info().iEnd, 0.0);
    s.bytes(1.000001, 1000);  // strictly after: ends it, counted in the next
    // The first interval holds 2000 bytes (1.95 KBytes, 16 Kbits). The 1.00-1.50 interval carries
    // 1000 bytes in 0.5 s, which is also 16 Kbits.
    s.end(1.5);
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec",
        "[  1] 1.00-1.50 sec  1000 Bytes  16.0 Kbits/sec",
        "[  1] 0.00-1.50 sec  2.93 KBytes  16.0 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

TEST_F(ReporterLines, SkippedIntervalsPrintZeroLines) {
    Stream s({.mode = kMode_Client, .interval_usec = kOneSecond_us});
    s.bytes(0.5, 1000);
    // A record 3 s later closes interval 1 and then prints empty lines for 1-2 and 2-3 before
    // counting its bytes in 3-4.
    s.bytes(3.5, 1000);
    s.end(3.9);
    // The partial line is 1000 bytes over 0.9 s = 8.89 Kbits/s. The final line is 2000 bytes over
    // 3.9 s, about 4.10 Kbits/s.
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-1.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 1.00-2.00 sec  0.000 Bytes  0.000 bits/sec",
        "[  1] 2.00-3.00 sec  0.000 Bytes  0.000 bits/sec",
        "[  1] 3.00-3.90 sec  1000 Bytes  8.89 Kbits/sec",
        "[  1] 0.00-3.90 sec  1.95 KBytes  4.10 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

TEST_F(ReporterLines, PartialLastIntervalPrintsOnlyPastAQuarter) {
    const struct {
        double end_s;
        bool partial;
    } cases[] = {{1.24, false}, {1.26, true}};
    for (const auto &c : cases) {
        Stream s({.mode = kMode_Server, .interval_usec = kOneSecond_us});
        s.bytes(0.5, 1000);
        s.bytes(1.1, 1000);
        s.end(c.end_s);
    }
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-1.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 0.00-1.24 sec  1.95 KBytes  12.9 Kbits/sec",
        "[  1] 0.00-1.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 1.00-1.26 sec  1000 Bytes  30.8 Kbits/sec",
        "[  1] 0.00-1.26 sec  1.95 KBytes  12.7 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

TEST_F(ReporterLines, UdpSenderCountsItsDatagrams) {
    Stream s({.mode = kMode_Client, .option_flags = OPT_UDP});
    // A sender's final line is followed by its datagram count. 300 bytes in 0.5 s is 4.80
    // Kbits/sec.
    for (int64_t id = 1; id <= 3; ++id) s.datagram(id, 0.1 * static_cast<double>(id), 0);
    s.end(0.5);
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-0.50 sec   300 Bytes  4.80 Kbits/sec",
        "[  1] Sent 3 datagrams",
    };
    EXPECT_EQ(output(), expected);
}

TEST_F(ReporterLines, UdpSenderRateIgnoresTheMissingGapBeforeTheFirstDatagram) {
    Stream s({.mode = kMode_Client,
              .option_flags = OPT_UDP | OPT_ENHANCED,
              .interval_usec = kOneSecond_us});
    // A zeroed timestamp marks the first datagram as having no predecessor.
    Timestamp previous{};  // the first datagram has none
    int64_t id = 1;
    for (double t : {0.25, 0.5, 0.75, 1.25}) {
        PacketRecord rec{};
        rec.packetID = id++;
        rec.packetLen = 100;
        rec.writecnt = 1;
        rec.packetTime = at(t);
        rec.prevPacketTime = previous;
        previous = rec.packetTime;
        s.feed(rec);
    }
    const auto lines = output();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[ ID] Interval        Transfer     Bandwidth      Write/Err  PPS");
    // Three datagrams fall in the first second (300 bytes, 2.40 Kbits). 6 pps equals 3 datagrams
    // over the 0.5 s between the first and third sends, so the zeroed predecessor adds no gap.
    EXPECT_EQ(lines[1], "[  1] 0.00-1.00 sec   300 Bytes  2.40 Kbits/sec  3/0        6 pps");
    // The final lines are captured only to be discarded by TearDown; the test's checks are done.
    testing::internal::CaptureStdout();
    capturing_ = true;
    s.end(1.5);
}

// --- Sums ---

TEST_F(ReporterLines, GroupSumPrintsOnlyWhenAllStreamsReportedTheInterval) {
    StreamOptions o{.mode = kMode_Server, .interval_usec = kOneSecond_us};
    auto owner = reporter_test::make_record(o);
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    // The sum gets the streams' 1 s interval, so it can close intervals alongside them.
    reporter_test::start_clock(&sum->info, kOneSecond_us);
    o.sum = sum;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int id = 1; id <= 3; ++id) {
        o.transfer_id = id;
        streams.push_back(std::make_unique<Stream>(o));
    }
    for (auto &s : streams) s->bytes(0.5, 1000);
    streams[0]->bytes(1.5, 1000);
    streams[1]->bytes(1.5, 1000);
    const auto two_of_three = output();
    // Streams 1 and 2 print their first-interval lines after the header. The sum waits for stream
    // 3, so none of the three lines is a sum.
    EXPECT_EQ(two_of_three.size(), 3u);
    for (const auto &line : two_of_three) EXPECT_EQ(line.find("[SUM]"), std::string::npos);

    testing::internal::CaptureStdout();
    capturing_ = true;
    // Stream 3 closing its first interval completes the set, so its line and the 3000-byte sum (24
    // Kbits) follow at once.
    streams[2]->bytes(1.5, 1000);
    for (auto &s : streams) s->end(2.0);
    const std::vector<std::string> expected = {
        "[  3] 0.00-1.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[SUM] 0.00-1.00 sec  2.93 KBytes  24.0 Kbits/sec",
        "[  1] 1.00-2.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  1] 0.00-2.00 sec  1.95 KBytes  8.00 Kbits/sec",
        "[  2] 1.00-2.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  2] 0.00-2.00 sec  1.95 KBytes  8.00 Kbits/sec",
        "[  3] 1.00-2.00 sec  1000 Bytes  8.00 Kbits/sec",
        "[  3] 0.00-2.00 sec  1.95 KBytes  8.00 Kbits/sec",
        // The sum covers its members' time: they end at 2.0 s.
        "[SUM] 1.00-2.00 sec  2.93 KBytes  24.0 Kbits/sec",
        "[SUM] 0.00-2.00 sec  5.86 KBytes  24.0 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

// Streams of a shaped link keep reading or waiting for the peer after their
// last write: their final lines end late. The sum covers its members' whole
// time, so its rate is never above what the streams moved in that time.
TEST_F(ReporterLines, SumCoversTheTimeOfItsLatestMember) {
    StreamOptions o{.mode = kMode_Client};
    // The sum here has no interval, so only final lines are expected.
    auto owner = reporter_test::make_record(o);
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&sum->info, 0);
    o.sum = sum;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int id = 1; id <= 3; ++id) {
        o.transfer_id = id;
        streams.push_back(std::make_unique<Stream>(o));
    }
    // Each stream moves 2,000,000 bytes, which is 1.91 MBytes. Stream 2 ends last at 4.65 s, so
    // the sum's 48,000,000 bits / 4.65 s gives 10.3 Mbits, not a rate over the last write.
    const double last_write_s[] = {4.0, 4.2, 4.1};
    const double end_s[] = {4.5, 4.65, 4.49};
    for (int i = 0; i < 3; ++i) {
        streams[i]->bytes(1.0, 1000000);
        streams[i]->bytes(last_write_s[i], 1000000);
    }
    for (int i = 0; i < 3; ++i) streams[i]->end(end_s[i]);
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-4.50 sec  1.91 MBytes  3.56 Mbits/sec",
        "[  2] 0.00-4.65 sec  1.91 MBytes  3.44 Mbits/sec",
        "[  3] 0.00-4.49 sec  1.91 MBytes  3.56 Mbits/sec",
        "[SUM] 0.00-4.65 sec  5.72 MBytes  10.3 Mbits/sec",
    };
    EXPECT_EQ(output(), expected);
}

// A member that ends before the others have closed an interval leaves the
// group; the interval it took part in still gets its sum line.
TEST_F(ReporterLines, SumOfAnIntervalOutlivesAMemberThatEndedFirst) {
    StreamOptions o{.mode = kMode_Client, .interval_usec = kOneSecond_us};
    auto owner = reporter_test::make_record(o);
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&sum->info, kOneSecond_us);
    o.sum = sum;
    auto a = std::make_unique<Stream>(o);
    o.transfer_id = 2;
    auto b = std::make_unique<Stream>(o);
    a->bytes(0.5, 1000);
    b->bytes(0.5, 1000);
    // Interval 0-1 sums once both members have passed 1 s. b then ends at 1.9 s. a's record at 2.5
    // closes 1-2 with b's 1000 bytes still in it, and a's end gives 2.00-2.60: 8000 bits / 0.6 s =
    // 13.3 Kbits.
    b->bytes(1.5, 1000);
    a->bytes(1.5, 1000);
    b->end(1.9);
    a->bytes(2.5, 1000);
    a->end(2.6);
    // The streams are destroyed in a fixed order before output() reads the lines.
    b.reset();
    a.reset();
    std::vector<std::string> sums;
    for (const auto &line : output())
        if (line.rfind("[SUM]", 0) == 0) sums.push_back(line);
    const std::vector<std::string> expected = {
        "[SUM] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec",
        "[SUM] 1.00-2.00 sec  1.95 KBytes  16.0 Kbits/sec",
        "[SUM] 2.00-2.60 sec  1000 Bytes  13.3 Kbits/sec",
        "[SUM] 0.00-2.60 sec  4.88 KBytes  15.4 Kbits/sec",
    };
    EXPECT_EQ(sums, expected);
}

TEST_F(ReporterLines, GroupOfOneStreamPrintsNoSum) {
    StreamOptions o{.mode = kMode_Client, .interval_usec = kOneSecond_us};
    auto owner = reporter_test::make_record(o);
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&sum->info, kOneSecond_us);
    o.sum = sum;
    {
        Stream s(o);
        s.bytes(0.5, 1000);
        s.bytes(1.5, 1000);
        s.end(2.0);
    }
    // A group with one member yields only that stream's lines; no line starting with a sum tag is
    // allowed.
    for (const auto &line : output()) EXPECT_EQ(line.find("[SUM"), std::string::npos) << line;
}

// Streams whose test never ran (no server answered, or it refused the test)
// print no line, and a sum prints its own only when some member ran: a
// refused stream's bytes written before it knew are no measurement.
TEST_F(ReporterLines, StreamsThatNeverRanPrintNothingAndLeaveTheirSums) {
    StreamOptions o{.mode = kMode_Client};
    auto owner = reporter_test::make_record(o);
    SumReport *some = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&some->info, 0);
    o.sum = some;
    {
        Stream ran(o);
        o.transfer_id = 2;
        Stream refused_late(o);
        o.transfer_id = 3;
        Stream refused_early(o);
        ran.bytes(0.5, 1000);
        // These 5000 bytes are written before the stream is marked never_ran. The sum's 1.95
        // KBytes show they were left out.
        refused_late.bytes(0.5, 5000);
        ran.bytes(1.5, 1000);
        ran.end(2.0);
        refused_late.report()->never_ran = 1;
        refused_late.end(0.6);
        refused_early.report()->never_ran = 1;
        refused_early.end(0.1);
    }
    const std::vector<std::string> expected = {
        kBwHeader,
        "[  1] 0.00-2.00 sec  1.95 KBytes  8.00 Kbits/sec",
        "[SUM] 0.00-2.00 sec  1.95 KBytes  8.00 Kbits/sec",
    };
    EXPECT_EQ(output(), expected);

    testing::internal::CaptureStdout();
    capturing_ = true;
    // A second group in the same owner where no member ran: neither the members nor the sum print
    // anything.
    SumReport *none = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&none->info, 0);
    o.sum = none;
    {
        o.transfer_id = 4;
        Stream a(o);
        o.transfer_id = 5;
        Stream b(o);
        a.bytes(0.5, 1000);
        for (Stream *s : {&a, &b}) {
            s->report()->never_ran = 1;
            s->end(1.0);
        }
    }
    EXPECT_EQ(output(), std::vector<std::string>{});

    testing::internal::CaptureStdout();
    capturing_ = true;
    // A full-duplex sum is made with its id and freed by the test after both of its legs are
    // destroyed.
    SumReport *fd = InitSumReport(owner.get(), 6, true);
    reporter_test::start_clock(&fd->info, 0);
    StreamOptions f{.mode = kMode_Client, .option_flags = OPT_ENHANCED};
    f.test_flags = TEST_FULL_DUPLEX;
    f.fullduplex = fd;
    {
        f.transfer_id = 6;
        Stream send(f);
        f.mode = kMode_Server;
        Stream receive(f);
        for (Stream *s : {&send, &receive}) {
            s->report()->never_ran = 1;
            s->end(1.0);
        }
    }
    FreeSumReport(fd);
    EXPECT_EQ(output(), std::vector<std::string>{});
}

TEST_F(ReporterLines, FullDuplexSumWithoutAStartTakesItsMembersClock) {
    StreamOptions o{
        .mode = kMode_Server, .option_flags = OPT_ENHANCED, .interval_usec = kOneSecond_us};
    auto owner = reporter_test::make_record(o);
    SumReport *fd = InitSumReport(owner.get(), 5, true);
    // What a sending leg without a trip start leaves: no start, next at 1 s.
    fd->info.startTime = {0, 0};
    fd->info.nextTime = {1, 0};
    o.test_flags = TEST_FULL_DUPLEX;
    o.fullduplex = fd;
    {
        Stream a(o);
        o.transfer_id = 2;
        Stream b(o);
        a.bytes(0.5, 1000);
        b.bytes(0.5, 1000);
        a.bytes(1.5, 1000);
        b.bytes(1.5, 1000);
        a.end(2.0);
        b.end(2.0);
    }
    FreeSumReport(fd);
    std::vector<std::string> fd_lines;
    for (const auto &line : output())
        if (line.rfind("[FD", 0) == 0) fd_lines.push_back(line);
    const std::vector<std::string> expected = {
        "[FD1] 0.00-1.00 sec  1.95 KBytes  16.0 Kbits/sec",
        "[FD1] 1.00-2.00 sec  1.95 KBytes  16.0 Kbits/sec",
        "[FD1] 0.00-2.00 sec  3.91 KBytes  16.0 Kbits/sec",
    };
    EXPECT_EQ(fd_lines, expected);
}

// --- CSV ---

// Fields of a CSV line.
size_t field_count(const std::string &line) {
    // The count is of commas plus one, so it holds only while no field contains a comma.
    size_t commas = 0;
    for (char ch : line) commas += ch == ',';
    return commas + 1;
}

// Two streams of one group, each with a line per second for two seconds.
std::vector<std::string> csv_of_two_streams(StreamOptions o, bool udp) {
    // Pinning the zone keeps the printed timestamp independent of the host's local time.
    setenv("TZ", "UTC", 1);
    tzset();
    o.interval_usec = kOneSecond_us;
    o.report_mode = kReport_CSV;
    auto owner = reporter_test::make_record(o);
    SumReport *sum = InitSumReport(owner.get(), 0, false);
    reporter_test::start_clock(&sum->info, kOneSecond_us);
    o.sum = sum;
    // Heading flags are set before capture starts, so the captured text holds only the streams'
    // CSV lines.
    reporter_default_heading_flags(1);
    testing::internal::CaptureStdout();
    {
        Stream a(o);
        o.transfer_id = 2;
        Stream b(o);
        if (udp) {
            // Stream 2 loses datagram 2 and sees more jitter.
            for (int64_t id = 1; id <= 4; ++id) {
                a.datagram(id, 0.4 * static_cast<double>(id), 0.001);
                if (id != 2) b.datagram(id, 0.4 * static_cast<double>(id), id % 2 ? 0.001 : 0.005);
            }
        } else {
            a.bytes(0.5, 1000);
            b.bytes(0.5, 1000);
            a.bytes(1.5, 1000);
            b.bytes(1.5, 1000);
        }
        a.end(2.0);
        b.end(2.0);
    }
    return lines_of(testing::internal::GetCapturedStdout());
}

TEST_F(ReporterLines, CsvLinesOfNineFieldsOnTcpWithSumsAndNoHeader) {
    // This ends the fixture's capture, since the helper opens its own. capturing_ stays false, so
    // TearDown reads nothing more.
    output();
    const auto lines = csv_of_two_streams({.mode = kMode_Client}, false);
    // The sum of a group has its own line, id -1 and no ports: it spans
    // several connections.
    const std::vector<std::string> expected = {
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,1,0.0-1.0,1000,8000",
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,2,0.0-1.0,1000,8000",
        "19700101001642,127.0.0.1,0,127.0.0.1,0,-1,0.0-1.0,2000,16000",
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,1,1.0-2.0,1000,8000",
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,1,0.0-2.0,2000,8000",
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,2,1.0-2.0,1000,8000",
        "19700101001642,127.0.0.1,40000,127.0.0.1,5001,2,0.0-2.0,2000,8000",
        "19700101001642,127.0.0.1,0,127.0.0.1,0,-1,1.0-2.0,2000,16000",
        "19700101001642,127.0.0.1,0,127.0.0.1,0,-1,0.0-2.0,4000,16000",
    };
    EXPECT_EQ(lines, expected);
    for (const auto &line : lines) EXPECT_EQ(field_count(line), 9u) << line;
}

TEST_F(ReporterLines, CsvUdpSendersHaveNoReceiverFieldsReceiversAndTheirSumsHave) {
    output();
    // A sender knows nothing of loss or jitter: zeros there would read as a
    // clean path.
    for (const auto &line :
         csv_of_two_streams({.mode = kMode_Client, .option_flags = OPT_UDP}, true))
        EXPECT_EQ(field_count(line), 9u) << line;
    const auto lines = csv_of_two_streams({.mode = kMode_Server, .option_flags = OPT_UDP}, true);
    // Stream 2 finds datagram 2 missing when 3 comes, in the second second;
    // the sum's jitter is that of its worst member. (A UDP receiver's sum has
    // no partial last interval: its final line follows the first second's.)
    const std::vector<std::string> expected = {
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,1,0.0-1.0,200,1600,0.000,0,2,0.000,0",
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,2,0.0-1.0,100,800,0.000,0,1,0.000,0",
        "19700101001642,127.0.0.1,0,127.0.0.1,0,-1,0.0-1.0,300,2400,0.000,0,3,0.000,0",
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,1,1.0-2.0,200,1600,0.000,0,2,0.000,0",
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,1,0.0-2.0,400,1600,0.000,0,4,0.000,0",
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,2,1.0-2.0,200,1600,0.250,1,3,33.333,0",
        "19700101001642,127.0.0.1,5001,127.0.0.1,40000,2,0.0-2.0,300,1200,0.250,1,4,25.000,0",
        "19700101001642,127.0.0.1,0,127.0.0.1,0,-1,0.0-2.0,700,2800,0.250,1,8,12.500,0",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ReporterLines, CsvIntervalsShorterThanATenthKeepTheirBoundaries) {
    output();
    setenv("TZ", "UTC", 1);
    tzset();
    reporter_default_heading_flags(1);
    testing::internal::CaptureStdout();
    {
        // The intervals are 50 ms long. Records at 10, 60, 110 and 160 ms put one record in each
        // of four intervals, and the end at 212.3 ms leaves a 62.3 ms partial one.
        Stream s({.mode = kMode_Server, .interval_usec = 50000, .report_mode = kReport_CSV});
        for (int k = 0; k < 4; ++k) s.bytes(0.01 + 0.05 * k, 1000);
        s.end(0.2123);
    }
    std::vector<std::string> intervals;
    for (const auto &line : lines_of(testing::internal::GetCapturedStdout())) {
        // The interval field follows the transfer id field ",1,". It is cut out up to the next
        // comma.
        const size_t id = line.find(",1,");
        ASSERT_NE(id, std::string::npos) << line;
        intervals.push_back(line.substr(id + 3, line.find(',', id + 3) - id - 3));
    }
    // One decimal gave 0.1-0.1 again and again.
    const std::vector<std::string> expected = {"0.00-0.05", "0.05-0.10", "0.10-0.15", "0.15-0.21",
                                               "0.00-0.21"};
    EXPECT_EQ(intervals, expected);
}

}  // namespace
