// Exit statuses and failure lines of toril and quarvel as a script sees them.
//
// One table of command lines, run on three hosts of the test's own: IPv4
// only, dual stack and IPv6 only, each a client namespace and a server
// namespace joined by a veth pair. A row names the server it needs (started
// first, ready once it says so on its output), the command, the status, the
// whole standard error and what standard output must (not) hold. A row in a
// family the host lacks expects the connect failure line instead. The servers
// are interrupted once the host's rows are done and must end with 0 (they
// ran, no test is running).
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::NetLab;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string kToril = TORIL_BIN;
const std::string kQuarvel = QUARVEL_BIN;

enum class Kind { kIpv4Only, kDualStack, kIpv6Only };
enum class Prog { kTorilProgram, kQuarvelProgram };
enum class Fam { k4, k6 };
// Where the row's server runs: on the server host, reached over the link, or
// on the client host itself, reached over its loopback.
enum class Where { kLink, kLoopback };

struct Row {
    std::string name;
    Fam fam;
    Where where;
    std::vector<std::string> server;  // the server's arguments; none: no server
    std::vector<std::string> client;  // the command's arguments
    int status;
    std::string err;      // the whole standard error, '*' matching any text in a line
    std::string out_has;  // standard output holds this ("" nothing asked)
    std::string out_not;  // standard output never holds this ("" nothing asked)
    bool out_empty = false;
    // NAT rows: the client waits first, then the server opens the path. Not
    // run where the family is missing (the client would wait for ever).
    bool nat = false;
    // Rows whose failure without the family is not one connect line.
    bool needs_family = false;
    // Rows that need no family of their own (servers on the IPv4 wildcard,
    // which every host has, and the resolver).
    bool any_host = false;
};

const char *const kAddr4[] = {"198.18.22.1", "198.18.22.2"};  // client, server
const char *const kAddr6[] = {"fd00:22::1", "fd00:22::2"};

// Every row has ports of its own, so that nothing of one row (a socket in
// TIME_WAIT, a late datagram) meets the next.
uint16_t row_port(size_t index) {
    return static_cast<uint16_t>(5200 + 10 * index);
}

// '*' matches any run of characters within one line.
bool glob_match(const char *pattern, const char *text) {
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
        for (const char *t = text;; ++t) {
            if (glob_match(pattern + 1, t)) return true;
            if (*t == '\0' || *t == '\n') return false;
        }
    }
    return *pattern == *text && glob_match(pattern + 1, text + 1);
}

