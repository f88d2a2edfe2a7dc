// Every option that takes a value, fed texts a user might mistype or a script
// might produce.
//
// In process: each value goes through the option parser and its checks in a
// fork of this test (the parser ends the process on a refused value, so only
// the copy ends). The parser must take the value, leaving a record that holds
// together, or refuse it with status 1 and a message; never a signal, a hang
// or a sanitizer report.
//
// Out of process: what a value does to a running program shows only from
// outside, so the program runs once for each distinct record the values of an
// option leave (values that leave the same record run the same program). A run
// ends by itself with one of the program's own statuses (usage 0, option error
// 1, role not built 2); a run still going at the limit asked for a long test
// and must end on SIGINT within a bound. A run that does neither is a hang.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "toril/core/settings.h"
#include "toril/core/settings_markers.h"

namespace {

using std::chrono::milliseconds;

const std::vector<std::string> kValues = {
    "",
    "-1",
    "0",
    "99999999999999999999999",
    "1e400",
    "nan",
    "-inf",
    "-9G",
    "0p",
    "1,",
    ",,,,,",
    ":",
    "0:0,",
    "%",
    "[",
    "1-",
    "-1-70000",
    "1.5.5",
    " 7",
    std::string(4000, '9'),
    std::string(300, 'k'),
};

// Options whose value is not a host name (those would reach the resolver).
const char *const kOptions[] = {"-b",
                                "-f",
                                "-i",
                                "-l",
                                "-n",
                                "-p",
                                "-t",
                                "-w",
                                "-x",
                                "-y",
                                "-F",
                                "-L",
                                "-M",
                                "-P",
                                "-S",
                                "-T",
                                "-Z",
                                "--bounceback",
                                "--bounceback-congest",
                                "--histograms",
                                "--connect-only",
                                "--isochronous",
                                "--local-only",
                                "--near-congestion",
                                "--permit-key",
                                "--tap-dev",
                                "--bounceback-txdelay",
                                "--bounceback-hold",
                                "--bounceback-period",
                                "--txstart-time",
                                "--txdelay-time",
                                "--fq-rate",
                                "--connect-retries",
                                "--ipg",
                                "--permit-key-timeout",
                                "--burst-size",
                                "--burst-period",
                                "--tos-override",
                                "--tcp-rx-window-clamp",
                                "--tcp-write-prefetch",
                                "--NUM_REPORT_STRUCTS"};

// Each mode ends by itself within a moment once the options are taken: a
// client towards a port nobody serves. (A server would wait for tests; its
// option checks are covered by the table of command lines.)
const std::vector<std::vector<std::string>> kModes = {
    {"-c", "127.0.0.1", "-p", "1", "-t", "0.05", "--no-udp-fin", "-u"},
    {"-c", "127.0.0.1", "-p", "1", "-t", "0.05"}};

std::vector<std::string> words_for(const std::vector<std::string> &mode, const std::string &option,
                                   const std::string &value) {
    std::vector<std::string> words = mode;
    // "=" reaches optional arguments too; required ones take it the same way.
    if (option.rfind("--", 0) == 0) {
        words.push_back(option + "=" + value);
    } else {
        words.push_back(option);
        words.push_back(value);
    }
    return words;
}

std::string where(const std::vector<std::string> &mode, const std::string &option,
                  const std::string &value) {
    return (mode.back() == "-u" ? "udp " : "tcp ") + option + " '" + value.substr(0, 20) +
           (value.size() > 20 ? "...'" : "'");
}

// What the parser made of one command line.
struct Parsed {
    bool hung = false;
    int status = -1;          // exit status of the copy; kAccepted when the parser returned
    int signal = 0;           // signal that ended the copy, 0 for none
    std::string err;          // what it printed on standard error and output
    std::string fingerprint;  // the record it left, when accepted
};

constexpr int kAccepted = 100;  // the copy's own status after the parser returned
constexpr int kBroken = 101;    // the record left does not hold together

void append_text(std::string *out, const char *text) {
    *out += text ? text : "(null)";
    out->push_back('\0');
}

// The whole record as bytes: the numbers, the texts by content (not where they
// are), and the markers the checks leave for the run.
std::string fingerprint(const thread_Settings &s) {
    thread_Settings numbers;
    std::memcpy(static_cast<void *>(&numbers), &s, sizeof numbers);
    numbers.input_file = numbers.host = numbers.hidden_text = numbers.local_host = nullptr;
    numbers.output_file = numbers.bind_device = numbers.host_device = nullptr;
    numbers.ssm_source = numbers.isoch_spec = numbers.histogram_spec = nullptr;
    numbers.congestion_algo = numbers.transfer_id_text = numbers.buf = nullptr;
    numbers.input_stream = nullptr;
    std::memset(static_cast<void *>(&numbers.await), 0, sizeof numbers.await);
    std::string out(reinterpret_cast<const char *>(&numbers), sizeof numbers);
    for (const char *text :
         {s.input_file, s.host, s.hidden_text, s.local_host, s.output_file, s.bind_device,
          s.host_device, s.ssm_source, s.isoch_spec, s.histogram_spec, s.congestion_algo}) {
        append_text(&out, text);
    }
    out.push_back(settings_markers.run_forever ? 'F' : '-');
    out.push_back(settings_markers.l2checks ? 'L' : '-');
    out.push_back(settings_markers.bounceback_no_quickack ? 'Q' : '-');
    return out;
}

// What the rest of the program takes for granted in a record the checks let through.
std::string broken_rule(const thread_Settings &s) {
    if (s.buf_len < 1 || s.buf_len > (1 << 30)) return "buf_len " + std::to_string(s.buf_len);
    if (s.interval_mode == kInterval_Time && s.interval_usec < 5000)
        return "interval_usec " + std::to_string(s.interval_usec);
    if (!(s.option_flags & OPT_TIME_MODE) && !(s.test_flags & TEST_INFINITE) && s.amount == 0)
        return "a byte count of 0";
    if ((s.test_flags & TEST_HISTOGRAM) && s.histogram_binwidth < 1)
        return "histogram_binwidth " + std::to_string(s.histogram_binwidth);
    if (s.num_report_structs < 0)
        return "num_report_structs " + std::to_string(s.num_report_structs);
    return "";
}

[[noreturn]] void parse_in_child(const std::vector<std::string> &words, int result_fd) {
    std::vector<std::string> argv_words = {"toril"};
    argv_words.insert(argv_words.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    auto *s = new thread_Settings;
    Settings_Initialize(s);
    Settings_ParseCommandLine(static_cast<int>(argv_words.size()), argv.data(), s);
    const std::string broken = broken_rule(*s);
    if (!broken.empty()) {
        fprintf(stderr, "record does not hold together: %s\n", broken.c_str());
        fflush(stderr);
        _exit(kBroken);
    }
    const std::string print = fingerprint(*s);
    for (size_t done = 0; done < print.size();) {
        const ssize_t n = write(result_fd, print.data() + done, print.size() - done);
        if (n <= 0) _exit(kBroken);
        done += static_cast<size_t>(n);
    }
    Settings_Destroy(s);
    fflush(nullptr);
    _exit(kAccepted);
}

// Reads both pipes to their end (bounded), then collects the copy.
Parsed parse_in_fork(const std::vector<std::string> &words) {
    Parsed parsed;
    int err_pipe[2], result_pipe[2];
    if (pipe(err_pipe) != 0 || pipe(result_pipe) != 0) {
        parsed.hung = true;
        return parsed;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        testsupport::die_with_parent(getppid());
        close(err_pipe[0]);
        close(result_pipe[0]);
        // A few refusals are printed on standard output: both streams are kept.
        dup2(err_pipe[1], STDERR_FILENO);
        dup2(err_pipe[1], STDOUT_FILENO);
        parse_in_child(words, result_pipe[1]);
    }
    close(err_pipe[1]);
    close(result_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {result_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&parsed.err, &parsed.fingerprint};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
            parsed.hung = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    if (parsed.hung) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) parsed.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) parsed.signal = WTERMSIG(status);
    return parsed;
}

bool has_sanitizer_report(const std::string &err) {
    return err.find("runtime error") != std::string::npos ||
           err.find("Sanitizer") != std::string::npos;
}

std::string option_name(const testing::TestParamInfo<const char *> &info) {
    std::string name;
    for (const char *p = info.param; *p; ++p) {
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
}

class HostileValues : public testing::TestWithParam<const char *> {};

TEST_P(HostileValues, ParserTakesOrRefusesEachValue) {
    const std::string option = GetParam();
    for (const auto &mode : kModes) {
        for (const std::string &value : kValues) {
            const Parsed p = parse_in_fork(words_for(mode, option, value));
            const std::string at = where(mode, option, value);
            ASSERT_FALSE(p.hung) << at << ": the parser did not end";
            EXPECT_EQ(p.signal, 0) << at << p.err;
            EXPECT_FALSE(has_sanitizer_report(p.err)) << at << p.err;
            if (p.status == kAccepted) continue;
            // A refusal is status 1 with its reason on standard error.
            EXPECT_EQ(p.status, 1) << at << p.err;
            EXPECT_TRUE(!p.err.empty() && p.err.back() == '\n') << at << " refused silently";
        }
    }
}

// One run of the program: ends by itself, or ends on SIGINT when the value
// asked for a long test.
void run_program(const std::vector<std::string> &words, const std::string &at) {
    std::vector<std::string> argv = {TORIL_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    testsupport::Background program;
    ASSERT_TRUE(program.start(argv)) << at;
    if (!program.wait(milliseconds(1500))) {
        kill(program.pid(), SIGINT);
        // A connect loop without a pause may leave many reports to print first.
        ASSERT_TRUE(program.wait(milliseconds(10000)))
            << at << ": still running 10 s after SIGINT\n"
            << program.err().substr(0, 2000);
    }
    const testsupport::RunResult r = program.result();
    EXPECT_TRUE(r.exit_code >= 0 && r.exit_code <= 2) << at << " status " << r.exit_code << r.err;
    EXPECT_FALSE(has_sanitizer_report(r.err)) << at << r.err;
}

TEST_P(HostileValues, ProgramRunsOnceForEachDistinctRecord) {
    const std::string option = GetParam();
    for (const auto &mode : kModes) {
        std::map<std::string, std::string> runs;  // record -> first value that left it
        for (const std::string &value : kValues) {
            const Parsed p = parse_in_fork(words_for(mode, option, value));
            if (p.status == kAccepted) runs.emplace(p.fingerprint, value);
        }
        for (const auto &run : runs) {
            const std::string &value = run.second;
            const std::string at = where(mode, option, value);
            run_program(words_for(mode, option, value), at);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Options, HostileValues, testing::ValuesIn(kOptions), option_name);

}  // namespace
