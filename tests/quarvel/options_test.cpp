// Command lines and environments parsed in-process: each row is what the user
// typed and the fields, flags and warnings it must leave.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/settings.h"
#include "tests/quarvel/record_support.h"

namespace {

using quarveltest::parse;
using quarveltest::Record;

using Check = std::function<void(const thread_Settings &)>;

// One table row: the words given to the parser, the exact text expected on standard error, and a
// check that runs on the resulting settings. Rows are grouped into arrays, and each array is
// instantiated as its own suite over the same test body.
struct ParseCase {
    // Becomes the test's name suffix through case_name, so it must stay unique within its array
    // and use only letters, digits and underscores, or gtest rejects the instantiation.
    const char *name;
    std::vector<std::string> args;
    // Compared whole with EXPECT_EQ, so an empty string means the parse must print nothing at all,
    // and the order of several warnings matters.
    std::string err;  // everything printed on standard error
    // Runs only after both captures have ended, so its own failure messages reach the console
    // instead of being swallowed by the capture.
    Check check;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &os, const ParseCase &c) {
    return os << c.name;
}

// Name generator passed to every INSTANTIATE_TEST_SUITE_P below, so a case shows up as, for
// example, Modes/ParseTable.FieldsFlagsAndWarnings/nat_server.
std::string case_name(const testing::TestParamInfo<ParseCase> &info) {
    return info.param.name;
}

// Carries no state of its own; each run builds a fresh Record, so no case sees settings left by
// another.
class ParseTable : public testing::TestWithParam<ParseCase> {};

// Shared body for every table row: parse the row's words into a new record, then require the exact
// stderr text, an empty stdout and the row's own field checks.
TEST_P(ParseTable, FieldsFlagsAndWarnings) {
    Record r;
    // Both streams are captured before parsing, so any message the parser prints is compared
    // rather than shown; the stdout check below fails if the parser writes anything there.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    parse(GetParam().args, r.s);
    // Stdout is read back before stderr, in the reverse order of starting the captures.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, GetParam().err);
    EXPECT_EQ(out, "");
    // The check gets the settings by reference after parsing, so it sees the final state left by
    // all the words in order.
    GetParam().check(*r.s);
}

// Used as an element of the std::string argument vectors and compared against text(s.host) in
// several rows.
const std::string kHost = "127.0.0.1";

// True when any bit of the mask is set, so passing a combined mask tests "any of", not "all of".
bool has(const thread_Settings &s, uint32_t flag) {
    return (s.option_flags & flag) != 0;
}

// Maps a null char pointer to "<null>" so a field can be compared as std::string without building
// a string from a null pointer; a mismatch then prints the readable marker.
std::string text(const char *field) {
    return field ? field : "<null>";
}

// Exact text expected when -L is given after the program is already in server mode.
const std::string kServerOnlyL = "WARNING: option -L is not valid for server mode\n";
// Printed when a UDP length ends up below 12. Rows below show 8, -5 and 4 each being raised to 12.
const std::string kUdpRaised = "WARNING: the UDP buffer was increased to 12 for proper operation\n";

// Builds the warning for the letter whose value triggered compatibility mode. For example,
// implied_compat('l') yields "WARNING: option -l has implied compatibility mode\n".
std::string implied_compat(char letter) {
    return std::string("WARNING: option -") + letter + " has implied compatibility mode\n";
}

// Roles: which mode results, and the warnings when a mode is already set.
const ParseCase kModeCases[] = {
    {"no_options_keep_defaults",
     {},
     "",
     [](const thread_Settings &s) {
         // With no words at all, the mode stays unknown. Every field below is the default the
         // other rows change.
         EXPECT_EQ(s.thread_mode, kMode_Unknown);
         EXPECT_EQ(s.port, 5001);
         EXPECT_EQ(s.buf_len, 131072);
         EXPECT_EQ(s.amount, 1000u);
         EXPECT_EQ(s.ttl, 1);
         EXPECT_EQ(s.sock, -1);
         EXPECT_EQ(s.format, 'a');
         // Exact comparison: after an empty parse only these two flags are set. Other rows rely on
         // this baseline, either by masking these two off or by comparing against them again.
         EXPECT_EQ(s.option_flags, OPT_STDOUT | OPT_TIME_MODE);
         EXPECT_EQ(s.nat_mode, 0);
         EXPECT_STREQ(s.hello_message, "");
         EXPECT_EQ(s.hello_message_len, 0);
         EXPECT_EQ(s.host, nullptr);
     }},
    {"nat_server",
     {"-e", "198.51.100.7", "-a", "6000"},
     "",
     [](const thread_Settings &s) {
         // -e alone selects the listener, turns NAT mode on, keeps the address and sets enhanced
         // reports, yet no host is stored.
         EXPECT_EQ(s.thread_mode, kMode_Listener);
         EXPECT_EQ(s.nat_mode, 1);
         EXPECT_EQ(text(s.nat_client_ip), "198.51.100.7");
         EXPECT_TRUE(has(s, OPT_ENHANCED));
         EXPECT_EQ(s.client_local_port, 6000);
         EXPECT_EQ(s.host, nullptr);
     }},
    {"nat_client",
     {"-E", "-a", "6000"},
     "",
     [](const thread_Settings &s) {
         // -E makes a client with one thread and NAT mode but no host, and, unlike -e, leaves
         // enhanced reports off.
         EXPECT_EQ(s.thread_mode, kMode_Client);
         EXPECT_EQ(s.threads, 1);
         EXPECT_EQ(s.nat_mode, 1);
         EXPECT_EQ(s.host, nullptr);
         EXPECT_FALSE(has(s, OPT_ENHANCED));
     }},
    {"nat_client_after_client_changes_nothing",
     {"-c", kHost, "-E"},
     "",
     [](const thread_Settings &s) {
         // Once -c has chosen client mode, a later -E neither warns nor turns NAT mode on.
         EXPECT_EQ(s.thread_mode, kMode_Client);
         EXPECT_EQ(s.nat_mode, 0);
     }},
    {"nat_client_after_server_changes_nothing",
     {"-s", "-E"},
     "",
     [](const thread_Settings &s) {
         // The same holds after -s: -E is silently ignored once a mode is set.
         EXPECT_EQ(s.thread_mode, kMode_Listener);
         EXPECT_EQ(s.nat_mode, 0);
     }},
    {"client_then_server_keeps_client",
     {"-c", kHost, "-s"},
     "WARNING: option -s is not valid for client mode\n",
     [](const thread_Settings &s) {
         // A later -s is refused with a warning, and the client and its host are kept.
         EXPECT_EQ(s.thread_mode, kMode_Client);
         EXPECT_EQ(text(s.host), kHost);
     }},
    {"server_then_client_keeps_listener_with_host",
     {"-s", "-c", kHost},
     "",
     [](const thread_Settings &s) {
         // -c after -s stores the host but does not switch modes. Threads stays 0, so the reset to
         // one thread seen in the parallel_before_client row happens only when -c itself starts
         // client mode.
         EXPECT_EQ(s.thread_mode, kMode_Listener);
         EXPECT_EQ(text(s.host), kHost);
         EXPECT_EQ(s.threads, 0);
     }},
    {"server_then_nat_server_warns_but_takes_the_address",
     {"-s", "-e", "198.51.100.7"},
     "WARNING: option -e is not valid for client mode\n",
     [](const thread_Settings &s) {
         // The warning is printed, yet the address and NAT mode are still taken while the mode
         // stays listener.
         EXPECT_EQ(s.thread_mode, kMode_Listener);
         EXPECT_EQ(s.nat_mode, 1);
         EXPECT_EQ(text(s.nat_client_ip), "198.51.100.7");
     }},
    {"second_client_host_replaces_the_first",
     {"-c", "127.0.0.2", "-c", kHost},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(text(s.host), kHost); }},
    {"parallel_before_client_is_reset",
     {"-P", "4", "-c", kHost},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.threads, 1); }},
    {"parallel_after_client",
     {"-c", kHost, "-P", "4"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.threads, 4); }},
    {"parallel_on_server_counts_tests",
     {"-s", "-P", "0"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.threads, 0); }},
};
// Each row's name is appended to Modes/ParseTable.FieldsFlagsAndWarnings.
INSTANTIATE_TEST_SUITE_P(Modes, ParseTable, testing::ValuesIn(kModeCases), case_name);

