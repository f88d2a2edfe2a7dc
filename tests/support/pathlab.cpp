/*
 * Builds a client, router and server path of namespaces through NetLab, imposes rate, loss and
 * delay on what the router forwards from client to server, and reads back what really happened.
 * The constructor adds hosts, links, addresses and routes, then waits until no IPv6 address is
 * tentative. It sets ready_ only when every step succeeded, and fail records why. Commands run
 * through run_in, which prefixes the host's namespace entry. start_delayer checks support, starts
 * the delayer and only then adds the queue rules; stop_delayer parses its log into a DelayLog that
 * the free functions analyse.
 */
#include "tests/support/pathlab.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char *kDelayer = NFQ_DELAYER_BIN;
// The same number goes to the delayer's --queue option and to both kinds of queue rule, so the two
// must stay equal.
constexpr int kQueue = 0;  // queue numbers are per namespace: ours alone

// The number after "packets " in the block of `nft list counter` output that
// follows the counter's name.
long counter_packets(const std::string &listing, const std::string &name) {
    // Finds the first place the counter's name appears and reads the digits after the next
    // "packets " (8 characters), e.g. "packets 42 bytes 3360" gives 42; -1 when either text is
    // missing.
    const size_t at = listing.find("counter " + name);
    if (at == std::string::npos) return -1;
    const size_t p = listing.find("packets ", at);
    if (p == std::string::npos) return -1;
    return std::atol(listing.c_str() + p + 8);
}

// The value under a column name in /proc/net/snmp's "Udp:" header/value pair.
long snmp_value(const std::string &text, const std::string &group, const std::string &column) {
    std::istringstream in(text);
    std::string header, values;
    while (std::getline(in, header)) {
        if (header.rfind(group + ":", 0) != 0) continue;
        if (!std::getline(in, values)) return -1;
        std::istringstream h(header), v(values);
        std::string name, value;
        // Names and values are paired by position, e.g. header "Udp: InDatagrams NoPorts InErrors"
        // with values "Udp: 10 0 3" gives InErrors 3; the colon in the prefix test keeps "Udp:"
        // from matching "UdpLite:".
        while (h >> name && v >> value)
            if (name == column) return std::atol(value.c_str());
        return -1;
    }
    return -1;
}

// /proc/net/snmp6 has one "Name value" pair per line.
long snmp6_value(const std::string &text, const std::string &name) {
    std::istringstream in(text);
    std::string key;
    long value;
    while (in >> key >> value)
        if (key == name) return value;
    return -1;
}

}  // namespace

std::vector<HeldPacket> test_datagrams(const DelayLog &log, int port) {
    std::vector<HeldPacket> out;
    for (const HeldPacket &p : log.packets) {
        if (p.proto != 17 || p.port != port || p.length < 4) continue;
        // A negative word means the top bit is set, which marks a final datagram; the loop stops
        // at the first one and leaves everything after it to after_the_end.
        if (p.word < 0) break;
        out.push_back(p);
    }
    return out;
}

// Counts numbered datagrams logged after the first negative word, e.g. words 0, 1, -1, 2, -1, 3
// give 2.
long after_the_end(const DelayLog &log, int port) {
    long late = 0;
    bool ended = false;
    for (const HeldPacket &p : log.packets) {
        if (p.proto != 17 || p.port != port || p.length < 4) continue;
        if (p.word < 0)
            ended = true;
        else if (ended)
            ++late;
    }
    return late;
}

// A datagram counts when its number is below the highest seen so far; an equal number neither
// counts nor raises the mark, e.g. 0, 2, 1, 3, 1 gives 2.
long out_of_order(const std::vector<HeldPacket> &arrivals) {
    long count = 0;
    int64_t highest = -1;
    for (const HeldPacket &p : arrivals) {
        if (p.word < highest)
            ++count;
        else
            highest = p.word;
    }
    return count;
}

double rfc3550_jitter_ms(const std::vector<HeldPacket> &arrivals) {
    double jitter_ns = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        // D is the change of hold time between neighbours in arrival order, smoothed with gain
        // 1/16: holds of 10 ms then 12 ms give D = 2 ms and J = 0.125 ms; fewer than two packets
        // give 0.
        const double d = std::fabs(double(arrivals[i].hold_ns - arrivals[i - 1].hold_ns));
        jitter_ns += (d - jitter_ns) / 16.0;
    }
    return jitter_ns / 1e6;
}

