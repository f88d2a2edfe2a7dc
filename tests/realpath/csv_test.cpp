// Comma-separated reports on a real path, read as a script would read them:
// interval lines add up to their final line, parallel streams have sum
// lines on both sides, a UDP client sees the server's loss, and short
// intervals have boundaries a script can use.
#include <algorithm>
#include <cmath>
#include <map>

#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

constexpr double kGoodputMbits = 100.0 * 1448 / 1514;  // see rate_test.cpp
constexpr double kRatePct = 3.0;
constexpr double kAddUpPct = 2.0;

// An id's lines: its intervals and its final line (the one line that starts
// at 0 and covers most of the test).
struct Lines {
    std::vector<CsvLine> intervals;
    CsvLine final_line;
    bool has_final = false;
};

std::map<int, Lines> by_id(const std::vector<CsvLine> &lines, double test_s) {
    std::map<int, Lines> out;
    for (const CsvLine &c : lines) {
        Lines &l = out[c.id];
        if (c.start == 0 && c.end > test_s * 0.8 && !l.has_final) {
            l.final_line = c;
            l.has_final = true;
        } else {
            l.intervals.push_back(c);
        }
    }
    return out;
}

// Every id's interval bytes add up to its final line's; returns the final lines.
// A last partial interval no longer than a quarter of the interval is not
// printed: the final line then also holds that tail, at most its average rate
// over a quarter of the interval (whose end may be rounded to a tenth of a
// second).
std::vector<CsvLine> check_add_up(const std::string &who, const std::string &text, double test_s,
                                  double interval_s) {
    constexpr double kRounding_s = 0.05;
    std::vector<CsvLine> finals;
    for (const auto &[id, l] : by_id(csv_lines(text), test_s)) {
        EXPECT_TRUE(l.has_final) << who << " id " << id << " has no final line\n" << text;
        if (!l.has_final) continue;
        long long sum = 0;
        double last_end = 0;
        for (const CsvLine &c : l.intervals) {
            sum += c.bytes;
            last_end = std::max(last_end, c.end);
        }
        const CsvLine &f = l.final_line;
        // (A client's final line may also end later than its last byte went,
        // with the wait for the server's last acknowledgement.)
        const double tail_s = std::min(std::max(0.0, f.end - last_end), interval_s / 4);
        const double tail_bytes =
            tail_s > 0 && f.end > 0 ? double(f.bytes) * (tail_s + kRounding_s) / f.end : 0;
        record(who + " id " + std::to_string(id) + ": final bytes vs intervals' sum",
               double(f.bytes), double(sum));
        const double slack = double(f.bytes) * kAddUpPct / 100;
        EXPECT_LE(double(sum), double(f.bytes) + slack) << who << " id " << id << "\n" << text;
        EXPECT_GE(double(sum), double(f.bytes) - slack - tail_bytes) << who << " id " << id << "\n"
                                                                     << text;
        finals.push_back(f);
    }
    return finals;
}

// The final line whose bytes are the other final lines' added (the sum line).
const CsvLine *sum_line(const std::vector<CsvLine> &finals) {
    long long all = 0;
    for (const CsvLine &c : finals) all += c.bytes;
    for (const CsvLine &c : finals)
        if (c.bytes > 0 && std::llabs(2 * c.bytes - all) <= all / 100) return &c;
    return nullptr;
}

class CsvTcp : public LabCase, public ::testing::WithParamInterface<Program> {};