// The short forms -1 and -d take the next word; -z exists only as --realtime.
const ParseCase kShortFormCases[] = {
    {"dual_short_swallows_the_next_word",
     {"-c", kHost, "-d", "-t", "5"},
     "quarvel: ignoring extra argument -- 5\n",
     [](const thread_Settings &s) {
         // Short -d takes the next word as its value. Here it takes "-t", so "5" is left over as
         // an extra argument, no time is set and the amount keeps its default of 1000.
         EXPECT_EQ(s.test_mode, kTest_DualTest);
         EXPECT_FALSE(has(s, OPT_TIME_SET));
         EXPECT_EQ(s.amount, 1000u);
     }},
    {"dual_long_takes_nothing",
     {"-c", kHost, "--dualtest", "-t", "5"},
     "",
     [](const thread_Settings &s) {
         EXPECT_EQ(s.test_mode, kTest_DualTest);
         // The long form takes no value, so -t 5 is read normally: 5 seconds becomes 500
         // hundredths.
         EXPECT_EQ(s.amount, 500u);
     }},
    {"singleclient_short_swallows_the_next_word",
     {"-1", "-s"},
     "",
     [](const thread_Settings &s) {
         // -1 takes "-s" as its value, so the single-client flag is set while the mode stays
         // unknown.
         EXPECT_TRUE(has(s, OPT_SINGLE_CLIENT));
         EXPECT_EQ(s.thread_mode, kMode_Unknown);
     }},
    {"singleclient_long",
     {"--singleclient", "-s"},
     "",
     [](const thread_Settings &s) {
         // The long form leaves "-s" to be read, so the listener mode is set as well.
         EXPECT_TRUE(has(s, OPT_SINGLE_CLIENT));
         EXPECT_EQ(s.thread_mode, kMode_Listener);
     }},
    {"realtime_long",
     {"--realtime"},
     "",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_REALTIME)); }},
    {"extra_arguments_each_warned",
     {"one", "-s", "two"},
     "quarvel: ignoring extra argument -- one\nquarvel: ignoring extra argument -- two\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.thread_mode, kMode_Listener); }},
    {"long_names_and_unique_prefixes",
     {"--client", kHost, "--port", "6001", "--len", "100", "--udp", "--listenport", "7000",
      "--linux-congestion", "reno", "--paral", "2"},
     "",
     [](const thread_Settings &s) {
         // "--paral" resolves as a unique prefix of --parallel, and the remaining long names map
         // onto the same fields as their short letters.
         EXPECT_EQ(s.thread_mode, kMode_Client);
         EXPECT_EQ(s.port, 6001);
         EXPECT_EQ(s.buf_len, 100);
         EXPECT_TRUE(has(s, OPT_UDP));
         EXPECT_EQ(s.listen_port, 7000);
         EXPECT_TRUE(has(s, OPT_CONGESTION));
         EXPECT_EQ(text(s.congestion_algo), "reno");
         EXPECT_EQ(s.threads, 2);
     }},
    // One local port carries one stream, so without --parallel.
    {"client_local_port_long_name",
     {"--client", kHost, "--clientlocalport", "7000"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.client_local_port, 7000); }},
    {"nat_long_names",
     {"--nServer", "198.51.100.7"},
     "",
     [](const thread_Settings &s) {
         // --nServer behaves like -e: listener mode with NAT on.
         EXPECT_EQ(s.thread_mode, kMode_Listener);
         EXPECT_EQ(s.nat_mode, 1);
     }},
    {"nat_client_long_name",
     {"--nClient"},
     "",
     [](const thread_Settings &s) {
         // --nClient behaves like -E: client mode with NAT on.
         EXPECT_EQ(s.thread_mode, kMode_Client);
         EXPECT_EQ(s.nat_mode, 1);
     }},
};
// Instantiated as the ShortForms suite over the same test body.
INSTANTIATE_TEST_SUITE_P(ShortForms, ParseTable, testing::ValuesIn(kShortFormCases), case_name);

