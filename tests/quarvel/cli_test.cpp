// quarvel run as a user runs it: usage, help and version texts, option errors
// and warnings with their exact text, stream and exit status, the environment,
// and the clear stop of this build before a role it does not have.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

// Passed as argv[0] by quarvel() below, so every message the program prefixes with its own name
// starts with this full path; the expected texts build those lines from kBin for that reason.
const std::string kBin = QUARVEL_BIN;

// Runs the binary to completion with args after argv[0], the given environment entries and a time
// limit (10 s unless a caller passes another), and returns the streams, exit code and timed_out
// flag from testsupport::run.
RunResult quarvel(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.timeout = limit;
    opts.env = env;
    return testsupport::run(argv, opts);
}

// clang-format off
const std::string kUsage = R"TXT(Usage: quarvel [-s|-c host| -E -a NAT_Client_Port| 
               -e NAT_Client_IP -a NAT_Client_Port] [options]
Try 'quarvel --help' for more information.
)TXT";

// Compared byte for byte against stderr, so the space after the last '|' on the first line and the
// blank lines at the end are part of what must be printed. All three help rows expect it with
// status 1, even when -h follows -c and comes before an invalid -a 0.
const std::string kHelp = R"TXT(Usage: quarvel [-s|-c host| -E -a NAT_Client_Port| 
               -e NAT_Client_IP -a NAT_Client_Port] [options]
       quarvel [-h|--help] [-v|--version]

Client/Server:

  -a, --clientlocalport #       client local port to listen on
                                mandatory when server is behind NAT

  -b, --bandwidth #[KMG | pps]  bandwidth to send at in bits/sec or packets per second
  -e, --enhancedreports    use enhanced reporting giving more tcp/udp and traffic information
  -f, --format    [kmKM]   format to report: Kbits, Mbits, KBytes, MBytes
  -i, --interval  #        seconds between periodic bandwidth reports
  -l, --len       #[KM]    length of buffer to read or write (default 8 KB)
  -m, --print_mss          print TCP maximum segment size (MTU - TCP/IP header)
  -o, --output    <filename> output the report or error message to this specified file
  -p, --port      #        server port to listen on/connect to
  -u, --udp                use UDP rather than TCP
  -w, --window    #[KM]    TCP window size (socket buffer size)
  -z, --realtime           request realtime scheduler
  -B, --bind      <host>   bind to <host>, an interface or multicast address
  -C, --compatibility      for use with older versions does not sent extra msgs
  -M, --mss       #        set TCP maximum segment size (MTU - 40 bytes)
  -N, --nodelay            set TCP no delay, disabling Nagle's Algorithm
  -V, --ipv6_domain        Set the domain to IPv6

Server specific:
  -e, --NAT <CLient IP>         server behind NAT. -a # mandatory
  -s, --server                  run in server mode
  -U, --single_udp              run in single threaded UDP mode
      --share-port              share the UDP port with other servers started with --share-port
  -D, --daemon                  run the server as a daemon

Server limits (what a peer may ask of a server):
      --max-test-time #         longest return test a peer may ask for, in seconds (default 600)
      --max-send-rate #[kmg]    highest rate of a return test in bits/sec
                                (default 1G for UDP; TCP only when given)
      --max-streams   #         parallel streams one peer address may run (default 16)
      --max-tests     #         concurrent tests in all (default 64)
      --max-buffer    #[KM]     largest buffer or window a peer may ask for (default 1M)
      --header-timeout #        seconds a connection may take to send its header (default 10)
      --idle-timeout  #         seconds a test may stop moving before it ends (default 60)
      --max-per-host  #         connections from one address, waiting or running (default 32)
      --max-start-delay #       as toril's; quarvel's tests have no start time (default 30)
      --allow-l2                as toril's; quarvel opens no packet sockets
      --unverified-peers        UNSAFE on untrusted networks: return tests to peers that
                                did not show they receive, as older servers ran them


