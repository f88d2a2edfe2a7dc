// UDP over a path that drops 2% of the test's datagrams at random: the loss
// the server prints, and the client's copy of the server's report, are the
// router's drops exactly (plus what the server's own socket dropped).
#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

constexpr long kDatagrams = 20000;  // 500-byte datagrams at 5000 a second
constexpr int kDropPerMille = 20;

struct LossCase {
    Program program;
    Family family;
};

class UdpLoss : public LabCase, public ::testing::WithParamInterface<LossCase> {};

void PrintTo(const LossCase &c, std::ostream *os) {
    *os << c.program.name << " over " << family_name(c.family);
}

std::string case_name(const ::testing::TestParamInfo<LossCase> &info) {
    return std::string(info.param.program.name) + "_" + family_name(info.param.family);
}

TEST_P(UdpLoss, LostAndTotalAreThePathsDrops) {
    const Program &p = GetParam().program;
    const Family f = GetParam().family;
    // The first and last few datagrams pass: a drop there would change what
    // the test is (its set-up, or a tail the receiver never hears of).
    ASSERT_TRUE(lab_->drop(kDropPerMille, port_, 10, kDatagrams - 10)) << lab_->error();
    ASSERT_TRUE(start_server(p, f, {"-u"})) << server_->err();
    const long errors_before = lab_->server_udp_errors(f);

    const size_t offset = server_offset();
    const testsupport::RunResult client =
        run_client(p, f, {"-u", "-b", "20m", "-l", "500", "-n", std::to_string(kDatagrams * 500)});
    ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
    const std::string server =
        server_text(offset, [](const std::string &l) { return parse_udp_line(l).found; });

    const PathLab::DropCounts counts = lab_->drop_counts();
    const long errors = lab_->server_udp_errors(f) - errors_before;
    ASSERT_EQ(counts.numbered, kDatagrams) << "the client did not send the whole test";
    const long truth_lost = counts.dropped + errors;
    // toril counts its final datagram as one of the test's.
    const long truth_total = counts.numbered + (p.toril ? 1 : 0);

    const UdpLine at_server = last_udp_line(server);
    const UdpLine relayed = relayed_udp_line(client.out);
    const std::string what = std::string(p.name) + " UDP 2% loss " + family_name(f);
    note(what + ": truth lost/total " + std::to_string(truth_lost) + "/" +
         std::to_string(truth_total) + " (router drops " + std::to_string(counts.dropped) +
         ", receiver drops " + std::to_string(errors) + "); server " +
         std::to_string(at_server.lost) + "/" + std::to_string(at_server.total) +
         "; client's relayed " + std::to_string(relayed.lost) + "/" +
         std::to_string(relayed.total));
    ASSERT_TRUE(at_server.found) << server;
    EXPECT_EQ(at_server.lost, truth_lost) << at_server.text;
    EXPECT_EQ(at_server.total, truth_total) << at_server.text;
    ASSERT_TRUE(relayed.found) << client.out;
    EXPECT_EQ(relayed.lost, truth_lost) << relayed.text;
    EXPECT_EQ(relayed.total, truth_total) << relayed.text;
}

INSTANTIATE_TEST_SUITE_P(Programs, UdpLoss,
                         ::testing::Values(LossCase{kToril, Family::v4},
                                           LossCase{kToril, Family::v6},
                                           LossCase{kQuarvel, Family::v4},
                                           LossCase{kQuarvel, Family::v6}),
                         case_name);

}  // namespace
}  // namespace pathcase