// Test type and compatibility mode.
const ParseCase kTestTypeCases[] = {
    {"dual_before_client_is_ignored",
     {"--dualtest", "-c", kHost},
     "WARNING: option -d is not valid for server mode\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.test_mode, kTest_Normal); }},
    {"tradeoff_after_client",
     {"-c", kHost, "-r"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.test_mode, kTest_TradeOff); }},
    {"tradeoff_on_server",
     {"-s", "-r"},
     "WARNING: option -r is not valid for server mode\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.test_mode, kTest_Normal); }},
    {"compat_after_dual_resets_it",
     {"-c", kHost, "--dualtest", "-C"},
     "WARNING: option -d is not valid in compatibility mode\n",
     [](const thread_Settings &s) {
         // -C after a dual test warns and puts the test type back to normal, while the
         // compatibility flag is kept.
         EXPECT_EQ(s.test_mode, kTest_Normal);
         EXPECT_TRUE(has(s, OPT_COMPAT));
     }},
    {"compat_after_tradeoff_resets_it",
     {"-c", kHost, "-r", "-C"},
     "WARNING: option -r is not valid in compatibility mode\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.test_mode, kTest_Normal); }},
    {"tradeoff_after_compat_warns_and_is_kept",
     {"-c", kHost, "-C", "-r"},
     "WARNING: option -r is not valid in compatibility mode\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.test_mode, kTest_TradeOff); }},
};
// Instantiated as the TestTypes suite.
INSTANTIATE_TEST_SUITE_P(TestTypes, ParseTable, testing::ValuesIn(kTestTypeCases), case_name);

// Protocol, length and rate, in both orders.
const ParseCase kLengthCases[] = {
    {"udp_defaults",
     {"-u"},
     "",
     [](const thread_Settings &s) {
         // -u with no length gives 1470 bytes and a rate of 1048576. The length-set flag stays
         // clear, which lets later options replace these defaults.
         EXPECT_TRUE(has(s, OPT_UDP));
         EXPECT_EQ(s.buf_len, 1470);
         EXPECT_EQ(s.rate, 1048576u);
         EXPECT_FALSE(has(s, OPT_LEN_SET));
     }},
    {"len_40_then_udp_implies_compat_for_u",
     {"-l", "40", "-u"},
     implied_compat('u'),
     [](const thread_Settings &s) {
         // 40 bytes is below the UDP limit of 48 shown two rows down, so adding -u afterwards
         // turns on compatibility and blames -u, not -l.
         EXPECT_TRUE(has(s, OPT_COMPAT));
         EXPECT_EQ(s.buf_len, 40);
     }},
    {"udp_then_len_8_raises_and_implies_compat_for_l",
     {"-u", "-l", "8"},
     kUdpRaised + implied_compat('l'),
     [](const thread_Settings &s) {
         // With -u first, -l 8 prints the raise warning before the compatibility warning; 8
         // becomes 12.
         EXPECT_EQ(s.buf_len, 12);
         EXPECT_TRUE(has(s, OPT_COMPAT));
     }},
    {"udp_then_len_negative_is_raised",
     {"-u", "-l", "-5"},
     kUdpRaised + implied_compat('l'),
     [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 12); }},
    {"len_8_then_udp_is_raised_too",
     {"-l", "8", "-u"},
     implied_compat('l') + kUdpRaised,
     [](const thread_Settings &s) {
         // Same raise with the words swapped: the compatibility warning for -l comes first, then
         // -u raises 8 to 12.
         EXPECT_EQ(s.buf_len, 12);
         EXPECT_TRUE(has(s, OPT_COMPAT));
     }},
    {"udp_len_48_keeps_the_header",
     {"-u", "-l", "48"},
     "",
     [](const thread_Settings &s) { EXPECT_FALSE(has(s, OPT_COMPAT)); }},
    {"udp_len_47_implies_compat",
     {"-u", "-l", "47"},
     implied_compat('l'),
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_COMPAT)); }},
    {"tcp_len_36_keeps_the_header",
     {"-l", "36"},
     "",
     [](const thread_Settings &s) {
         // For TCP, 36 is the smallest length that avoids compatibility; the next row shows 35
         // turning it on.
         EXPECT_FALSE(has(s, OPT_COMPAT));
         EXPECT_TRUE(has(s, OPT_LEN_SET));
     }},
    {"tcp_len_35_implies_compat",
     {"-l", "35"},
     implied_compat('l'),
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_COMPAT)); }},
    {"compat_first_means_no_implied_warning",
     {"-C", "-l", "20"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 20); }},
    {"len_suffixes_are_powers_of_1024",
     {"-l", "2k"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 2048); }},
    {"len_mega", {"-l", "1m"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 1048576); }},
    {"pps_rate_after_client",
     {"-c", kHost, "-b", "100p"},
     "WARNING: option -b implies udp testing\n",
     [](const thread_Settings &s) {
         // A rate ending in p is packets per second and implies UDP with a warning. The length was
         // never set, so it takes the UDP default of 1470.
         EXPECT_EQ(s.rate, 100u);
         EXPECT_EQ(s.rate_units, kRate_PPS);
         EXPECT_TRUE(has(s, OPT_UDP));
         EXPECT_TRUE(has(s, OPT_RATE_SET));
         EXPECT_EQ(s.buf_len, 1470);
     }},
    {"pps_rate_upper_case_and_fraction",
     {"-c", kHost, "-b", "2.5P"},
     "WARNING: option -b implies udp testing\n",
     [](const thread_Settings &s) {
         // Upper-case P is accepted, and the fractional part is dropped: 2.5 becomes 2 packets per
         // second.
         EXPECT_EQ(s.rate, 2u);
         EXPECT_EQ(s.rate_units, kRate_PPS);
     }},
    {"rate_keeps_an_earlier_length",
     {"-c", kHost, "-l", "2000", "-b", "100p"},
     "WARNING: option -b implies udp testing\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 2000); }},
    {"rate_after_a_short_tcp_length_is_raised",
     {"-c", kHost, "-C", "-l", "4", "-b", "1m"},
     "WARNING: option -b implies udp testing\n" + kUdpRaised,
     [](const thread_Settings &s) { EXPECT_EQ(s.buf_len, 12); }},
    {"bit_rate_suffixes_are_powers_of_1000",
     {"-c", kHost, "-u", "-b", "10M"},
     "",
     [](const thread_Settings &s) {
         // Rate suffixes multiply by 1000: 10M becomes 10 × 1000 × 1000 = 10000000 bits. Compare
         // -l 1m, which gives 1048576.
         EXPECT_EQ(s.rate, 10000000u);
         EXPECT_EQ(s.rate_units, kRate_BW);
     }},
    {"rate_before_udp_survives_udp",
     {"-c", kHost, "-b", "2k", "-u"},
     "WARNING: option -b implies udp testing\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.rate, 2000u); }},
    {"negative_rate_is_zero",
     {"-c", kHost, "-b", "-5"},
     "WARNING: option -b implies udp testing\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.rate, 0u); }},
    {"rate_on_server_warns_twice_and_changes_nothing",
     {"-s", "-b", "5m"},
     "WARNING: option -b implies udp testing\nWARNING: option -b is not valid for server mode\n",
     [](const thread_Settings &s) {
         // On a server, -b prints both warnings and changes none of these fields. The rate stays
         // 0, not the 1048576 that -u would give.
         EXPECT_FALSE(has(s, OPT_UDP));
         EXPECT_FALSE(has(s, OPT_RATE_SET));
         EXPECT_EQ(s.rate, 0u);
     }},
};
// Instantiated as the Lengths suite.
INSTANTIATE_TEST_SUITE_P(Lengths, ParseTable, testing::ValuesIn(kLengthCases), case_name);

// Amount, time and interval.
const ParseCase kTimeCases[] = {
    {"num_bytes_clear_time_mode",
     {"-n", "10K"},
     "",
     [](const thread_Settings &s) {
         // -n switches from time mode to byte mode; 10K becomes 10 × 1024 = 10240 bytes.
         EXPECT_FALSE(has(s, OPT_TIME_MODE));
         EXPECT_EQ(s.amount, 10240u);
     }},
    {"negative_num_is_zero",
     {"-n", "-5"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, 0u); }},
    {"time_in_hundredths",
     {"-t", "5"},
     "",
     [](const thread_Settings &s) {
         // Time is stored in hundredths of a second: 5 becomes 500, and both time flags are set.
         EXPECT_EQ(s.amount, 500u);
         EXPECT_TRUE(has(s, OPT_TIME_MODE));
         EXPECT_TRUE(has(s, OPT_TIME_SET));
     }},
    {"time_fraction_is_not_lost_to_rounding",
     {"-t", "1.15"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, 115u); }},
    {"time_truncates",
     {"-t", "0.129"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, 12u); }},
    {"time_after_num_restores_time_mode",
     {"-n", "100", "-t", "2"},
     "",
     [](const thread_Settings &s) {
         // -t after -n restores time mode and replaces the byte amount: 2 seconds becomes 200.
         EXPECT_TRUE(has(s, OPT_TIME_MODE));
         EXPECT_EQ(s.amount, 200u);
     }},
    {"negative_time_is_zero",
     {"-t", "-3"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, 0u); }},
    {"nan_time_is_zero",
     {"-t", "nan"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, 0u); }},
    {"huge_time_fits_the_header",
     {"-t", "1e300"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.amount, static_cast<uint64_t>(INT32_MAX)); }},
    {"tiny_interval_is_raised_with_enhanced_reports",
     {"-i", "0.001"},
     "WARNING: interval too small, increasing from 0.001 to 5 milliseconds.\n",
     [](const thread_Settings &s) {
         // Values below 5 milliseconds are raised to 0.005 with a warning, and any interval this
         // short also turns on enhanced reports.
         EXPECT_DOUBLE_EQ(s.interval, 0.005);
         EXPECT_TRUE(has(s, OPT_ENHANCED));
     }},
    {"interval_below_half_a_second_is_enhanced",
     {"-i", "0.25"},
     "",
     [](const thread_Settings &s) {
         // No warning at 0.25, but enhanced reports are still set.
         EXPECT_DOUBLE_EQ(s.interval, 0.25);
         EXPECT_TRUE(has(s, OPT_ENHANCED));
     }},
    {"interval_of_a_second",
     {"-i", "1"},
     "",
     [](const thread_Settings &s) {
         // At one second, enhanced reports stay off.
         EXPECT_DOUBLE_EQ(s.interval, 1.0);
         EXPECT_FALSE(has(s, OPT_ENHANCED));
     }},
    {"interval_junk_reads_as_zero",
     {"-i", "abc"},
     "WARNING: interval too small, increasing from 0.000 to 5 milliseconds.\n",
     [](const thread_Settings &s) { EXPECT_DOUBLE_EQ(s.interval, 0.005); }},
    {"interval_nan_reads_as_zero",
     {"-i", "nan"},
     "WARNING: interval too small, increasing from 0.000 to 5 milliseconds.\n",
     [](const thread_Settings &s) { EXPECT_DOUBLE_EQ(s.interval, 0.005); }},
    {"interval_infinite_is_bounded",
     {"-i", "inf"},
     "",
     [](const thread_Settings &s) { EXPECT_DOUBLE_EQ(s.interval, INT32_MAX); }},
};
// Instantiated as the Times suite.
INSTANTIATE_TEST_SUITE_P(Times, ParseTable, testing::ValuesIn(kTimeCases), case_name);