HoldStats hold_stats(const std::vector<HeldPacket> &packets) {
    HoldStats s;
    double sum = 0, sum2 = 0;
    for (const HeldPacket &p : packets) {
        const double ms = double(p.hold_ns) / 1e6;
        if (s.count == 0 || ms < s.min_ms) s.min_ms = ms;
        if (s.count == 0 || ms > s.max_ms) s.max_ms = ms;
        sum += ms;
        sum2 += ms * ms;
        ++s.count;
    }
    if (s.count == 0) return s;
    s.avg_ms = sum / double(s.count);
    // Sample standard deviation (n - 1), clamped at 0 against rounding, e.g. holds of 1 ms and 3
    // ms: avg 2, (10 - 2*4)/1 = 2, stdev about 1.41; an empty list leaves all zeros.
    if (s.count > 1)
        s.stdev_ms = std::sqrt(
            std::max(0.0, (sum2 - double(s.count) * s.avg_ms * s.avg_ms) / double(s.count - 1)));
    return s;
}

PathLab::PathLab(const std::string &tag) : lab_(tag) {
    if (!lab_.ready()) {
        fail(lab_.error());
        return;
    }
    if (system_tool("nft").empty()) {
        fail("nftables (nft) is not installed");
        return;
    }
    const std::string ip = system_tool("ip");
    const std::string sysctl = system_tool("sysctl");
    // Each host's sysctls are set before any link exists, so the veth ends created later take the
    // "default" value.
    for (const char *host : {"c", "r", "s"}) {
        lab_.add_host(host);
        // Without duplicate address detection every IPv6 address, the link
        // local ones included, is usable at once: a router whose neighbour
        // discovery waits for them drops the first seconds of a test
        // unseen by any counter.
        lab_.exec(host, {sysctl, "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
                         "net.ipv6.conf.all.accept_dad=0"});
    }
    lab_.link("c", "vc", "198.18.61.1/24", "r", "rc", "198.18.61.254/24");
    lab_.link("s", "vs", "198.18.62.1/24", "r", "rs", "198.18.62.254/24");
    if (!lab_.ready()) {
        fail(lab_.error());
        return;
    }
    // The && chain runs nothing after the first command that fails; nodad makes each address
    // usable at once, and forwarding on the router is switched on last.
    const bool ok = lab_.exec("c", {ip, "addr", "add", "fd00:61::1/64", "dev", "vc", "nodad"}) &&
                    lab_.exec("r", {ip, "addr", "add", "fd00:61::fe/64", "dev", "rc", "nodad"}) &&
                    lab_.exec("s", {ip, "addr", "add", "fd00:62::1/64", "dev", "vs", "nodad"}) &&
                    lab_.exec("r", {ip, "addr", "add", "fd00:62::fe/64", "dev", "rs", "nodad"}) &&
                    lab_.exec("c", {ip, "route", "add", "default", "via", "198.18.61.254"}) &&
                    lab_.exec("s", {ip, "route", "add", "default", "via", "198.18.62.254"}) &&
                    lab_.exec("c", {ip, "-6", "route", "add", "default", "via", "fd00:61::fe"}) &&
                    lab_.exec("s", {ip, "-6", "route", "add", "default", "via", "fd00:62::fe"}) &&
                    lab_.exec("r", {sysctl, "-q", "-w", "net.ipv4.ip_forward=1",
                                    "net.ipv6.conf.all.forwarding=1"});
    if (!ok) {
        fail("could not set up the path: " + lab_.error());
        return;
    }
    if (!addresses_settled()) {
        fail("IPv6 addresses stayed tentative");
        return;
    }
    // dir_ exists only for a lab that became ready; the delayer's log is written and read in it.
    dir_ = std::make_unique<TempDir>();
    ready_ = true;
}

