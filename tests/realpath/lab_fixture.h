// The fixture of the real-path cases: a fresh path per case, the programs
// started in its namespaces as a user would start them, and a record of
// every truth against the figure reported (printed to the test's log as
// "[figure] ..." lines, so a run's log gives the whole table).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/realpath/figures.h"
#include "tests/support/pathlab.h"
#include "tests/support/process.h"

namespace pathcase {

using namespace std::chrono_literals;
using testsupport::Family;
using testsupport::PathLab;

struct Program {
    const char *name;
    const char *bin;
    bool toril;  // else quarvel
};
inline const Program kToril{"toril", TORIL_BIN, true};
inline const Program kQuarvel{"quarvel", QUARVEL_BIN, false};

inline void PrintTo(const Program &p, std::ostream *os) {
    *os << p.name;
}
inline std::string program_name(const ::testing::TestParamInfo<Program> &info) {
    return info.param.name;
}
inline std::string family_name(Family f) {
    return f == Family::v4 ? "IPv4" : "IPv6";
}

// Logs one truth against its reported figure.
inline void record(const std::string &what, double truth, double reported) {
    std::cout << "[figure] " << versus(what, truth, reported) << std::endl;
}
inline void note(const std::string &text) {
    std::cout << "[figure] " << text << std::endl;
}

class LabCase : public ::testing::Test {
  protected:
    void SetUp() override {
        lab_ = std::make_unique<PathLab>("rp");
        if (!lab_->ready()) GTEST_SKIP() << "real path lab cannot run here: " << lab_->error();
    }

    void TearDown() override {
        server_.reset();
        lab_.reset();
    }

    // Starts a server of the program on the server host; true once it listens.
    bool start_server(const Program &p, Family f, const std::vector<std::string> &flags) {
        std::vector<std::string> argv{p.bin, "-s", "-p", port_str()};
        if (f == Family::v6) argv.push_back("-V");
        argv.insert(argv.end(), flags.begin(), flags.end());
        server_ = std::make_unique<testsupport::Background>();
        if (!server_->start(lab_->on_server(argv))) return false;
        // A CSV server prints no banner: its bound socket says it is ready.
        const bool csv = std::find(flags.begin(), flags.end(), "C") != flags.end();
        if (!csv) return server_->wait_for_output("Server listening on", 5000ms);
        const bool udp = std::find(flags.begin(), flags.end(), "-u") != flags.end();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!lab_->server_bound(port_, udp)) {
            if (std::chrono::steady_clock::now() > deadline || !server_->running()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Runs a client of the program on the client host to its end.
    testsupport::RunResult run_client(const Program &p, Family f,
                                      const std::vector<std::string> &flags) {
        std::vector<std::string> argv{p.bin, "-c", PathLab::server_addr(f), "-p", port_str()};
        if (f == Family::v6) argv.push_back("-V");
        argv.insert(argv.end(), flags.begin(), flags.end());
        testsupport::RunOptions opts;
        opts.timeout = 60000ms;
        return testsupport::run(lab_->on_client(argv), opts);
    }

    // What the server printed from offset on, once `count` of its lines
    // satisfy `done` (the test's final lines follow the client's end).
    std::string server_text(size_t offset, const std::function<bool(const std::string &)> &done,
                            int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string text;
        for (;;) {
            text = server_->out().substr(std::min(offset, server_->out().size()));
            int n = 0;
            for (const std::string &line : lines_of(text))
                if (done(line)) ++n;
            if (n >= count || std::chrono::steady_clock::now() > deadline) return text;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Starts the delayer; skips the case where this system cannot delay.
    // Use as ASSERT_NO_FATAL_FAILURE(start_delay(...)); if (IsSkipped()) return;
    void start_delay(const testsupport::DelayerOptions &opt) {
        if (lab_->start_delayer(opt)) return;
        if (lab_->unsupported()) GTEST_SKIP() << "cannot delay here: " << lab_->error();
        FAIL() << lab_->error();
    }

    size_t server_offset() const { return server_->out().size(); }

    std::string port_str() const { return std::to_string(port_); }

    std::unique_ptr<PathLab> lab_;
    std::unique_ptr<testsupport::Background> server_;
    int port_ = 5001;
};

// |reported − truth| ≤ pct % of truth.
inline ::testing::AssertionResult within_pct(double truth, double reported, double pct) {
    const double off = reported - truth;
    if (truth > 0 && off <= truth * pct / 100.0 && -off <= truth * pct / 100.0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << versus("off by more than ±" + std::to_string(pct) + "%", truth, reported);
}

}  // namespace pathcase