// Ports, addresses and multicast detection.
const ParseCase kAddressCases[] = {
    {"port", {"-p", "7001"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.port, 7001); }},
    {"listen_port_on_client",
     {"-c", kHost, "-L", "6002"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.listen_port, 6002); }},
    {"listen_port_on_server_warns",
     {"-s", "-L", "6002"},
     kServerOnlyL,
     [](const thread_Settings &s) { EXPECT_EQ(s.listen_port, 0); }},
    {"client_local_port_limits",
     {"-a", "65535"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.client_local_port, 65535); }},
    {"multicast_client",
     {"-c", "239.1.1.1"},
     "",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_MULTICAST)); }},
    {"unicast_client",
     {"-c", kHost},
     "",
     [](const thread_Settings &s) { EXPECT_FALSE(has(s, OPT_MULTICAST)); }},
    {"ipv6_multicast_found_when_ipv6_follows",
     {"-c", "ff02::1", "-V"},
     "",
     [](const thread_Settings &s) {
         // Multicast is still detected when -V comes after the host, so the host check must see
         // the IPv6 setting or the literal itself.
         EXPECT_TRUE(has(s, OPT_IPV6));
         EXPECT_TRUE(has(s, OPT_MULTICAST));
     }},
    {"ipv6_multicast_literal_found_without_ipv6",
     {"-c", "ff02::1"},
     "",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_MULTICAST)); }},
    {"ipv6_first_resolves_as_ipv6",
     {"-V", "-c", "ff02::1"},
     "",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_MULTICAST)); }},
    {"nat_client_is_not_resolved_again",
     {"-E", "-c", "ff02::1", "-V"},
     "",
     [](const thread_Settings &s) { EXPECT_FALSE(has(s, OPT_MULTICAST)); }},
    {"bind_host_and_port",
     {"-B", "127.0.0.1:6000"},
     "",
     [](const thread_Settings &s) {
         // "host:port" is split at the colon into local_host and bind_port. A loopback address
         // does not set multicast.
         EXPECT_EQ(text(s.local_host), "127.0.0.1");
         EXPECT_EQ(s.bind_port, 6000);
         EXPECT_FALSE(has(s, OPT_MULTICAST));
     }},
    {"bind_multicast_group",
     {"-B", "239.1.1.1"},
     "",
     [](const thread_Settings &s) {
         // With no port, bind_port stays 0; binding to a multicast group sets the multicast flag.
         EXPECT_EQ(text(s.local_host), "239.1.1.1");
         EXPECT_EQ(s.bind_port, 0);
         EXPECT_TRUE(has(s, OPT_MULTICAST));
     }},
    {"bind_ipv6_address_is_not_split",
     {"-B", "::1"},
     "",
     [](const thread_Settings &s) {
         // A bare IPv6 address contains colons but is not split into host and port.
         EXPECT_EQ(text(s.local_host), "::1");
         EXPECT_EQ(s.bind_port, 0);
     }},
    {"bind_bracketed_ipv6_with_port",
     {"-V", "-B", "[ff02::1]:7000"},
     "",
     [](const thread_Settings &s) {
         // Brackets are stripped from the host, and the port after "]:" is read as 7000.
         EXPECT_EQ(text(s.local_host), "ff02::1");
         EXPECT_EQ(s.bind_port, 7000);
         EXPECT_TRUE(has(s, OPT_MULTICAST));
     }},
    {"bind_port_only",
     {"-B", ":6000"},
     "",
     [](const thread_Settings &s) {
         // An empty host before the colon leaves local_host null and sets only the port.
         EXPECT_EQ(s.local_host, nullptr);
         EXPECT_EQ(s.bind_port, 6000);
     }},
};
// Instantiated as the Addresses suite.
INSTANTIATE_TEST_SUITE_P(Addresses, ParseTable, testing::ValuesIn(kAddressCases), case_name);