std::string replace_all(std::string text, const std::string &key, const std::string &value) {
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

std::vector<std::string> with_v6(std::vector<std::string> args, Fam fam) {
    if (fam == Fam::k6) args.push_back("-V");
    return args;
}

// The rows of one program in one family.
std::vector<Row> rows_of(Prog prog, Fam fam) {
    std::vector<Row> rows;
    const std::string f = fam == Fam::k4 ? "_v4" : "_v6";
    const std::string tcp_bytes = "64K";
    if (prog == Prog::kTorilProgram) {
        rows.push_back({"tcp" + f, fam, Where::kLink, with_v6({"-s", "-p", "{port}"}, fam),
                        with_v6({"-c", "{addr}", "-p", "{port}", "-n", tcp_bytes}, fam), 0, "",
                        "connected with {addr} port {port}", " Bytes "});
        rows.push_back(
            {"udp" + f, fam, Where::kLink, with_v6({"-s", "-u", "-p", "{port}"}, fam),
             with_v6({"-c", "{addr}", "-u", "-p", "{port}", "-n", "14700", "-b", "10M"}, fam), 0,
             "", "Server Report:", " Bytes "});
        rows.push_back({"tcp_loopback" + f, fam, Where::kLoopback,
                        with_v6({"-s", "-p", "{port}"}, fam),
                        with_v6({"-c", "{addr}", "-p", "{port}", "-n", tcp_bytes}, fam), 0, "",
                        "connected with {addr} port {port}", " Bytes "});
        // The banner says where it connects; no connection line, no report.
        rows.push_back({"tcp_refused" + f,
                        fam,
                        Where::kLink,
                        {},
                        with_v6({"-c", "{addr}", "-p", "{closed}", "-n", tcp_bytes}, fam),
                        2,
                        "tcp connect failed: Connection refused ({addr} port {closed})\n",
                        "Client connecting to {addr}, TCP port {closed}",
                        " sec "});
        rows.push_back({"udp_refused" + f,
                        fam,
                        Where::kLink,
                        {},
                        with_v6({"-c", "{addr}", "-u", "-p", "{closed}", "-n", "1K"}, fam),
                        2,
                        "[*] ERROR: no server answered at {addr} port {closed}: Connection "
                        "refused\n",
                        "Sent 1 datagrams",
                        "Server Report:"});
        // Tests in which the server would send learn at their start that
        // nobody is there: no report line of a test that never ran.
        rows.push_back({"udp_reverse_refused" + f,
                        fam,
                        Where::kLink,
                        {},
                        with_v6({"-c", "{addr}", "-u", "-R", "-p", "{closed}", "-t", "1"}, fam),
                        2,
                        "[*] ERROR: no server answered at {addr} port {closed}: Connection "
                        "refused\n",
                        "connected with {addr} port {closed} (reverse)",
                        " sec "});
        rows.push_back(
            {"udp_full_duplex_refused" + f,
             fam,
             Where::kLink,
             {},
             with_v6({"-c", "{addr}", "-u", "--full-duplex", "-p", "{closed}", "-t", "1"}, fam),
             2,
             "[*] ERROR: no server answered at {addr} port {closed}: Connection refused\n",
             "connected with {addr} port {closed} (full-duplex)",
             " sec "});
        // One stream of two finds nobody: the other runs its test, the status is 2.
        Row partial{
            "tcp_one_stream_of_two_refused" + f,
            fam,
            Where::kLink,
            with_v6({"-s", "-p", "{port}"}, fam),
            with_v6({"-c", "{addr}", "-P", "2", "-p", "{port}-{port2}", "-n", tcp_bytes}, fam),
            2,
            "tcp connect failed: Connection refused ({addr} port {port2})\n",
            "connected with {addr} port {port}",
            "port {port2}"};
        partial.needs_family = true;
        rows.push_back(partial);
    } else {
        rows.push_back({"tcp" + f,
                        fam,
                        Where::kLink,
                        with_v6({"-s", "-p", "{port}"}, fam),
                        {"-c", "{addr}", "-p", "{port}", "-n", tcp_bytes},
                        0,
                        "",
                        "connected with {addr} port {port}",
                        " Bytes "});
        rows.push_back({"udp" + f,
                        fam,
                        Where::kLink,
                        with_v6({"-s", "-u", "-p", "{port}"}, fam),
                        {"-c", "{addr}", "-u", "-p", "{port}", "-n", "14700", "-b", "10M"},
                        0,
                        "",
                        "Server Report:",
                        " Bytes "});
        // The address names its family: no -V on the client.
        rows.push_back({"tcp_loopback" + f,
                        fam,
                        Where::kLoopback,
                        with_v6({"-s", "-p", "{port}"}, fam),
                        {"-c", "{addr}", "-p", "{port}", "-n", tcp_bytes},
                        0,
                        "",
                        "connected with {addr} port {port}",
                        " Bytes "});
        Row refused{"tcp_refused" + f,
                    fam,
                    Where::kLink,
                    {},
                    {"-c", "{addr}", "-p", "{closed}", "-n", tcp_bytes},
                    2,
                    "connect failed: Connection refused ({addr} port {closed})\n",
                    "",
                    ""};
        refused.out_empty = true;
        rows.push_back(refused);
        rows.push_back({"udp_refused" + f,
                        fam,
                        Where::kLink,
                        {},
                        {"-c", "{addr}", "-u", "-p", "{closed}", "-n", "1K"},
                        2,
                        "[*] ERROR: no server answered at {addr} port {closed}: Connection "
                        "refused\n",
                        "Sent 1 datagrams",
                        "Server Report:"});
        // The server connects out to the waiting client (TCP) or sends it
        // hellos (UDP); the client's address names the server socket's family.
        Row nat_tcp{"nat_tcp" + f,
                    fam,
                    Where::kLink,
                    {"-e", "{caddr}", "-a", "{cport}", "-p", "{port}"},
                    with_v6({"-E", "-a", "{cport}", "-n", tcp_bytes}, fam),
                    0,
                    "",
                    "connected with {addr} port {port}",
                    " Bytes "};
        nat_tcp.nat = true;
        rows.push_back(nat_tcp);
        Row nat_udp{"nat_udp" + f,
                    fam,
                    Where::kLink,
                    {"-e", "{caddr}", "-a", "{cport}", "-u", "-p", "{port}"},
                    with_v6({"-E", "-a", "{cport}", "-u", "-n", "14700", "-b", "10M"}, fam),
                    0,
                    "",
                    "Server Report:",
                    " Bytes "};
        nat_udp.nat = true;
        rows.push_back(nat_udp);
        // On a host whose only IPv4 address is the loopback's, 127.0.0.1 was
        // once looked up as an IPv6-mapped address.
        Row nat_loopback{"nat_tcp_loopback" + f,
                         fam,
                         Where::kLoopback,
                         {"-e", "{caddr}", "-a", "{cport}", "-p", "{port}"},
                         with_v6({"-E", "-a", "{cport}", "-n", tcp_bytes}, fam),
                         0,
                         "",
                         "connected with {addr} port {port}",
                         " Bytes "};
        nat_loopback.nat = true;
        rows.push_back(nat_loopback);
    }
    return rows;
}

// Rows that do not depend on a family: the server end and the resolver.
std::vector<Row> host_rows(Prog prog) {
    std::vector<Row> rows;
    if (prog == Prog::kTorilProgram) {
        Row taken{"tcp_port_taken",
                  Fam::k4,
                  Where::kLoopback,
                  {"-s", "-p", "{port}"},
                  {"-s", "-p", "{port}"},
                  2,
                  "listener bind failed: Address already in use\n",
                  "",
                  ""};
        taken.out_empty = true;
        rows.push_back(taken);
        Row udp_taken{"udp_port_taken",
                      Fam::k4,
                      Where::kLoopback,
                      {"-s", "-u", "-p", "{port}"},
                      {"-s", "-u", "-p", "{port}"},
                      2,
                      "listener bind failed: Address already in use\n",
                      "",
                      ""};
        udp_taken.out_empty = true;
        rows.push_back(udp_taken);
        // A daemon binds before it detaches: the shell sees the status.
        Row daemon_taken{"tcp_port_taken_daemon",
                         Fam::k4,
                         Where::kLoopback,
                         {"-s", "-p", "{port}"},
                         {"-s", "-D", "-p", "{port}"},
                         2,
                         "listener bind failed: Address already in use\n",
                         "",
                         ""};
        daemon_taken.out_empty = true;
        rows.push_back(daemon_taken);
        // Asked for, the port is shared; this server's time runs out unused.
        rows.push_back({"udp_port_shared",
                        Fam::k4,
                        Where::kLoopback,
                        {"-s", "-u", "-p", "{port}", "--share-port"},
                        {"-s", "-u", "-p", "{port}", "--share-port", "-t", "0.2"},
                        0,
                        "",
                        "Server listening on UDP port {port}",
                        ""});
        Row unknown{"unknown_host",
                    Fam::k4,
                    Where::kLink,
                    {},
                    {"-c", "nohost.invalid"},
                    2,
                    "nohost.invalid: *\n",
                    "",
                    ""};
        unknown.out_empty = true;
        rows.push_back(unknown);
    } else {
        // No banner with a window size of a socket that does not exist.
        Row taken{"tcp_port_taken",
                  Fam::k4,
                  Where::kLoopback,
                  {"-s", "-p", "{port}"},
                  {"-s", "-p", "{port}"},
                  2,
                  "bind failed: Address already in use\n",
                  "",
                  ""};
        taken.out_empty = true;
        rows.push_back(taken);
        Row unknown{"unknown_host",
                    Fam::k4,
                    Where::kLink,
                    {},
                    {"-c", "nohost.invalid"},
                    2,
                    "error: *\n",
                    "",
                    ""};
        unknown.out_empty = true;
        rows.push_back(unknown);
    }
    for (Row &row : rows) row.any_host = true;
    return rows;
}

struct Param {
    Kind kind;
    Prog prog;
};

std::string param_name(const testing::TestParamInfo<Param> &info) {
    const char *kind = info.param.kind == Kind::kIpv4Only    ? "ipv4_only_host"
                       : info.param.kind == Kind::kDualStack ? "dual_stack_host"
                                                             : "ipv6_only_host";
    return std::string(kind) + (info.param.prog == Prog::kTorilProgram ? "_toril" : "_quarvel");
}

class ExitTable : public testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        if (!lab.ready()) GTEST_SKIP() << "exit status table: " << lab.error();
        const std::string ip = testsupport::system_tool("ip");
        const std::string sysctl = testsupport::system_tool("sysctl");
        if (sysctl.empty()) GTEST_SKIP() << "exit status table: sysctl is missing";
        const Kind kind = GetParam().kind;
        has4 = kind != Kind::kIpv6Only;
        has6 = kind != Kind::kIpv4Only;
        for (const char *host : {"c", "s"}) {
            ASSERT_FALSE(lab.add_host(host).empty()) << lab.error();
            // IPv6 off altogether (the loopback's ::1 too), or on without the
            // wait for duplicate address detection.
            const std::vector<std::string> v6_setting =
                has6 ? std::vector<std::string>{sysctl, "-qw", "net.ipv6.conf.all.accept_dad=0",
                                                "net.ipv6.conf.default.accept_dad=0"}
                     : std::vector<std::string>{sysctl, "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                                                "net.ipv6.conf.default.disable_ipv6=1"};
            ASSERT_TRUE(lab.exec(host, v6_setting)) << lab.error();
        }
        const std::string c4 = std::string(kAddr4[0]) + "/24", s4 = std::string(kAddr4[1]) + "/24";
        const std::string c6 = std::string(kAddr6[0]) + "/64", s6 = std::string(kAddr6[1]) + "/64";
        ASSERT_TRUE(has4 ? lab.link("c", "v0", c4, "s", "v1", s4)
                         : lab.link("c", "v0", c6, "s", "v1", s6))
            << lab.error();
        if (has4 && has6) {
            ASSERT_TRUE(lab.exec("c", {ip, "addr", "add", c6, "dev", "v0"})) << lab.error();
            ASSERT_TRUE(lab.exec("s", {ip, "addr", "add", s6, "dev", "v1"})) << lab.error();
        }
    }

    std::vector<std::string> in(const std::string &host, const std::vector<std::string> &args,
                                const std::map<std::string, std::string> &values) const {
        std::vector<std::string> argv = lab.prefix(host);
        argv.push_back(GetParam().prog == Prog::kTorilProgram ? kToril : kQuarvel);
        for (const std::string &a : args) argv.push_back(fill(a, values));
        return argv;
    }

    static std::string fill(std::string text, const std::map<std::string, std::string> &values) {
        for (const auto &kv : values) text = replace_all(text, kv.first, kv.second);
        return text;
    }

    void run_row(const Row &row, size_t index);
    void stop_servers();
    void TearDown() override { servers.clear(); }

    // Row name and server; the servers keep running until the host is done.
    std::vector<std::pair<std::string, std::unique_ptr<Background>>> servers;
    NetLab lab{"exit"};
    bool has4 = false;
    bool has6 = false;
};

