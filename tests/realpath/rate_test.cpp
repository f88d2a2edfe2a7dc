// TCP over a link shaped to 100 Mbit/s: every final line a user reads, at
// the client and at the server, one stream and four, shows the goodput the
// link carried (the shaper's own byte count). Both tests run against one
// server, as a user runs them.
#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

// tbf counts whole frames: a 1448-byte segment (MSS with time stamps) takes
// 1514 bytes of the link (20 IP + 32 TCP + 14 Ethernet header bytes).
constexpr double kPayloadPerFrameByte = 1448.0 / 1514;
constexpr double kGoodputMbits = 100.0 * kPayloadPerFrameByte;
constexpr double kTolerancePct = 3.0;

bool is_stream_line(const std::string &line) {
    return mbits_of(line) >= 0 && line.rfind("[SUM", 0) != 0;
}
bool is_sum_line(const std::string &line) {
    return mbits_of(line) >= 0 && line.rfind("[SUM]", 0) == 0;
}

class TcpRate : public LabCase, public ::testing::WithParamInterface<Program> {
  protected:
    // One test of the client with flags, its final lines at both ends (the
    // server's chosen by is_final) checked against the goodput the link
    // carried: the shaper's bytes over the time the line covers. A busy
    // link over the whole test gives the shaped goodput; a stream that
    // stalls at the end (a retransmission timeout) stretches the test and
    // lowers both the truth and the figure alike.
    void run_and_check(const std::string &what, const std::vector<std::string> &flags,
                       const std::string &prefix,
                       const std::function<bool(const std::string &)> &is_final) {
        const Program &p = GetParam();
        const size_t offset = server_offset();
        const long long before = lab_->shaped_bytes();
        ASSERT_GE(before, 0) << "tc gives no byte count";
        const testsupport::RunResult run = run_client(p, Family::v4, flags);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::string server = server_text(offset, is_final);
        const long long carried = lab_->shaped_bytes() - before;
        const std::string lines[2] = {last_rate_line(run.out, prefix),
                                      last_rate_line(server, prefix)};
        const char *const ends[2] = {"client", "server"};
        for (int k = 0; k < 2; ++k) {
            const double span = span_of(lines[k]);
            ASSERT_GT(span, 0) << lines[k];
            const double truth = carried * kPayloadPerFrameByte * 8 / span / 1e6;
            record(std::string(p.name) + " " + what + ", " + ends[k] + " Mbit/s", truth,
                   mbits_of(lines[k]));
            EXPECT_TRUE(within_pct(truth, mbits_of(lines[k]), kTolerancePct))
                << (k == 0 ? run.out : server);
            // The link was the bottleneck: never more than it allows.
            EXPECT_LE(truth, kGoodputMbits * (1 + kTolerancePct / 100)) << lines[k];
        }
    }
};

TEST_P(TcpRate, OneStreamThenFourCarryTheGoodputOfTheShapedLink) {
    ASSERT_TRUE(lab_->shape("100mbit")) << lab_->error();
    ASSERT_TRUE(start_server(GetParam(), Family::v4, {"-f", "m"})) << server_->err();
    ASSERT_NO_FATAL_FAILURE(
        run_and_check("TCP 1 stream", {"-t", "3", "-f", "m"}, "", is_stream_line));
    ASSERT_NO_FATAL_FAILURE(
        run_and_check("TCP -P 4 [SUM]", {"-t", "3", "-f", "m", "-P", "4"}, "[SUM]", is_sum_line));
}

INSTANTIATE_TEST_SUITE_P(Programs, TcpRate, ::testing::Values(kToril, kQuarvel), program_name);

}  // namespace
}  // namespace pathcase