// Texts, sizes, flags and reports.
const ParseCase kOtherCases[] = {
    {"plain_flags",
     {"-C", "-D", "-N", "-m", "-U", "-R"},
     "",
     [](const thread_Settings &s) {
         // Compared as a whole mask, so any flag beyond this exact set fails the row, including
         // the bare literal bit.
         EXPECT_EQ(s.option_flags, OPT_STDOUT | OPT_TIME_MODE | OPT_COMPAT | OPT_DAEMON |
                                       OPT_NODELAY | OPT_PRINT_MSS | OPT_SINGLE_UDP | 0x80u);
     }},
    {"suggest_window_is_not_available",
     {"-W"},
     "The -W option is not available in this release\n",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_SUGGEST_WIN)); }},
    {"format_letter", {"-f", "M"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.format, 'M'); }},
    {"empty_format_keeps_the_default",
     {"-f", ""},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.format, 'a'); }},
    {"output_file",
     {"-o", "out.txt"},
     "",
     [](const thread_Settings &s) {
         // Naming an output file clears the default stdout flag.
         EXPECT_EQ(text(s.output_file), "out.txt");
         EXPECT_FALSE(has(s, OPT_STDOUT));
     }},
    {"file_input_on_client",
     {"-c", kHost, "-F", "data.bin"},
     "",
     [](const thread_Settings &s) {
         // On a client, -F stores the path and sets the file-input flag.
         EXPECT_EQ(text(s.input_file), "data.bin");
         EXPECT_TRUE(has(s, OPT_FILE_INPUT));
     }},
    {"file_input_on_server_warns",
     {"-s", "-F", "data.bin"},
     "WARNING: option -F is not valid for server mode\n",
     [](const thread_Settings &s) {
         // In server mode, -F warns and stores neither the path nor the flag.
         EXPECT_EQ(s.input_file, nullptr);
         EXPECT_FALSE(has(s, OPT_FILE_INPUT));
     }},
    {"stdin_input_on_client",
     {"-c", kHost, "-I"},
     "",
     [](const thread_Settings &s) {
         // -I records "<stdin>" as the input name and sets both the file-input and stdin flags.
         EXPECT_EQ(text(s.input_file), "<stdin>");
         EXPECT_TRUE(has(s, OPT_FILE_INPUT));
         EXPECT_TRUE(has(s, OPT_STDIN));
     }},
    {"stdin_input_before_client_warns",
     {"-I", "-c", kHost},
     "WARNING: option -I is not valid for server mode\n",
     [](const thread_Settings &s) { EXPECT_FALSE(has(s, OPT_STDIN)); }},
    {"small_window_warns",
     {"-w", "1000"},
     "WARNING: TCP window size set to 1000 bytes. A small window size\nwill give poor "
     "performance. See the Toril documentation.\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.window_size, 1000); }},
    {"window_in_kilobytes",
     {"-w", "64k"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.window_size, 65536); }},
    {"huge_window_is_clamped",
     {"-w", "99999999999G"},
     "",
     [](const thread_Settings &s) { EXPECT_EQ(s.window_size, INT32_MAX); }},
    {"mss_size", {"-M", "1k"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.mss, 1024); }},
    {"tos_hexadecimal", {"-S", "0x10"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.tos, 16); }},
    {"tos_octal", {"-S", "020"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.tos, 16); }},
    {"tos_decimal", {"-S", "16"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.tos, 16); }},
    {"ttl", {"-T", "5"}, "", [](const thread_Settings &s) { EXPECT_EQ(s.ttl, 5); }},
    {"congestion",
     {"-Z", "cubic"},
     "",
     [](const thread_Settings &s) {
         EXPECT_TRUE(has(s, OPT_CONGESTION));
         EXPECT_EQ(text(s.congestion_algo), "cubic");
     }},
    {"report_exclusions_in_either_case",
     {"-x", "cDmSv"},
     "",
     [](const thread_Settings &s) {
         // The two default flags are masked off, so exactly these five exclusions must remain. The
         // letters c, D, m, S and v map to them regardless of case.
         EXPECT_EQ(s.option_flags & ~(OPT_STDOUT | OPT_TIME_MODE),
                   OPT_NO_CONN_REPORT | OPT_NO_DATA_REPORT | OPT_NO_MCAST_REPORT |
                       OPT_NO_SETTINGS_REPORT | OPT_NO_SERVER_REPORT);
     }},
    {"unknown_report_exclusion_warns_and_the_rest_applies",
     {"-x", "Qc"},
     "WARNING: unknown reporting type \"Q\", ignored\n valid options are:\n\t exclude: "
     "C(connection) D(data) M(multicast) S(settings) V(server) report\n\n",
     [](const thread_Settings &s) { EXPECT_TRUE(has(s, OPT_NO_CONN_REPORT)); }},
    {"csv_style",
     {"-y", "csv"},
     "",
     [](const thread_Settings &s) {
         // Choosing CSV does not, by itself, set the settings-report exclusion.
         EXPECT_EQ(s.report_mode, kReport_CSV);
         EXPECT_FALSE(has(s, OPT_NO_SETTINGS_REPORT));
     }},
    {"unknown_style_warns",
     {"-y", "xml"},
     "WARNING: unknown reporting style \"xml\", switching to default\n",
     [](const thread_Settings &s) { EXPECT_EQ(s.report_mode, kReport_Default); }},
};
// Instantiated as the Others suite.
INSTANTIATE_TEST_SUITE_P(Others, ParseTable, testing::ValuesIn(kOtherCases), case_name);

