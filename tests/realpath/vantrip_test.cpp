// vantrip's UDP, TCP and ICMP probes over a path with a fixed 10 ms delay
// towards the server: each probe's time is the hold of its request (the
// answer comes back undelayed), to the program's whole milliseconds.
#include <regex>

#include "tests/realpath/lab_fixture.h"

namespace pathcase {
namespace {

const char *const kVantrip = VANTRIP_BIN;
// Each protocol must yield exactly this many held requests in the log and this many reported
// times.
constexpr int kProbes = 4;
// Passed to vantrip as the probe size, and also used as the log length that picks each protocol's
// requests. For ICMP that length is the data after the 8-byte header.
constexpr int kSize = 64;
// Times are whole milliseconds cut from the truth: 1 ms below it to 3 above.
constexpr double kBelowMs = 1.0;
constexpr double kAboveMs = 3.0;

// Collects the first capture group of every match, in the order found, as a double; "TimeMs=11
// Status=OK" gives 11. The order matters because probe i is checked against the i-th logged
// request.
std::vector<double> numbers(const std::string &text, const std::regex &re) {
    std::vector<double> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back(std::atof((*it)[1].str().c_str()));
    return out;
}

class VantripProbes : public LabCase {};

TEST_F(VantripProbes, EachProbeTakesItsRequestsHold) {
    // Both the UDP and TCP requests are found in the log by this port.
    port_ = 5005;
    testsupport::DelayerOptions delay;
    delay.delay_us = 10000;
    ASSERT_NO_FATAL_FAILURE(start_delay(delay));
    if (IsSkipped()) return;
    server_ = std::make_unique<testsupport::Background>();
    ASSERT_TRUE(server_->start(lab_->on_server({kVantrip, "SERVER", port_str()})));
    // The clients start only after the server prints its start line, so no probe can arrive before
    // it is serving.
    ASSERT_TRUE(server_->wait_for_output("Vantrip server started", 5000ms)) << server_->err();

    testsupport::TempDir dir;
    const std::string server = PathLab::server_addr(Family::v4);
    // Starts one vantrip client in the background with the temporary directory as its working
    // directory. Its log file is named after the protocol, so TCP and ICMP times can be read back
    // from it.
    auto client = [&](const std::string &proto) {
        auto bg = std::make_unique<testsupport::Background>();
        testsupport::RunOptions opts;
        opts.cwd = dir.path();
        EXPECT_TRUE(bg->start(lab_->on_client({kVantrip, "CLIENT", proto, "V4", server, port_str(),
                                               std::to_string(kSize), std::to_string(kProbes),
                                               "1000", dir.file(proto + ".log")}),
                              opts));
        return bg;
    };
    // The three run side by side, a probe a second each.
    auto udp = client("UDP");
    auto tcp = client("TCP");
    auto icmp = client("ICMP");
    // The delayer is stopped only after all three clients have ended, so its log holds every
    // request.
    for (auto *bg : {udp.get(), tcp.get(), icmp.get()}) {
        ASSERT_TRUE(bg->wait(20000ms)) << bg->out() << bg->err();
        EXPECT_EQ(bg->result().exit_code, 0) << bg->out() << bg->err();
    }
    const testsupport::DelayLog log = lab_->stop_delayer();
    ASSERT_TRUE(log.complete) << log.summary;

    // Pairs the times a protocol reported with the log filter that picks its requests: protocol
    // number, port and payload length. For ICMP the port field is the type, and 8 is echo request.
    struct Probe {
        std::string name;
        std::vector<double> reported;
        int proto, port, length;
    };
    const std::vector<Probe> probes{
        {"UDP", numbers(udp->out(), std::regex(R"(TimeMs=([0-9]+) Status=OK)")), 17, port_, kSize},
        {"TCP",
         numbers(testsupport::read_file(dir.file("TCP.log")), std::regex(R"(, time: ([0-9]+) ms)")),
         6, port_, kSize},
        {"ICMP",
         numbers(testsupport::read_file(dir.file("ICMP.log")), std::regex(R"(, time=([0-9]+) ms)")),
         1, 8, kSize},
    };
    for (const Probe &probe : probes) {
        std::vector<double> truth;
        // Holds come in release order. With no jitter and order kept, the i-th hold belongs to the
        // i-th probe; for example, 10150000 ns gives 10.15 ms.
        for (const testsupport::HeldPacket &p : log.packets)
            if (p.proto == probe.proto && p.port == probe.port && p.length == probe.length)
                truth.push_back(double(p.hold_ns) / 1e6);
        // Any extra matching packet, such as a retransmission of the same length, breaks the
        // one-to-one pairing and fails here.
        ASSERT_EQ(truth.size(), size_t(kProbes)) << probe.name;
        ASSERT_EQ(probe.reported.size(), size_t(kProbes)) << probe.name;
        for (int i = 0; i < kProbes; ++i) {
            record("vantrip " + probe.name + " probe " + std::to_string(i + 1) + " ms", truth[i],
                   probe.reported[i]);
            EXPECT_GE(probe.reported[i], truth[i] - kBelowMs) << probe.name << " probe " << i + 1;
            EXPECT_LE(probe.reported[i], truth[i] + kAboveMs) << probe.name << " probe " << i + 1;
        }
    }
}

}  // namespace
}  // namespace pathcase