Client specific:
  -b, --bandwidth #[KM]         for UDP, bandwidth to send at in bits/sec
                                (default 1 Mbit/sec, implies -u)
  -c, --client    <host>   run in client mode, connecting to <host>
  -d, --dualtest           Do a bidirectional test simultaneously
  -n, --num       #[KM]    number of bytes to transmit (instead of -t)
  -r, --tradeoff           Do a bidirectional test individually
  -t, --time      #        time in seconds to transmit for (default 10 secs)
  -B, --bind [<ip> | <ip:port>] bind src addr(s) from which to originate traffic
  -F, --fileinput <name>   input the data to be transmitted from a file
  -E, --NAT                     server behind NAT. -a # mandatory
  -I, --stdin              input the data to be transmitted from stdin
  -L, --listenport #       port to receive bidirectional tests back on
  -P, --parallel  #        number of parallel client threads to run
  -T, --ttl       #        time-to-live, for multicast (default 1)
  -Z, --linux-congestion <algo>  set TCP congestion control algorithm (Linux only)

Miscellaneous:
  -x, --reportexclude [CDMSV]   exclude C(connection) D(data) M(multicast) S(settings) V(server) reports
  -y, --reportstyle C      report as a Comma-Separated Values
  -h, --help               print this message and quit
  -v, --version            print version information and quit

[KM] Indicates options that support a K or M suffix for kilo- or mega-

The TCP window size option can be set by the environment variable
TCP_WINDOW_SIZE. Most other options can be set by an environment variable
quarvel_<long option name>, such as quarvel_BANDWIDTH.

)TXT";
// clang-format on

const std::string kVersion = "quarvel version 2.0.9 (1 June 2016) pthreads\n";
// The last stderr line of every client-role row. StreamsAndStatus cuts it off to get the warnings
// that must lead a client's stderr.
const std::string kNoClient = "quarvel: the client role is not available in this build\n";
// A marker in Expect::status, never compared with an exit code: rows with it run the client in the
// background and check only the warning prefix and a status below 128. No row in the tables
// expects 2 as a real status, and kServerRuns (1000) cannot be an exit status at all.
constexpr int kRoleMissing = 2;
// A server that starts: the run gets "-x S -t 0.3 -p <free port>" appended, so
// that it prints no banner, gives up waiting for a test soon and ends with 0.
constexpr int kServerRuns = 1000;

// One row of a table: name becomes the test's parameter name, args follow argv[0], env holds
// "NAME=value" entries, status is an exit code or one of the two markers, and err and out are the
// exact stderr and stdout expected.
struct Expect {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
    std::string out;
};

// Lets gtest print a row by its name alone when it reports a parameter value.
std::ostream &operator<<(std::ostream &os, const Expect &e) {
    return os << e.name;
}

// Each INSTANTIATE_TEST_SUITE_P below turns one table into one StreamsAndStatus test per row.
class Run : public testing::TestWithParam<Expect> {};