// Server limits: the defaults when none is given, each option's units.
const ParseCase kLimitCases[] = {
    {"limits_default",
     {"-s"},
     "",
     [](const thread_Settings &s) {
         // With only -s given, every limit keeps the default listed here; the two booleans start
         // false.
         EXPECT_EQ(s.limits.max_test_time_ms, 600000);
         EXPECT_EQ(s.limits.max_send_rate_bps, 1000000000u);
         EXPECT_FALSE(s.limits.max_send_rate_given);
         EXPECT_EQ(s.limits.max_streams, 16);
         EXPECT_EQ(s.limits.max_tests, 64);
         EXPECT_EQ(s.limits.max_start_delay_ms, 30000);
         EXPECT_EQ(s.limits.max_buffer_bytes, 1048576);
         EXPECT_EQ(s.limits.header_timeout_ms, 10000);
         EXPECT_EQ(s.limits.idle_timeout_ms, 60000);
         EXPECT_EQ(s.limits.max_per_host, 32);
         EXPECT_FALSE(s.limits.allow_l2);
         EXPECT_FALSE(s.limits.unverified_peers);
     }},
    {"limits_given",
     {"-s",
      "--max-test-time",
      "30",
      "--max-send-rate",
      "10m",
      "--max-streams=4",
      "--max-tests",
      "8",
      "--max-buffer",
      "64K",
      "--header-timeout",
      "0.5",
      "--idle-timeout",
      "2.25",
      "--max-per-host",
      "3",
      "--max-start-delay",
      "5",
      "--allow-l2",
      "--unverified-peers"},
     "",
     [](const thread_Settings &s) {
         // Time-based limits are given in seconds and stored in milliseconds: 30 becomes 30000,
         // 0.5 becomes 500, 2.25 becomes 2250 and 5 becomes 5000. "--max-streams=4" shows the '='
         // form is accepted too.
         EXPECT_EQ(s.limits.max_test_time_ms, 30000);
         // 10m read as a rate is 10 × 1000 × 1000 = 10000000, and giving the rate sets
         // max_send_rate_given.
         EXPECT_EQ(s.limits.max_send_rate_bps, 10000000u);
         EXPECT_TRUE(s.limits.max_send_rate_given);
         EXPECT_EQ(s.limits.max_streams, 4);
         EXPECT_EQ(s.limits.max_tests, 8);
         // 64K read as a size is 64 × 1024 = 65536.
         EXPECT_EQ(s.limits.max_buffer_bytes, 65536);
         EXPECT_EQ(s.limits.header_timeout_ms, 500);
         EXPECT_EQ(s.limits.idle_timeout_ms, 2250);
         EXPECT_EQ(s.limits.max_per_host, 3);
         EXPECT_EQ(s.limits.max_start_delay_ms, 5000);
         EXPECT_TRUE(s.limits.allow_l2);
         EXPECT_TRUE(s.limits.unverified_peers);
     }},
    // Rates read like -b (k m g in powers of 1000), sizes like -l (K M in powers of 1024).
    {"limits_units",
     {"-s", "--max-send-rate", "2.5g", "--max-buffer", "2m"},
     "",
     [](const thread_Settings &s) {
         // 2.5g is 2.5 × 10^9 = 2500000000, while 2m read as a size is 2 × 1048576 = 2097152.
         EXPECT_EQ(s.limits.max_send_rate_bps, 2500000000u);
         EXPECT_EQ(s.limits.max_buffer_bytes, 2097152);
     }},
    {"limits_survive_a_copy",
     {"-s", "--max-streams", "5"},
     "",
     [](const thread_Settings &s) {
         // Settings_Copy fills the out-pointer from the parsed settings. The copy is released with
         // Settings_Destroy so each run cleans up what it made.
         thread_Settings *copy = nullptr;
         Settings_Copy(&s, &copy);
         EXPECT_EQ(copy->limits.max_streams, 5);
         Settings_Destroy(copy);
     }},
};
// Instantiated as the Limits suite.
INSTANTIATE_TEST_SUITE_P(Limits, ParseTable, testing::ValuesIn(kLimitCases), case_name);