// One 5 s deadline covers all three hosts together, polling every 20 ms while ip lists any
// tentative address; an ip command that fails ends the wait for that host as if settled.
bool PathLab::addresses_settled() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (const char *host : {"c", "r", "s"}) {
        std::string out;
        while (run_in(host, {system_tool("ip"), "-6", "addr", "show", "tentative"}, &out) &&
               !out.empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    return true;
}

// Members are destroyed after this body in reverse order, delayer_ before dir_ and lab_, so the
// delayer has ended before its log directory and the namespaces go.
PathLab::~PathLab() {
    if (delayer_) delayer_->stop();
}

bool PathLab::fail(const std::string &why) {
    ready_ = false;
    error_ = why;
    return false;
}

// out gets the output even when the command fails, and error_ is overwritten only on a non-zero
// exit, so an older message survives a later success.
bool PathLab::run_in(const std::string &host, const std::vector<std::string> &argv,
                     std::string *out, const std::string &stdin_text) {
    std::vector<std::string> full = lab_.prefix(host);
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions opts;
    opts.stdin_text = stdin_text;
    const RunResult r = run(full, opts);
    if (out != nullptr) *out = r.out;
    if (r.exit_code != 0) error_ = "in " + host + ": " + argv[0] + " failed: " + r.err;
    return r.exit_code == 0;
}

std::vector<std::string> PathLab::on_client(const std::vector<std::string> &argv) const {
    std::vector<std::string> full = lab_.prefix("c");
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<std::string> PathLab::on_server(const std::vector<std::string> &argv) const {
    std::vector<std::string> full = lab_.prefix("s");
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// ss with no header (-H), listening sockets (-l), numeric ports (-n) and a port filter: any output
// line means a match, and a failing ss reads as not bound.
bool PathLab::server_bound(int port, bool udp) {
    std::string out;
    return run_in("s",
                  {system_tool("ss"), "-H", "-ln", udp ? "-u" : "-t",
                   "sport = :" + std::to_string(port)},
                  &out) &&
           !out.empty();
}

// The root qdisc on rs shapes only what the router sends towards the server; the client's link and
// the return path stay unshaped.
bool PathLab::shape(const std::string &rate) {
    // A short queue (10 ms) keeps a TCP sender's unsent backlog small, so
    // that what a sender counts as written is close to what arrives.
    return run_in("r", {system_tool("tc"), "qdisc", "add", "dev", "rs", "root", "tbf", "rate", rate,
                        "burst", "32kb", "latency", "10ms"});
}

long long PathLab::shaped_bytes() {
    std::string out;
    if (!run_in("r", {system_tool("tc"), "-s", "qdisc", "show", "dev", "rs"}, &out)) return -1;
    // Reads the number after the first " Sent ", e.g. " Sent 123456 bytes 90 pkt" gives 123456.
    const size_t at = out.find(" Sent ");
    if (at == std::string::npos) return -1;
    return std::atoll(out.c_str() + at + 6);
}

bool PathLab::drop(int per_mille, int port, long first, long last) {
    // @th,64 starts 64 bits into the transport header, at the UDP payload: one bit tests the
    // word's top bit, 32 bits read the whole word. The counting rule has no verdict, so evaluation
    // goes on and lab_numbered includes datagrams the next rule drops. numgen random mod 1000 <
    // per_mille drops, for 20, about 2% of the range.
    const std::string p = std::to_string(port);
    // Loss comes before the delayer (priority -10 against its 0), so a
    // dropped datagram never appears in the delayer's log. The payload's
    // first word is the datagram's sequence number; its top bit marks the
    // final datagrams, which are not numbered test traffic.
    const std::string rules =
        "table inet lab {\n"
        "  counter lab_numbered {}\n"
        "  counter lab_dropped {}\n"
        "  chain forward_loss {\n"
        "    type filter hook forward priority -10; policy accept;\n"
        "    iifname \"rc\" oifname \"rs\" udp dport " +
        p +
        " @th,64,1 0 counter name lab_numbered\n"
        "    iifname \"rc\" oifname \"rs\" udp dport " +
        p + " @th,64,32 " + std::to_string(first) + "-" + std::to_string(last) +
        " numgen random mod 1000 < " + std::to_string(per_mille) +
        " counter name lab_dropped drop\n"
        "  }\n"
        "}\n";
    return run_in("r", {system_tool("nft"), "-f", "-"}, nullptr, rules);
}

PathLab::DropCounts PathLab::drop_counts() {
    DropCounts c;
    std::string listing;
    if (!run_in("r", {system_tool("nft"), "list", "counters", "table", "inet", "lab"}, &listing))
        return c;
    c.numbered = counter_packets(listing, "lab_numbered");
    c.dropped = counter_packets(listing, "lab_dropped");
    return c;
}

// cat runs in the server's namespace, and /proc/net shows the counters of the reading process's
// namespace; -1 when the read fails or the field is absent.
long PathLab::server_udp_errors(Family f) {
    std::string text;
    if (f == Family::v4) {
        if (!run_in("s", {"/bin/cat", "/proc/net/snmp"}, &text)) return -1;
        return snmp_value(text, "Udp", "InErrors");
    }
    if (!run_in("s", {"/bin/cat", "/proc/net/snmp6"}, &text)) return -1;
    return snmp6_value(text, "Udp6InErrors");
}

bool PathLab::queue_rules() {
    // nft's queue statement where the kernel has it, else the xtables
    // NFQUEUE target (this kernel has only the latter).
    const std::string q = std::to_string(kQueue);
    const std::string nft_rules =
        "table inet lab_delay {\n"
        "  chain forward_delay {\n"
        "    type filter hook forward priority 0; policy accept;\n"
        "    iifname \"rc\" oifname \"rs\" queue num " +
        q +
        "\n"
        "  }\n"
        "}\n";
    // One inet table hooks IPv4 and IPv6 alike; the xtables fallback needs both tools, and any
    // failure there marks the system unsupported.
    if (run_in("r", {system_tool("nft"), "-f", "-"}, nullptr, nft_rules)) return true;
    const std::string v4 = system_tool("iptables"), v6 = system_tool("ip6tables");
    if (v4.empty() || v6.empty()) {
        unsupported_ = true;
        return fail("the kernel has no nft queue and iptables is not installed");
    }
    for (const std::string &tool : {v4, v6}) {
        if (!run_in("r", {tool, "-A", "FORWARD", "-i", "rc", "-o", "rs", "-j", "NFQUEUE",
                          "--queue-num", q})) {
            unsupported_ = true;
            return fail("the kernel has neither nft queue nor the NFQUEUE target: " + error_);
        }
    }
    return true;
}

bool PathLab::queue_supported() {
    if (std::string(kDelayer).empty()) {
        unsupported_ = true;
        return fail("nfq_delayer was not built (libnetfilter-queue is missing)");
    }
    const std::string proc = "/proc/net/netfilter/nfnetlink_queue";
    if (!run_in("r", {"/bin/cat", proc})) {
        const std::string modprobe = system_tool("modprobe");
        // modprobe runs through run without a namespace prefix and its result is not checked; the
        // second read decides.
        if (!modprobe.empty()) run({modprobe, "nfnetlink_queue"});
        if (!run_in("r", {"/bin/cat", proc})) {
            unsupported_ = true;
            return fail("the kernel has no nfnetlink_queue (modprobe nfnetlink_queue failed)");
        }
    }
    return true;
}

bool PathLab::start_delayer(const DelayerOptions &opt) {
    if (!queue_supported()) return false;
    std::vector<std::string> argv = lab_.prefix("r");
    argv.insert(argv.end(),
                {kDelayer, "--queue", std::to_string(kQueue), "--delay-us",
                 std::to_string(opt.delay_us), "--jitter-us", std::to_string(opt.jitter_us),
                 "--seed", std::to_string(opt.seed), "--log", dir_->file("delayer.log")});
    if (opt.reorder) argv.push_back("--reorder");
    delayer_ = std::make_unique<Background>();
    if (!delayer_->start(argv) || !delayer_->wait_for_output("ready queue", 5000ms)) {
        const std::string why = delayer_->err();
        delayer_->stop();
        return fail("the delayer did not start: " + why);
    }
    // Bound before any packet is queued: with no listener the kernel drops.
    return queue_rules();
}

// stop sends SIGTERM and waits up to 5 s before SIGKILL; reset then drops the Background and its
// output files, while the log in dir_ stays to be parsed. With no delayer the log is empty and not
// complete.
DelayLog PathLab::stop_delayer() {
    DelayLog log;
    if (!delayer_) return log;
    delayer_->stop(5000ms);
    delayer_.reset();
    std::ifstream in(dir_->file("delayer.log"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# summary ", 0) == 0) {
            log.summary = line.substr(10);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        HeldPacket p;
        // Field order must match the delayer's log; word is read signed, so a set top bit reads
        // negative. Lines that do not read as all seven fields are skipped.
        if (ss >> p.index >> p.hold_ns >> p.target_ns >> p.proto >> p.port >> p.length >> p.word)
            log.packets.push_back(p);
    }
    log.complete =
        !log.summary.empty() &&
        log.summary.find("queue_dropped=0 user_dropped=0 enobufs=0") != std::string::npos;
    return log;
}

}  // namespace testsupport
