// TCP over a link shaped to 100 Mbit/s: every final line a user reads, at
// the client and at the server, one stream and four, shows the goodput the
// link allows. Both tests run against one server, as a user runs them.
#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

// tbf counts whole frames: a 1448-byte segment (MSS with time stamps) takes
// 1514 bytes of the link (20 IP + 32 TCP + 14 Ethernet header bytes).
constexpr double kGoodputMbits = 100.0 * 1448 / 1514;
constexpr double kTolerancePct = 3.0;

bool is_stream_line(const std::string &line) {
    return mbits_of(line) >= 0 && line.rfind("[SUM", 0) != 0;
}
bool is_sum_line(const std::string &line) {
    return mbits_of(line) >= 0 && line.rfind("[SUM]", 0) == 0;
}

class TcpRate : public LabCase, public ::testing::WithParamInterface<Program> {};

TEST_P(TcpRate, OneStreamThenFourCarryTheShapedGoodput) {
    const Program &p = GetParam();
    ASSERT_TRUE(lab_->shape("100mbit")) << lab_->error();
    ASSERT_TRUE(start_server(p, Family::v4, {"-f", "m"})) << server_->err();

    size_t offset = server_offset();
    const testsupport::RunResult one = run_client(p, Family::v4, {"-t", "3", "-f", "m"});
    ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
    std::string server = server_text(offset, is_stream_line);
    const double client_one = mbits_of(last_rate_line(one.out, ""));
    const double server_one = mbits_of(last_rate_line(server, ""));
    record(std::string(p.name) + " TCP 1 stream, client final Mbit/s", kGoodputMbits, client_one);
    record(std::string(p.name) + " TCP 1 stream, server final Mbit/s", kGoodputMbits, server_one);
    EXPECT_TRUE(within_pct(kGoodputMbits, client_one, kTolerancePct)) << one.out;
    EXPECT_TRUE(within_pct(kGoodputMbits, server_one, kTolerancePct)) << server;

    offset = server_offset();
    const testsupport::RunResult four =
        run_client(p, Family::v4, {"-t", "3", "-f", "m", "-P", "4"});
    ASSERT_EQ(four.exit_code, 0) << four.out << four.err;
    server = server_text(offset, is_sum_line);
    const double client_sum = mbits_of(last_rate_line(four.out, "[SUM]"));
    const double server_sum = mbits_of(last_rate_line(server, "[SUM]"));
    record(std::string(p.name) + " TCP -P 4, client [SUM] Mbit/s", kGoodputMbits, client_sum);
    record(std::string(p.name) + " TCP -P 4, server [SUM] Mbit/s", kGoodputMbits, server_sum);
    EXPECT_TRUE(within_pct(kGoodputMbits, client_sum, kTolerancePct)) << four.out;
    EXPECT_TRUE(within_pct(kGoodputMbits, server_sum, kTolerancePct)) << server;
}

INSTANTIATE_TEST_SUITE_P(Programs, TcpRate, ::testing::Values(kToril, kQuarvel), program_name);

}  // namespace
}  // namespace pathcase