// The environment: every TORIL_* variable is cleared before and after each case.
class Environment : public testing::Test {
  protected:
    // Every variable name the tests may set, including the last three, which the parser is
    // expected to ignore. Clearing them all keeps values from the outer environment or an earlier
    // case out of each test.
    static constexpr const char *kNames[] = {
        "TORIL_SINGLECLIENT",
        "TORIL_CLIENTLOCALPORT",
        "TORIL_BANDWIDTH",
        "TORIL_CLIENT",
        "TORIL_DUALTEST",
        "TORIL_NSERVER",
        "TORIL_NCLIENT",
        "TORIL_FORMAT",
        "TORIL_INTERVAL",
        "TORIL_LEN",
        "TORIL_PRINT_MSS",
        "TORIL_NUM",
        "TORIL_PORT",
        "TORIL_TRADEOFF",
        "TORIL_SERVER",
        "TORIL_TIME",
        "TORIL_UDP",
        "TCP_WINDOW_SIZE",
        "TORIL_REPORTEXCLUDE",
        "TORIL_REPORTSTYLE",
        "TORIL_BIND",
        "TORIL_COMPAT",
        "TORIL_DAEMON",
        "TORIL_FILE_INPUT",
        "TORIL_STDIN_INPUT",
        "TORIL_MSS",
        "TORIL_NODELAY",
        "TORIL_LISTENPORT",
        "TORIL_PARALLEL",
        "TORIL_TOS",
        "TORIL_TTL",
        "TORIL_SINGLE_UDP",
        "TORIL_IPV6_DOMAIN",
        "TORIL_SUGGEST_WIN_SIZE",
        "TORIL_CONGESTION_CONTROL",
        "quarvel_SERVER",
        "TORIL_REALTIME",
        "TORIL_OUTPUT",
    };
    // Clearing in both SetUp and TearDown keeps variables set by these tests from reaching later
    // tests in the same process.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // unsetenv on a name that is not set succeeds and changes nothing.
        for (const char *name : kNames) unsetenv(name);
    }

    // Environment first, then the command line, as main does; returns stderr.
    std::string read(const std::vector<std::pair<const char *, const char *>> &env,
                     const std::vector<std::string> &args = {}) {
        // The third argument 1 overwrites any existing value. The variables stay set until
        // TearDown clears them.
        for (const auto &[name, value] : env) setenv(name, value, 1);
        testing::internal::CaptureStderr();
        // The environment is applied first, so any command-line word parsed next can replace what
        // a variable set.
        Settings_ParseEnvironment(r.s);
        parse(args, r.s);
        // Only stderr is captured here; this fixture does not check stdout.
        return testing::internal::GetCapturedStderr();
    }

    // One record per test; read writes into it, and the test body inspects r.s afterwards.
    Record r;
};

TEST_F(Environment, CommandLineOverridesTheEnvironment) {
    // The variable sets 6001 first, then -p 7001 overwrites it, with no warning.
    EXPECT_EQ(read({{"TORIL_PORT", "6001"}}, {"-p", "7001"}), "");
    EXPECT_EQ(r.s->port, 7001);
}

