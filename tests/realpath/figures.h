// Reading the figures of toril, quarvel and vantrip output lines, as a
// script at either end would, and comparing them with the path's truth.
#pragma once

#include <string>
#include <vector>

namespace pathcase {

std::vector<std::string> lines_of(const std::string &text);

// A UDP receiver line: "... <jitter> ms <lost>/<total> (<pct>%) [<latency> ms ...]".
struct UdpLine {
    bool found = false;
    double mbits = -1;
    double jitter_ms = -1;
    long lost = -1;
    long total = -1;
    bool has_latency = false;
    double lat_avg = -1, lat_min = -1, lat_max = -1, lat_stdev = -1;
    std::string rx_inp;  // the "Rx/inP" text of a trip-times line
    std::string text;
};
UdpLine parse_udp_line(const std::string &line);
// The last receiver line of a text (a server's final line).
UdpLine last_udp_line(const std::string &text);
// The first receiver line after "Server Report:" (a client's copy of it).
UdpLine relayed_udp_line(const std::string &client_out);

// The count of the last "N datagrams received out-of-order" of a text (0 when none).
long out_of_order_of(const std::string &text);
// Same, counting only what follows "Server Report:".
long relayed_out_of_order_of(const std::string &client_out);

// The number before " Mbits/sec" on a line; -1 when none.
double mbits_of(const std::string &line);
// The length in seconds of a report line's interval ("0.0- 3.4 sec" is 3.4);
// -1 when none.
double span_of(const std::string &line);
// The last line with a bandwidth that starts with prefix ("[SUM]") or, with
// an empty prefix, does not start with "[SUM]".
std::string last_rate_line(const std::string &text, const std::string &prefix);

// A bounceback line "N=avg/min/max/stdev ms" (the client's final one is the last).
struct RoundTrips {
    bool found = false;
    long count = 0;
    double avg = -1, min = -1, max = -1, stdev = -1;
};
RoundTrips last_round_trips(const std::string &text);

// One CSV report line.
struct CsvLine {
    std::vector<std::string> fields;
    int id = 0;
    double start = 0, end = 0;
    long long bytes = 0;
    long long bits_per_sec = 0;
    bool udp = false;  // has the jitter/loss columns
    double jitter_ms = 0;
    long lost = 0, total = 0, out_of_order = 0;
};
// Every line of the text that reads as a report CSV line.
std::vector<CsvLine> csv_lines(const std::string &text);

// A text of "truth / reported" for the case's log.
std::string versus(const std::string &what, double truth, double reported);

}  // namespace pathcase