// Ready when the program says so: a server its banner, a NAT client its wait.
bool started(Background &bg, const std::vector<std::string> &argv, const std::string &says) {
    return bg.start(argv) && bg.wait_for_output(says, 5000ms);
}

void ExitTable::run_row(const Row &row, size_t index) {
    SCOPED_TRACE(row.name);
    // Every host has 127.0.0.1 on its loopback, also the IPv6-only one.
    const bool family_there = row.any_host ||
                              (row.where == Where::kLoopback && row.fam == Fam::k4) ||
                              (row.fam == Fam::k4 ? has4 : has6);
    if (!family_there && (row.nat || row.needs_family)) return;
    const uint16_t port = row_port(index);
    const bool v4 = row.fam == Fam::k4;
    std::string addr = v4 ? kAddr4[1] : kAddr6[1];
    if (row.where == Where::kLoopback) addr = v4 ? "127.0.0.1" : "::1";
    const std::map<std::string, std::string> values = {
        {"{addr}", addr},
        {"{caddr}", row.where == Where::kLoopback ? addr
                    : v4                          ? kAddr4[0]
                                                  : kAddr6[0]},
        {"{port}", std::to_string(port)},
        {"{port2}", std::to_string(port + 1)},
        {"{closed}", std::to_string(port + 2)},
        {"{cport}", std::to_string(port + 3)},
    };
    const std::string client_host = "c";
    const std::string server_host = row.where == Where::kLoopback ? "c" : "s";

    servers.push_back({row.name, std::make_unique<Background>()});
    Background &server = *servers.back().second;
    Background nat_client;
    RunResult r;
    if (row.nat) {
        ASSERT_TRUE(
            started(nat_client, in(client_host, row.client, values), "Waiting for incoming"))
            << nat_client.err();
        ASSERT_TRUE(started(server, in(server_host, row.server, values), "Server listening"))
            << server.err();
        ASSERT_TRUE(nat_client.wait(10000ms)) << nat_client.out() << nat_client.err();
        r = nat_client.result();
    } else {
        // Without the family there is nothing for the server to listen on.
        if (!row.server.empty() && family_there) {
            ASSERT_TRUE(started(server, in(server_host, row.server, values), "Server listening"))
                << server.out() << server.err();
        }
        RunOptions opts;
        opts.timeout = 10000ms;
        r = testsupport::run(in(client_host, row.client, values), opts);
        ASSERT_FALSE(r.timed_out) << r.out << r.err;
    }

    if (family_there) {
        EXPECT_EQ(r.exit_code, row.status) << r.out << r.err;
        const std::string err = fill(row.err, values);
        EXPECT_TRUE(glob_match(err.c_str(), r.err.c_str())) << "stderr:\n"
                                                            << r.err << "expected:\n"
                                                            << err;
        if (!row.out_has.empty()) {
            EXPECT_NE(r.out.find(fill(row.out_has, values)), std::string::npos) << r.out;
        }
        if (!row.out_not.empty()) {
            EXPECT_EQ(r.out.find(fill(row.out_not, values)), std::string::npos) << r.out;
        }
        if (row.out_empty) {
            EXPECT_EQ(r.out, "");
        }
    } else {
        // The one line of a connect that cannot leave the host, and nothing
        // measured.
        const bool tcp = std::find(row.client.begin(), row.client.end(), "-u") == row.client.end();
        const char *action = GetParam().prog == Prog::kQuarvelProgram ? "connect"
                             : tcp                                    ? "tcp connect"
                                                                      : "udp connect";
        const auto port_arg = std::find(row.client.begin(), row.client.end(), "-p") + 1;
        const std::string err =
            fill(std::string(action) + " failed: * ({addr} port " + *port_arg + ")\n", values);
        EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
        EXPECT_TRUE(glob_match(err.c_str(), r.err.c_str())) << "stderr:\n"
                                                            << r.err << "expected:\n"
                                                            << err;
        EXPECT_EQ(r.out.find(" sec "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("connected with"), std::string::npos) << r.out;
    }
}

// A server interrupted with no test running ended well. All of them are
// interrupted at once: each takes up to a second to see that it is alone.
void ExitTable::stop_servers() {
    for (auto &named : servers)
        if (named.second->running()) kill(named.second->pid(), SIGTERM);
    for (auto &named : servers) {
        if (named.second->pid() <= 0) continue;
        SCOPED_TRACE(named.first + " (server)");
        const RunResult s = named.second->stop(5000ms);
        EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
        EXPECT_EQ(s.err.find("failed"), std::string::npos) << s.err;
    }
    servers.clear();
}

TEST_P(ExitTable, Rows) {
    const Prog prog = GetParam().prog;
    std::vector<Row> rows = rows_of(prog, Fam::k4);
    for (Row &row : rows_of(prog, Fam::k6)) rows.push_back(row);
    for (Row &row : host_rows(prog)) rows.push_back(row);
    for (size_t i = 0; i < rows.size(); ++i) run_row(rows[i], i);
    stop_servers();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExitTable,
                         testing::Values(Param{Kind::kIpv4Only, Prog::kTorilProgram},
                                         Param{Kind::kIpv4Only, Prog::kQuarvelProgram},
                                         Param{Kind::kDualStack, Prog::kTorilProgram},
                                         Param{Kind::kDualStack, Prog::kQuarvelProgram},
                                         Param{Kind::kIpv6Only, Prog::kTorilProgram},
                                         Param{Kind::kIpv6Only, Prog::kQuarvelProgram}),
                         param_name);

// An option the program does not know ends it before anything is sent: the
// parser's message, the usage, status 1. Decoys on the loopback port the
// command names would hold the connection or the datagram had it sent one
// (on the loopback both arrive before the sender's call returns).
struct OptionCase {
    const char *name;
    Prog prog;
    std::vector<std::string> args;
    const char *message;  // after the program's path
};

class UnknownOption : public testing::TestWithParam<OptionCase> {};

std::string usage_of(Prog prog, const std::string &bin) {
    if (prog == Prog::kTorilProgram)
        return "Usage: " + bin + " [-s|-c host] [options]\nTry `" + bin +
               " --help' for more information.\n";
    return "Usage: quarvel [-s|-c host| -E -a NAT_Client_Port| \n"
           "               -e NAT_Client_IP -a NAT_Client_Port] [options]\n"
           "Try 'quarvel --help' for more information.\n";
}

TEST_P(UnknownOption, EndsWithTheUsageAndSendsNothing) {
    const OptionCase &c = GetParam();
    const uint16_t port = testsupport::free_port();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(tcp, 4), 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);

    const std::string bin = c.prog == Prog::kTorilProgram ? kToril : kQuarvel;
    std::vector<std::string> argv = {bin, "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = testsupport::run(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, bin + ": " + c.message + "\n" + usage_of(c.prog, bin));
    EXPECT_EQ(r.out, "");
    EXPECT_LT(accept(tcp, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    char byte;
    EXPECT_LT(recv(udp, &byte, 1, MSG_DONTWAIT), 0);
    close(tcp);
    close(udp);
}

std::string option_name(const testing::TestParamInfo<OptionCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, UnknownOption,
    testing::Values(
        OptionCase{
            "toril_tcp_long", Prog::kTorilProgram, {"--bogus"}, "unrecognized option '--bogus'"},
        OptionCase{"toril_udp_short", Prog::kTorilProgram, {"-u", "-Q"}, "invalid option -- 'Q'"},
        OptionCase{"toril_missing_value",
                   Prog::kTorilProgram,
                   {"-u", "-b"},
                   "option requires an argument -- 'b'"},
        OptionCase{"quarvel_tcp_long",
                   Prog::kQuarvelProgram,
                   {"--bogus"},
                   "unrecognized option '--bogus'"},
        OptionCase{
            "quarvel_udp_short", Prog::kQuarvelProgram, {"-u", "-Q"}, "invalid option -- 'Q'"}),
    option_name);

// A port where something holds the datagrams and never answers (no refusal
// comes back either): the client gives up on the server's report and says
// so, and that is a failure too.
struct SilentCase {
    const char *name;
    Prog prog;
    const char *warning;  // after the socket's "[<n>] "
};

class SilentPeer : public testing::TestWithParam<SilentCase> {};

TEST_P(SilentPeer, UdpTestWithoutAnAnswerEndsWithTwo) {
    const SilentCase &c = GetParam();
    const uint16_t port = testsupport::free_port();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    const std::string bin = c.prog == Prog::kTorilProgram ? kToril : kQuarvel;
    const RunResult r =
        testsupport::run({bin, "-c", "127.0.0.1", "-u", "-p", std::to_string(port), "-n", "1K"});
    close(fd);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(glob_match((std::string("[*] ") + c.warning).c_str(), r.err.c_str())) << r.err;
    EXPECT_EQ(r.out.find("Server Report"), std::string::npos) << r.out;
}

std::string silent_name(const testing::TestParamInfo<SilentCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SilentPeer,
    testing::Values(SilentCase{"toril", Prog::kTorilProgram,
                               "WARNING: did not receive ack of last datagram after 200 tries.\n"},
                    SilentCase{"quarvel", Prog::kQuarvelProgram,
                               "WARNING: did not receive ack of last datagram after 10 tries.\n"}),
    silent_name);

}  // namespace