TEST_F(Environment, ValuesApplyLikeOptions) {
    EXPECT_EQ(read({{"TORIL_PORT", "6001"},
                    {"TCP_WINDOW_SIZE", "64K"},
                    {"TORIL_TIME", "3"},
                    {"TORIL_FORMAT", "k"},
                    {"TORIL_CONGESTION_CONTROL", "reno"},
                    {"TORIL_REPORTEXCLUDE", "S"}}),
              "");
    EXPECT_EQ(r.s->port, 6001);
    EXPECT_EQ(r.s->window_size, 65536);
    // TORIL_TIME uses the -t unit: 3 seconds becomes 300 hundredths.
    EXPECT_EQ(r.s->amount, 300u);
    EXPECT_EQ(r.s->format, 'k');
    EXPECT_STREQ(r.s->congestion_algo, "reno");
    EXPECT_TRUE(has(*r.s, OPT_NO_SETTINGS_REPORT));
}

TEST_F(Environment, FlagVariablesTakeAnyValue) {
    EXPECT_EQ(read({{"TORIL_UDP", ""},
                    {"TORIL_SINGLECLIENT", "no"},
                    {"TORIL_NODELAY", "0"},
                    {"TORIL_IPV6_DOMAIN", "1"},
                    {"TORIL_SERVER", "x"}}),
              "");
    // Presence alone sets a flag variable: "", "no" and "0" all turn their flags on.
    EXPECT_TRUE(has(*r.s, OPT_UDP));
    EXPECT_TRUE(has(*r.s, OPT_SINGLE_CLIENT));
    EXPECT_TRUE(has(*r.s, OPT_NODELAY));
    EXPECT_TRUE(has(*r.s, OPT_IPV6));
    EXPECT_EQ(r.s->thread_mode, kMode_Listener);
}

// The table order matters: the client is read before the options that need it.
TEST_F(Environment, ClientIsReadBeforeClientOnlyVariables) {
    // PARALLEL and DUALTEST are set before CLIENT here, yet both take effect; with -P before -c on
    // the command line, the thread count was reset to 1. What decides the outcome is the order in
    // which the parser reads the variables, not the order of setenv.
    EXPECT_EQ(read({{"TORIL_PARALLEL", "3"},
                    {"TORIL_DUALTEST", "1"},
                    {"TORIL_CLIENT", "127.0.0.1"},
                    {"TORIL_LISTENPORT", "6010"}}),
              "");
    EXPECT_EQ(r.s->thread_mode, kMode_Client);
    EXPECT_EQ(r.s->threads, 3);
    EXPECT_EQ(r.s->test_mode, kTest_DualTest);
    EXPECT_EQ(r.s->listen_port, 6010);
}

TEST_F(Environment, LengthIsReadBeforeUdp) {
    // The warning order matches -l 8 -u: the compatibility warning for l comes first, then the
    // raise. Length 4 ends as 12.
    EXPECT_EQ(read({{"TORIL_UDP", "1"}, {"TORIL_LEN", "4"}}), implied_compat('l') + kUdpRaised);
    EXPECT_EQ(r.s->buf_len, 12);
}

TEST_F(Environment, NatServerFromTheEnvironment) {
    EXPECT_EQ(read({{"TORIL_NSERVER", "198.51.100.7"}, {"TORIL_CLIENTLOCALPORT", "6000"}}), "");
    EXPECT_EQ(r.s->thread_mode, kMode_Listener);
    // TORIL_NSERVER acts like -e, and TORIL_CLIENTLOCALPORT like -a.
    EXPECT_EQ(r.s->nat_mode, 1);
    EXPECT_EQ(r.s->client_local_port, 6000);
}

TEST_F(Environment, NamesOutsideTheTableAreNotRead) {
    EXPECT_EQ(read({{"quarvel_SERVER", "1"}, {"TORIL_REALTIME", "1"}, {"TORIL_OUTPUT", "x"}}), "");
    // With only unread names set, the mode and flags stay exactly at the empty-parse baseline.
    EXPECT_EQ(r.s->thread_mode, kMode_Unknown);
    EXPECT_EQ(r.s->option_flags, OPT_STDOUT | OPT_TIME_MODE);
}

// An option the parser does not know (-z has no short form), or one without
// its value: every message, then the short usage, status 1.
TEST(CommandLineDeathTest, UnknownOptionsAndMissingValuesEndWithTheUsage) {
    // EXPECT_EXIT runs the block in a child process and requires exit code 1 with stderr matching
    // the anchored pattern. All option errors come first, in order, then the extra argument "one",
    // then the usage text; brackets and pipes are escaped for the regex.
    EXPECT_EXIT(
        {
            Record r;
            parse({"-s", "-z", "--bogus", "one", "-p"}, r.s);
        },
        testing::ExitedWithCode(1),
        "^quarvel: invalid option -- 'z'\nquarvel: unrecognized option '--bogus'\nquarvel: option "
        "requires an argument -- 'p'\nquarvel: ignoring extra argument -- one\nUsage: quarvel "
        "\\[-s\\|-c host\\| -E -a NAT_Client_Port\\| \n               -e NAT_Client_IP -a "
        "NAT_Client_Port\\] \\[options\\]\nTry 'quarvel --help' for more information.\n$");
}

// The scanner restarts on every parse, so a second command line starts clean.
TEST(CommandLine, SecondParseStartsFromTheFirstWord) {
    // The first parse only needs to run. Its record is never checked, but it moves the parser past
    // "-s".
    Record first;
    parse({"-s", "-p", "6001"}, first.s);
    Record second;
    parse({"-p", "6002", "-u"}, second.s);
    EXPECT_EQ(second.s->port, 6002);
    EXPECT_TRUE(has(*second.s, OPT_UDP));
    // An unknown mode shows the earlier "-s" was not read again: only the second record's own
    // words took effect.
    EXPECT_EQ(second.s->thread_mode, kMode_Unknown);
}

}  // namespace