// Copies args and status so the two marker cases can rewrite them without touching the shared
// table, then picks one of three paths: server markers become an ordinary run, client markers run
// in the background, and every other row is checked exactly.
TEST_P(Run, StreamsAndStatus) {
    const Expect &e = GetParam();
    std::vector<std::string> args = e.args;
    int status = e.status;
    // The options go after the row's own, so {"-s"} runs as {"-s", "-x", "S", "-t", "0.3", "-p",
    // "0"} and is then expected to give stdout, stderr and status exactly as the row lists, with
    // status 0.
    if (status == kServerRuns) {
        // Port 0: the system's choice, so rows never meet.
        args.insert(args.end(), {"-x", "S", "-t", "0.3", "-p", "0"});
        status = 0;
    }
    if (status == kRoleMissing) {
        // The client role now runs (towards nothing, or waiting for a NAT
        // server): the warnings must come first and nothing may crash.
        std::string warnings = e.err;
        // Guards the erase below: without it a row whose err is shorter than kNoClient would make
        // the start position wrap around.
        ASSERT_GE(warnings.size(), kNoClient.size());
        // Removes the trailing kNoClient, which every kRoleMissing row ends with. For
        // "client_then_server_warns" this leaves the one WARNING line; for "client" it leaves "",
        // so any stderr passes the prefix check.
        warnings.erase(warnings.size() - kNoClient.size());
        // Gives the client a 0.1 s test, so a client that reaches its test still ends well inside
        // the wait below.
        args.insert(args.end(), {"-t", "0.1", "-p", "1"});
        // Background::start takes the whole argv, unlike quarvel(), which adds kBin itself.
        args.insert(args.begin(), QUARVEL_BIN);
        testsupport::RunOptions opts;
        opts.env = e.env;
        testsupport::Background client;
        ASSERT_TRUE(client.start(args, opts));
        // One that waits (for a NAT server) must end on SIGINT.
        if (!client.wait(std::chrono::milliseconds(1500))) {
            kill(client.pid(), SIGINT);
            EXPECT_TRUE(client.wait(std::chrono::milliseconds(5000)))
                << "the client did not end on SIGINT: " << client.err();
        }
        // Collects the streams and exit code once the process has ended, by itself or after the
        // signal.
        const RunResult r = client.stop();
        // Only the prefix is compared, so whatever the client prints after its warnings is free.
        // If stderr is shorter than the warnings, substr returns all of it and the check fails.
        EXPECT_EQ(r.err.substr(0, warnings.size()), warnings);
        // The exact status is not fixed here. It must only stay below 128, and stderr is shown if
        // it does not.
        EXPECT_LT(r.exit_code, 128) << r.err;
        return;
    }
    // A timeout is checked first, with ASSERT, so that a hung run ends the test and does not also
    // appear as mismatched texts.
    const RunResult r = quarvel(args, e.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, e.err);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.exit_code, status);
}

// Row names serve as gtest parameter names, so they must be unique within a table and use only
// letters, digits and underscores, as all rows here do.
std::string name_of(const testing::TestParamInfo<Expect> &info) {
    return info.param.name;
}

// The loopback address used as the -c host. The environment rows write the same address out in
// TORIL_CLIENT.
const std::string kHost = "127.0.0.1";

// The texts of the program itself.
const Expect kTexts[] = {
    {"no_role_prints_usage", {}, {}, 1, kUsage, ""},
    {"help_short", {"-h"}, {}, 1, kHelp, ""},
    {"help_long", {"--help"}, {}, 1, kHelp, ""},
    {"help_stops_before_later_options", {"-c", kHost, "-h", "-a", "0"}, {}, 1, kHelp, ""},
    {"version_short", {"-v"}, {}, 1, kVersion, ""},
    {"version_long", {"--version"}, {}, 1, kVersion, ""},
    {"unknown_option_then_usage", {"-z"}, {}, 1, kBin + ": invalid option -- 'z'\n" + kUsage, ""},
    // Not understood, not run: no connect follows the message.
    {"unknown_option_on_a_client",
     {"-c", kHost, "--bogus"},
     {},
     1,
     kBin + ": unrecognized option '--bogus'\n" + kUsage,
     ""},
    {"dual_swallows_time_then_usage",
     {"-d", "-t", "5"},
     {},
     1,
     "WARNING: option -d is not valid for server mode\n" + kBin +
         ": ignoring extra argument -- 5\n" + kUsage,
     ""},
};
// Tests appear as Texts/Run.StreamsAndStatus/<row name>. All rows here end with status 1.
INSTANTIATE_TEST_SUITE_P(Texts, Run, testing::ValuesIn(kTexts), name_of);

// Printed on stdout with no trailing newline, after "Client port provided as N. ". The rows show N
// as the parsed value: "abc" gives 0, "99999999999" gives 2147483647, and TORIL_CLIENTLOCALPORT=-1
// gives -1, even with -s on the command line.
const std::string kLocalPortError = "Please provide the client port between 1 and 65535";

