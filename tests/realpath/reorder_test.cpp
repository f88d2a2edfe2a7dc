// UDP over a path that delays each datagram by 5 ms plus normal jitter large
// enough against the spacing to reorder them, and loses none: nothing is
// lost at either end, and the out-of-order count is the one the delayer's
// log gives, in the interval lines too. (Lost counts only the datagrams that arrive after the
// test's final datagram, which the receiver can no longer count.)
#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

constexpr long kDatagrams = 20000;  // 500-byte datagrams at 5000 a second
constexpr double kOutOfOrderPct = 2.0;

class Reorder : public LabCase, public ::testing::WithParamInterface<Program> {};

TEST_P(Reorder, NothingIsLostAndOutOfOrderIsTheDelayers) {
    const Program &p = GetParam();
    testsupport::DelayerOptions delay;
    delay.delay_us = 5000;
    delay.jitter_us = 150;  // against 200 us between datagrams
    delay.seed = 19;
    delay.reorder = true;
    ASSERT_NO_FATAL_FAILURE(start_delay(delay));
    if (IsSkipped()) return;
    // With interval lines, as a user watching the test runs it.
    ASSERT_TRUE(start_server(p, Family::v4, {"-u", "-i", "1"})) << server_->err();
    const long errors_before = lab_->server_udp_errors(Family::v4);

    const size_t offset = server_offset();
    const testsupport::RunResult client = run_client(
        p, Family::v4,
        {"-u", "-i", "1", "-b", "20m", "-l", "500", "-n", std::to_string(kDatagrams * 500)});
    ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
    // The final line is the one that starts at 0 and covers the test.
    const std::string server = server_text(offset, [](const std::string &l) {
        return parse_udp_line(l).found && l.find(" 0.0") != std::string::npos &&
               l.find("-1.0") == std::string::npos && l.find("- 1.0") == std::string::npos;
    });
    const testsupport::DelayLog log = lab_->stop_delayer();
    ASSERT_TRUE(log.complete) << "the delayer's log is not the whole truth: " << log.summary;

    const std::vector<testsupport::HeldPacket> arrivals = testsupport::test_datagrams(log, port_);
    const long truth_ooo = testsupport::out_of_order(arrivals);
    // A datagram overtaken by the final one arrives after the test's end.
    const long late = testsupport::after_the_end(log, port_);
    const long truth_lost = lab_->server_udp_errors(Family::v4) - errors_before + late;
    ASSERT_EQ(long(arrivals.size()) + late, kDatagrams) << "the client did not send the whole test";
    // toril counts its final datagram as one of the test's.
    const long truth_total = kDatagrams + (p.toril ? 1 : 0);
    ASSERT_GT(truth_ooo, kDatagrams / 20) << "the path did not reorder enough to tell";

    const UdpLine at_server = last_udp_line(server);
    const UdpLine relayed = relayed_udp_line(client.out);
    const long server_ooo = out_of_order_of(server);
    const long relayed_ooo = relayed_out_of_order_of(client.out);
    const std::string what = std::string(p.name) + " UDP reordered";
    note(what + ": truth lost/total " + std::to_string(truth_lost) + "/" +
         std::to_string(truth_total) + " (" + std::to_string(late) +
         " arrived after the final datagram); server " + std::to_string(at_server.lost) + "/" +
         std::to_string(at_server.total) + "; client's relayed " + std::to_string(relayed.lost) +
         "/" + std::to_string(relayed.total));
    record(what + ", server out-of-order", double(truth_ooo), double(server_ooo));
    record(what + ", client's relayed out-of-order", double(truth_ooo), double(relayed_ooo));

    ASSERT_TRUE(at_server.found) << server;
    EXPECT_EQ(at_server.lost, truth_lost) << at_server.text;
    // Each interval line: nothing lost but what the server's socket dropped
    // (and, in the last, what came after the end).
    const long errors = truth_lost - late;
    for (const std::string &line : lines_of(server)) {
        const UdpLine u = parse_udp_line(line);
        if (u.found && line != at_server.text) {
            EXPECT_LE(u.lost, errors + late) << line;
        }
    }
    EXPECT_EQ(at_server.total, truth_total) << at_server.text;
    // A datagram the server's socket dropped was seen by the delayer but never
    // by the server: each such one can change the count by one.
    const double ooo_slack = double(truth_ooo) * kOutOfOrderPct / 100.0 + double(errors);
    EXPECT_NEAR(double(server_ooo), double(truth_ooo), ooo_slack) << server;
    ASSERT_TRUE(relayed.found) << client.out;
    EXPECT_EQ(relayed.lost, truth_lost) << relayed.text;
    EXPECT_EQ(relayed.total, truth_total) << relayed.text;
    EXPECT_NEAR(double(relayed_ooo), double(truth_ooo), ooo_slack) << client.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Reorder, ::testing::Values(kToril, kQuarvel), program_name);

}  // namespace
}  // namespace pathcase