TEST_P(CsvTcp, IntervalsAddUpAndBothSidesHaveTheSum) {
    const Program &p = GetParam();
    ASSERT_TRUE(lab_->shape("100mbit")) << lab_->error();
    ASSERT_TRUE(start_server(p, Family::v4, {"-y", "C", "-i", "0.5"})) << server_->err();
    const size_t offset = server_offset();
    const testsupport::RunResult client =
        run_client(p, Family::v4, {"-y", "C", "-i", "0.5", "-t", "3", "-P", "2"});
    ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
    // Two streams and their sum, each with a final line starting at 0.
    const std::string server = server_text(
        offset,
        [](const std::string &l) {
            const std::vector<CsvLine> c = csv_lines(l);
            return !c.empty() && c[0].start == 0 && c[0].end > 2.4;
        },
        3);

    for (const auto &side : {std::make_pair(std::string("client"), client.out),
                             std::make_pair(std::string("server"), server)}) {
        const std::string who = std::string(p.name) + " CSV TCP -P 2 " + side.first;
        const std::vector<CsvLine> finals = check_add_up(who, side.second, 3.0, 0.5);
        const CsvLine *sum = sum_line(finals);
        ASSERT_NE(sum, nullptr) << who << " has no sum line\n" << side.second;
        const double mbits = double(sum->bits_per_sec) / 1e6;
        record(who + " sum Mbit/s", kGoodputMbits, mbits);
        EXPECT_TRUE(within_pct(kGoodputMbits, mbits, kRatePct)) << side.second;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CsvTcp, ::testing::Values(kToril, kQuarvel), program_name);

// 50 ms intervals: every boundary within 5 ms of its time, start before end.
void check_boundaries(const std::string &who, const std::vector<CsvLine> &lines, double test_s) {
    constexpr double kStep = 0.05, kSlack = 0.005;
    int intervals = 0, wrong = 0;
    std::string examples;
    for (const auto &[id, l] : by_id(lines, test_s)) {
        for (size_t i = 0; i < l.intervals.size(); ++i) {
            const CsvLine &c = l.intervals[i];
            ++intervals;
            // The last interval ends with the test, the others a step later.
            const bool last = i + 1 == l.intervals.size();
            const bool ok = c.start < c.end &&
                            std::fabs(c.start - std::round(c.start / kStep) * kStep) <= kSlack &&
                            (last || std::fabs(c.end - c.start - kStep) <= kSlack);
            if (ok) continue;
            if (++wrong <= 5) examples += " " + c.fields[6];
        }
    }
    EXPECT_GT(intervals, int(test_s / kStep / 2)) << who;
    EXPECT_EQ(wrong, 0) << who << ": " << wrong << " of " << intervals
                        << " interval lines are not 50 ms intervals, as" << examples;
}

class CsvUdp : public LabCase {};

TEST_F(CsvUdp, TorilClientSeesTheServersLossAndShortIntervalsKeepTheirTimes) {
    constexpr long kDatagrams = 20000;
    ASSERT_TRUE(lab_->drop(20, port_, 10, kDatagrams - 10)) << lab_->error();
    ASSERT_TRUE(start_server(kToril, Family::v4, {"-u", "-y", "C", "-i", "0.05"}))
        << server_->err();
    const long errors_before = lab_->server_udp_errors(Family::v4);
    const size_t offset = server_offset();
    const testsupport::RunResult client =
        run_client(kToril, Family::v4,
                   {"-u", "-y", "C", "-i", "0.05", "-b", "20m", "-l", "500", "-n",
                    std::to_string(kDatagrams * 500)});
    ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
    const std::string server = server_text(offset, [](const std::string &l) {
        const std::vector<CsvLine> c = csv_lines(l);
        return !c.empty() && c[0].start == 0 && c[0].end > 3.0;
    });
    const PathLab::DropCounts counts = lab_->drop_counts();
    const long truth_lost = counts.dropped + lab_->server_udp_errors(Family::v4) - errors_before;
    const long truth_total = counts.numbered + 1;  // toril counts its final datagram

    const std::vector<CsvLine> finals = check_add_up("toril CSV UDP server", server, 3.0, 0.05);
    ASSERT_EQ(finals.size(), 1u) << server;
    note("toril CSV UDP: truth lost/total " + std::to_string(truth_lost) + "/" +
         std::to_string(truth_total) + "; server " + std::to_string(finals[0].lost) + "/" +
         std::to_string(finals[0].total));
    EXPECT_EQ(finals[0].lost, truth_lost) << server;
    EXPECT_EQ(finals[0].total, truth_total) << server;

    // A script at the client finds the server's figures in a line of their own.
    bool relayed = false;
    for (const CsvLine &c : csv_lines(client.out))
        relayed |= c.udp && c.start == 0 && c.lost == truth_lost && c.total == truth_total;
    EXPECT_TRUE(relayed) << "no client CSV line carries the server's loss " << truth_lost << "/"
                         << truth_total << "\n"
                         << client.out;

    check_boundaries("toril CSV UDP server", csv_lines(server), 3.0);
    check_boundaries("toril CSV UDP client", csv_lines(client.out), 3.0);
}

}  // namespace
}  // namespace pathcase