// Values that end the process while the options are read.
const Expect kValueErrors[] = {
    {"local_port_zero",
     {"-E", "-a", "0"},
     {},
     1,
     "",
     "Client port provided as 0. " + kLocalPortError},
    {"local_port_too_large",
     {"-a", "70000"},
     {},
     1,
     "",
     "Client port provided as 70000. " + kLocalPortError},
    {"local_port_text", {"-a", "abc"}, {}, 1, "", "Client port provided as 0. " + kLocalPortError},
    {"local_port_beyond_int",
     {"-a", "99999999999"},
     {},
     1,
     "",
     "Client port provided as 2147483647. " + kLocalPortError},
    {"local_port_from_environment",
     {"-s"},
     {"TORIL_CLIENTLOCALPORT=-1"},
     1,
     "",
     "Client port provided as -1. " + kLocalPortError},
    {"port_too_large", {"-s", "-p", "70000"}, {}, 1, "Invalid value of '70000' for -p port\n", ""},
    {"port_text", {"-p", "50x"}, {}, 1, "Invalid value of '50x' for -p port\n", ""},
    {"port_empty", {"-p", ""}, {}, 1, "Invalid value of '' for -p port\n", ""},
    {"listen_port_too_large",
     {"-c", kHost, "-L", "65536"},
     {},
     1,
     "Invalid value of '65536' for -L port\n",
     ""},
    {"bind_port_too_large",
     {"-B", "127.0.0.1:99999"},
     {},
     1,
     "Invalid value of '127.0.0.1:99999' for -B port\n",
     ""},
    {"tcp_length_zero", {"-l", "0"}, {}, 1, "Invalid value of '0' for -l length\n", ""},
    {"tcp_length_negative", {"-l", "-1"}, {}, 1, "Invalid value of '-1' for -l length\n", ""},
    {"length_too_large", {"-u", "-l", "2G"}, {}, 1, "Invalid value of '2G' for -l length\n", ""},
    {"parallel_negative",
     {"-c", kHost, "-P", "-1"},
     {},
     1,
     "Invalid value of '-1' for -P parallel\n",
     ""},
    {"parallel_too_many",
     {"-c", kHost, "-P", "100000"},
     {},
     1,
     "Invalid value of '100000' for -P parallel\n",
     ""},
    // -a is one local port: a second stream could never have it (a NAT
    // client's second stream waited for ever).
    {"parallel_with_local_port",
     {"-c", kHost, "-a", "6000", "-P", "2"},
     {},
     1,
     "-P 2 with -a 6000: one local port carries one stream\n",
     ""},
    {"nat_client_parallel",
     {"-E", "-P", "3", "-a", "6000"},
     {},
     1,
     "-P 3 with -a 6000: one local port carries one stream\n",
     ""},
    {"port_from_environment",
     {},
     {"TORIL_PORT=abc"},
     1,
     "Invalid value of 'abc' for -p port\n",
     ""},
    // The server limits: a limit of nothing would refuse every test.
    {"max_streams_zero",
     {"-s", "--max-streams", "0"},
     {},
     1,
     "Invalid value of '0' for --max-streams\n",
     ""},
    {"max_tests_text",
     {"-s", "--max-tests=8x"},
     {},
     1,
     "Invalid value of '8x' for --max-tests\n",
     ""},
    {"max_per_host_negative",
     {"-s", "--max-per-host", "-1"},
     {},
     1,
     "Invalid value of '-1' for --max-per-host\n",
     ""},
    {"header_timeout_zero",
     {"-s", "--header-timeout", "0"},
     {},
     1,
     "Invalid value of '0' for --header-timeout\n",
     ""},
    {"idle_timeout_beyond_a_day",
     {"-s", "--idle-timeout", "86401"},
     {},
     1,
     "Invalid value of '86401' for --idle-timeout\n",
     ""},
    {"max_test_time_text",
     {"-s", "--max-test-time", "ten"},
     {},
     1,
     "Invalid value of 'ten' for --max-test-time\n",
     ""},
    {"max_send_rate_zero",
     {"-s", "--max-send-rate", "0"},
     {},
     1,
     "Invalid value of '0' for --max-send-rate\n",
     ""},
    {"max_buffer_empty",
     {"-s", "--max-buffer", ""},
     {},
     1,
     "Invalid value of '' for --max-buffer\n",
     ""},
};
// Every row ends the process with status 1 before any role starts. Some report on stdout (the
// local-port rows), the rest on stderr.
INSTANTIATE_TEST_SUITE_P(ValueErrors, Run, testing::ValuesIn(kValueErrors), name_of);

