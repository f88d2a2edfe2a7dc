/*
 * Pulls figures out of the programs' report text: lines_of splits the text, the parsers match each
 * line against static regexes, and the "last" and "relayed" helpers choose which matching line
 * counts, either the last one not starting with "[SUM" or the first one after "Server Report:". A
 * figure that is not found keeps its struct default (-1, 0 or empty), so callers check found or
 * test for a negative value. versus formats a truth against a reported figure with its percent
 * offset.
 */
#include "tests/realpath/figures.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace pathcase {

// std::getline drops each newline, so "a\nb\n" gives two lines and empty text gives none.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

UdpLine parse_udp_line(const std::string &line) {
    static const std::regex loss(R"(([0-9.]+) ms +(-?[0-9]+)/ *([0-9]+) +\()");
    static const std::regex latency(
        R"(%\) +(-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+)/(-?[0-9.]+) ms +[0-9]+ pps +([0-9]+/[0-9]+\([0-9]+\)))");
    UdpLine u;
    std::smatch m;
    // A line without the loss pattern is not a receiver line: u keeps found false and every figure
    // stays at -1. For example, "0.012 ms 3/ 20001 (" gives jitter 0.012, lost 3 and total 20001.
    if (!std::regex_search(line, m, loss)) return u;
    u.found = true;
    u.text = line;
    u.jitter_ms = std::atof(m[1].str().c_str());
    u.lost = std::atol(m[2].str().c_str());
    u.total = std::atol(m[3].str().c_str());
    // Stays -1 when the line has no "Mbits/sec".
    u.mbits = mbits_of(line);
    // Only lines with a latency block after the percent match, so has_latency tells those lines
    // apart.
    if (std::regex_search(line, m, latency)) {
        u.has_latency = true;
        u.lat_avg = std::atof(m[1].str().c_str());
        u.lat_min = std::atof(m[2].str().c_str());
        u.lat_max = std::atof(m[3].str().c_str());
        u.lat_stdev = std::atof(m[4].str().c_str());
        u.rx_inp = m[5].str();
    }
    return u;
}

UdpLine last_udp_line(const std::string &text) {
    UdpLine last;
    for (const std::string &line : lines_of(text)) {
        // "[SUM" lines are skipped so a total line never replaces a single stream's line; a later
        // match overwrites an earlier one.
        if (line.rfind("[SUM", 0) == 0) continue;
        const UdpLine u = parse_udp_line(line);
        if (u.found) last = u;
    }
    return last;
}

UdpLine relayed_udp_line(const std::string &client_out) {
    // Searching only from this offset keeps the client's own lines out; with no report, the result
    // has found false.
    const size_t at = client_out.find("Server Report:");
    if (at == std::string::npos) return UdpLine{};
    for (const std::string &line : lines_of(client_out.substr(at))) {
        const UdpLine u = parse_udp_line(line);
        if (u.found) return u;
    }
    return UdpLine{};
}

long out_of_order_of(const std::string &text) {
    static const std::regex ooo(R"(([0-9]+) datagrams received out-of-order)");
    long count = 0;
    for (const std::string &line : lines_of(text)) {
        if (line.rfind("[SUM", 0) == 0) continue;
        std::smatch m;
        // A later match overwrites an earlier one, so the last count is returned; with no match
        // the result is 0.
        if (std::regex_search(line, m, ooo)) count = std::atol(m[1].str().c_str());
    }
    return count;
}

long relayed_out_of_order_of(const std::string &client_out) {
    const size_t at = client_out.find("Server Report:");
    // -1 marks a missing report, apart from a report with no out-of-order line, which gives 0.
    return at == std::string::npos ? -1 : out_of_order_of(client_out.substr(at));
}

double mbits_of(const std::string &line) {
    static const std::regex rate(R"(([0-9.]+) Mbits/sec)");
    std::smatch m;
    if (!std::regex_search(line, m, rate)) return -1;
    return std::atof(m[1].str().c_str());
}

double span_of(const std::string &line) {
    static const std::regex interval(R"(([0-9.]+)-\s*([0-9.]+) sec)");
    std::smatch m;
    if (!std::regex_search(line, m, interval)) return -1;
    // "0.0- 3.4 sec" gives 3.4 - 0.0 = 3.4; \s* allows the padding after the dash.
    return std::atof(m[2].str().c_str()) - std::atof(m[1].str().c_str());
}

std::string last_rate_line(const std::string &text, const std::string &prefix) {
    std::string last;
    for (const std::string &line : lines_of(text)) {
        if (mbits_of(line) < 0) continue;
        const bool is_sum = line.rfind("[SUM", 0) == 0;
        // An empty prefix keeps the last rate line not starting with "[SUM"; otherwise it keeps
        // the last rate line starting with prefix.
        if (prefix.empty() ? !is_sum : line.rfind(prefix, 0) == 0) last = line;
    }
    return last;
}

RoundTrips last_round_trips(const std::string &text) {
    // "10=0.5/0.4/0.7/0.1 ms" gives count 10, avg 0.5, min 0.4, max 0.7 and stdev 0.1; the last
    // match wins.
    static const std::regex bb(R"(([0-9]+)=([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    RoundTrips rt;
    for (const std::string &line : lines_of(text)) {
        std::smatch m;
        if (!std::regex_search(line, m, bb)) continue;
        rt.found = true;
        rt.count = std::atol(m[1].str().c_str());
        rt.avg = std::atof(m[2].str().c_str());
        rt.min = std::atof(m[3].str().c_str());
        rt.max = std::atof(m[4].str().c_str());
        rt.stdev = std::atof(m[5].str().c_str());
    }
    return rt;
}

std::vector<CsvLine> csv_lines(const std::string &text) {
    // time,local/peer
    // address,port,address,port,id,start-end,bytes,bits/s[,jitter,lost,total,pct,ooo...]
    static const std::regex interval(R"(^(-?[0-9.]+)-(-?[0-9.]+)$)");
    std::vector<CsvLine> out;
    for (const std::string &line : lines_of(text)) {
        CsvLine c;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) c.fields.push_back(field);
        // Lines with fewer than nine fields or a first field under 14 characters are skipped, as
        // are lines whose seventh field is not "start-end".
        if (c.fields.size() < 9 || c.fields[0].size() < 14) continue;
        std::smatch m;
        if (!std::regex_match(c.fields[6], m, interval)) continue;
        c.id = std::atoi(c.fields[5].c_str());
        c.start = std::atof(m[1].str().c_str());
        c.end = std::atof(m[2].str().c_str());
        c.bytes = std::atoll(c.fields[7].c_str());
        c.bits_per_sec = std::atoll(c.fields[8].c_str());
        // A line with 14 or more fields counts as UDP; field 12 is not read.
        if (c.fields.size() >= 14) {
            c.udp = true;
            c.jitter_ms = std::atof(c.fields[9].c_str());
            c.lost = std::atol(c.fields[10].c_str());
            c.total = std::atol(c.fields[11].c_str());
            c.out_of_order = std::atol(c.fields[13].c_str());
        }
        out.push_back(c);
    }
    return out;
}

std::string versus(const std::string &what, double truth, double reported) {
    char buf[200];
    // A zero truth gives 0% instead of dividing by zero; truth 100 with reported 97 gives -3.00%.
    const double off = truth != 0 ? 100.0 * (reported - truth) / truth : 0;
    std::snprintf(buf, sizeof buf, "%s: truth %.4g, reported %.4g (%+.2f%%)", what.c_str(), truth,
                  reported, off);
    return buf;
}

}  // namespace pathcase
