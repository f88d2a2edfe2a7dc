// A path of 20 ms with normally distributed jitter (5 ms standard deviation,
// order kept): jitter, one-way latency and round trips against the delayer's
// log of what it held each packet for.
#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

constexpr double kJitterPct = 10.0;
constexpr double kLatencyPct = 3.0;
constexpr double kStdevPct = 10.0;
constexpr double kRoundTripPct = 5.0;

class Timing : public LabCase {
  protected:
    void start_path(int64_t delay_us, int64_t jitter_us) {
        testsupport::DelayerOptions delay;
        delay.delay_us = delay_us;
        delay.jitter_us = jitter_us;
        delay.seed = 23;
        ASSERT_NO_FATAL_FAILURE(start_delay(delay));
        if (IsSkipped()) return;
    }

    // Runs a UDP test of 3 s at 1000 datagrams a second; returns the
    // delayer's log, with the server's and the client's text.
    testsupport::DelayLog run_udp(const Program &p, const std::vector<std::string> &server_flags,
                                  const std::vector<std::string> &client_flags, std::string *server,
                                  std::string *client) {
        EXPECT_TRUE(start_server(p, Family::v4, server_flags)) << server_->err();
        std::vector<std::string> flags{"-u", "-b", "4m", "-l", "500", "-t", "3"};
        flags.insert(flags.end(), client_flags.begin(), client_flags.end());
        const size_t offset = server_offset();
        const testsupport::RunResult c = run_client(p, Family::v4, flags);
        EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
        *client = c.out;
        *server = server_text(offset, [](const std::string &l) { return parse_udp_line(l).found; });
        return lab_->stop_delayer();
    }
};

TEST_F(Timing, TorilJitterAndTripTimesAreTheDelayersAtBothEnds) {
    ASSERT_NO_FATAL_FAILURE(start_path(20000, 5000));
    if (IsSkipped()) return;
    std::string server, client;
    const testsupport::DelayLog log =
        run_udp(kToril, {"-u", "-e"}, {"-e", "--trip-times"}, &server, &client);
    ASSERT_TRUE(log.complete) << log.summary;
    const std::vector<testsupport::HeldPacket> arrivals = testsupport::test_datagrams(log, port_);
    ASSERT_GT(arrivals.size(), 2000u);
    const double truth_jitter = testsupport::rfc3550_jitter_ms(arrivals);
    const testsupport::HoldStats truth = testsupport::hold_stats(arrivals);

    const UdpLine s = last_udp_line(server);
    const UdpLine c = relayed_udp_line(client);
    ASSERT_TRUE(s.found && s.has_latency) << server;
    record("toril UDP jitter ms (server)", truth_jitter, s.jitter_ms);
    record("toril trip-times latency avg ms (server)", truth.avg_ms, s.lat_avg);
    record("toril trip-times latency min ms (server)", truth.min_ms, s.lat_min);
    record("toril trip-times latency stdev ms (server)", truth.stdev_ms, s.lat_stdev);
    EXPECT_TRUE(within_pct(truth_jitter, s.jitter_ms, kJitterPct)) << s.text;
    EXPECT_TRUE(within_pct(truth.avg_ms, s.lat_avg, kLatencyPct)) << s.text;
    EXPECT_TRUE(within_pct(truth.min_ms, s.lat_min, kLatencyPct)) << s.text;
    EXPECT_TRUE(within_pct(truth.stdev_ms, s.lat_stdev, kStdevPct)) << s.text;
    EXPECT_EQ(s.lost, 0) << s.text;

    // The client's copy of the report is the server's, figure for figure
    // (to the microsecond the report carries on the wire).
    ASSERT_TRUE(c.found && c.has_latency) << client;
    note("toril trip-times, server: " + s.text);
    note("toril trip-times, client's relayed: " + c.text);
    constexpr double kWireMs = 0.0011;
    EXPECT_NEAR(c.jitter_ms, s.jitter_ms, kWireMs);
    EXPECT_EQ(c.lost, s.lost);
    EXPECT_EQ(c.total, s.total);
    EXPECT_NEAR(c.lat_avg, s.lat_avg, kWireMs);
    EXPECT_NEAR(c.lat_min, s.lat_min, kWireMs);
    EXPECT_NEAR(c.lat_max, s.lat_max, kWireMs);
    EXPECT_NEAR(c.lat_stdev, s.lat_stdev, kWireMs);
    EXPECT_EQ(c.rx_inp, s.rx_inp);
    // The client got its report: the server has nothing to warn about.
    EXPECT_EQ(server.find("WARNING"), std::string::npos) << server;
}

