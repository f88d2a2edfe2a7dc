// A real path for measurement tests: client — router — server, three network
// namespaces of the test's own joined by veth pairs, with the conditions a
// path can have imposed on the router and their ground truth read back.
//
//   client  198.18.61.1  fd00:61::1  (vc) ── (rc) 198.18.61.254 fd00:61::fe
//   router                                        198.18.62.254 fd00:62::fe (rs) ── (vs)
//   server  198.18.62.1  fd00:62::1
//
// Conditions apply to what the router forwards from the client to the
// server: rate (tbf on rs), random loss (nft numgen drops, counted), delay,
// jitter and reordering (nfq_delayer, which logs every packet it held). The
// answers from the server come back untouched, so a round trip's truth is the
// forward hold. Everything is removed by the destructor (NetLab).
// Needs root, iproute2 and nftables; ready() is false with the reason otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace testsupport {

enum class Family { v4, v6 };

struct DelayerOptions {
    int64_t delay_us = 0;
    int64_t jitter_us = 0;  // standard deviation of the normal jitter
    uint64_t seed = 1;
    bool reorder = false;  // each packet leaves at its own time (else in arrival order)
};

// One packet the delayer held, in the order it let them go.
struct HeldPacket {
    uint64_t index = 0;  // arrival order
    int64_t hold_ns = 0;
    int64_t target_ns = 0;
    int proto = 0;     // IP protocol number
    int port = 0;      // destination port (ICMP: type)
    int length = 0;    // transport payload bytes
    int32_t word = 0;  // first payload word, signed (a test datagram's sequence number)
};

struct DelayLog {
    std::vector<HeldPacket> packets;
    std::string summary;    // the delayer's closing line
    bool complete = false;  // log read and the kernel dropped nothing from the queue
};

// The UDP test datagrams of a log (to the port, numbered 0 or more) that
// arrive before the test's first final datagram, in arrival order: what the
// receiver's test sees.
std::vector<HeldPacket> test_datagrams(const DelayLog &log, int port);
// Test datagrams that arrive after the test's first final datagram: the
// receiver has ended the test by then, so they count as lost.
long after_the_end(const DelayLog &log, int port);
// Datagrams that arrive with a lower number than one already arrived.
long out_of_order(const std::vector<HeldPacket> &arrivals);
// Interarrival jitter of RFC 3550 (J += (|D| − J)/16) over the transit
// changes of packets in arrival order, in ms; with a constant path the
// transit change is the change of the hold.
double rfc3550_jitter_ms(const std::vector<HeldPacket> &arrivals);

struct HoldStats {
    long count = 0;
    double avg_ms = 0, min_ms = 0, max_ms = 0, stdev_ms = 0;
};
HoldStats hold_stats(const std::vector<HeldPacket> &packets);

class PathLab {
  public:
    explicit PathLab(const std::string &tag);
    ~PathLab();
    PathLab(const PathLab &) = delete;
    PathLab &operator=(const PathLab &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }

    static std::string client_addr(Family f) {
        return f == Family::v4 ? "198.18.61.1" : "fd00:61::1";
    }
    static std::string server_addr(Family f) {
        return f == Family::v4 ? "198.18.62.1" : "fd00:62::1";
    }

    // argv run inside the client's or the server's namespace.
    std::vector<std::string> on_client(const std::vector<std::string> &argv) const;
    std::vector<std::string> on_server(const std::vector<std::string> &argv) const;

    // True once a socket on the server host listens on the port (TCP) or is
    // bound to it (UDP).
    bool server_bound(int port, bool udp);

    // tbf towards the server; rate as tc takes it ("100mbit").
    bool shape(const std::string &rate);
    // The bytes (whole frames) that the shaper has sent towards the server so
    // far; -1 when tc cannot tell.
    long long shaped_bytes();
    // Drops per_mille of the UDP datagrams to port whose sequence number lies
    // in [first, last]; every datagram numbered 0 or more is counted.
    bool drop(int per_mille, int port, long first, long last);
    struct DropCounts {
        long numbered = -1;  // datagrams to the port numbered 0 or more
        long dropped = -1;
    };
    DropCounts drop_counts();
    // The server's UDP receive errors (buffer overruns and the like) so far.
    long server_udp_errors(Family f);

    // Starts the delayer on everything forwarded towards the server. When it
    // fails, unsupported() tells whether this system cannot delay at all
    // (no nfnetlink_queue, no queue rule, delayer not built).
    bool start_delayer(const DelayerOptions &opt);
    bool unsupported() const { return unsupported_; }
    // Stops it (held packets leave) and reads its log.
    DelayLog stop_delayer();

  private:
    bool fail(const std::string &why);
    bool run_in(const std::string &host, const std::vector<std::string> &argv,
                std::string *out = nullptr, const std::string &stdin_text = "");
    bool queue_rules();
    bool addresses_settled();
    bool queue_supported();

    NetLab lab_;
    bool ready_ = false;
    std::string error_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Background> delayer_;
    bool unsupported_ = false;
};

}  // namespace testsupport