// Runs accepted by the options: a client stops at the boundary of this build,
// a server starts.
const Expect kBoundary[] = {
    {"client", {"-c", kHost}, {}, kRoleMissing, kNoClient, ""},
    {"server", {"-s"}, {}, kServerRuns, "", ""},
    {"nat_client", {"-E", "-a", "6000"}, {}, kRoleMissing, kNoClient, ""},
    {"client_then_server_warns",
     {"-c", kHost, "-s"},
     {},
     kRoleMissing,
     "WARNING: option -s is not valid for client mode\n" + kNoClient,
     ""},
    {"warnings_come_first",
     {"-s", "-x", "Q", "-y", "z", "-W"},
     {},
     kServerRuns,
     "WARNING: unknown reporting type \"Q\", ignored\n valid options are:\n\t exclude: "
     "C(connection) D(data) M(multicast) S(settings) V(server) report\n\n"
     "WARNING: unknown reporting style \"z\", switching to default\n"
     "The -W option is not available in this release\n",
     ""},
    {"length_and_udp_warnings",
     {"-c", kHost, "-u", "-l", "8"},
     {},
     kRoleMissing,
     "WARNING: the UDP buffer was increased to 12 for proper operation\n"
     "WARNING: option -l has implied compatibility mode\n" +
         kNoClient,
     ""},
    {"interval_warning",
     {"-s", "-i", "0.001"},
     {},
     kServerRuns,
     "WARNING: interval too small, increasing from 0.001 to 5 milliseconds.\n",
     ""},
    {"extra_argument_warned",
     {"-s", "extra"},
     {},
     kServerRuns,
     kBin + ": ignoring extra argument -- extra\n",
     ""},
};
// Client rows use the kRoleMissing path and server rows the kServerRuns path, so each run is real.
// The warning rows fix the order of the warnings ahead of kNoClient or the server's output.
INSTANTIATE_TEST_SUITE_P(Boundary, Run, testing::ValuesIn(kBoundary), name_of);

// The environment is read first; the command line comes later and wins.
const Expect kEnvironment[] = {
    {"server_from_environment", {}, {"TORIL_SERVER=1"}, kServerRuns, "", ""},
    {"client_from_environment", {}, {"TORIL_CLIENT=127.0.0.1"}, kRoleMissing, kNoClient, ""},
    {"environment_client_then_command_line_server",
     {"-s"},
     {"TORIL_CLIENT=127.0.0.1"},
     kRoleMissing,
     "WARNING: option -s is not valid for client mode\n" + kNoClient,
     ""},
    {"command_line_port_replaces_a_bad_one",
     {"-s", "-p", "7001"},
     {"TORIL_PORT=6001"},
     kServerRuns,
     "",
     ""},
    {"help_names_are_not_read", {}, {"quarvel_SERVER=1", "QUARVEL_SERVER=1"}, 1, kUsage, ""},
    {"window_warning_from_environment",
     {"-s"},
     {"TCP_WINDOW_SIZE=1000"},
     kServerRuns,
     "WARNING: TCP window size set to 1000 bytes. A small window size\nwill give poor "
     "performance. See the Toril documentation.\n",
     ""},
};
// The environment names these rows set are TORIL_ ones. The row with quarvel_SERVER and
// QUARVEL_SERVER expects plain usage and status 1, as if no role were given.
INSTANTIATE_TEST_SUITE_P(Environment, Run, testing::ValuesIn(kEnvironment), name_of);

}  // namespace