TEST_F(Timing, QuarvelJitterIsTheDelayersAtBothEnds) {
    ASSERT_NO_FATAL_FAILURE(start_path(20000, 5000));
    if (IsSkipped()) return;
    std::string server, client;
    const testsupport::DelayLog log = run_udp(kQuarvel, {"-u"}, {}, &server, &client);
    ASSERT_TRUE(log.complete) << log.summary;
    const std::vector<testsupport::HeldPacket> arrivals = testsupport::test_datagrams(log, port_);
    ASSERT_GT(arrivals.size(), 2000u);
    const double truth_jitter = testsupport::rfc3550_jitter_ms(arrivals);

    const UdpLine s = last_udp_line(server);
    const UdpLine c = relayed_udp_line(client);
    ASSERT_TRUE(s.found) << server;
    ASSERT_TRUE(c.found) << client;
    record("quarvel UDP jitter ms (server)", truth_jitter, s.jitter_ms);
    record("quarvel UDP jitter ms (client's relayed)", truth_jitter, c.jitter_ms);
    EXPECT_TRUE(within_pct(truth_jitter, s.jitter_ms, kJitterPct)) << s.text;
    EXPECT_TRUE(within_pct(truth_jitter, c.jitter_ms, kJitterPct)) << c.text;
    EXPECT_EQ(s.lost, 0) << s.text;
    EXPECT_EQ(c.lost, 0) << c.text;
}

TEST_F(Timing, TorilBouncebackRoundTripIsTheForwardHold) {
    ASSERT_NO_FATAL_FAILURE(start_path(10000, 1000));
    if (IsSkipped()) return;
    // Real-time scheduling at both ends, as a latency test on a busy host
    // is run: the round trip is then the path's, not the scheduler's.
    ASSERT_TRUE(start_server(kToril, Family::v4, {"-z"})) << server_->err();
    const testsupport::RunResult c =
        run_client(kToril, Family::v4, {"-z", "--bounceback", "-t", "4"});
    ASSERT_EQ(c.exit_code, 0) << c.out << c.err;
    const testsupport::DelayLog log = lab_->stop_delayer();
    ASSERT_TRUE(log.complete) << log.summary;

    // The requests: segments to the server carrying one 100-byte message;
    // the answers come back undelayed.
    std::vector<testsupport::HeldPacket> requests;
    for (const testsupport::HeldPacket &pkt : log.packets)
        if (pkt.proto == 6 && pkt.port == port_ && pkt.length == 100) requests.push_back(pkt);
    const testsupport::HoldStats truth = testsupport::hold_stats(requests);
    const RoundTrips rt = last_round_trips(c.out);
    ASSERT_TRUE(rt.found) << c.out;
    ASSERT_GE(truth.count, 30);
    record("toril bounceback round trip avg ms", truth.avg_ms, rt.avg);
    record("toril bounceback round trip min ms", truth.min_ms, rt.min);
    record("toril bounceback round trip max ms", truth.max_ms, rt.max);
    EXPECT_EQ(rt.count, truth.count);
    EXPECT_TRUE(within_pct(truth.avg_ms, rt.avg, kRoundTripPct)) << c.out;
}

}  // namespace
}  // namespace pathcase
