// Running the built programs from tests, as a user would.
//
// Every wait is bounded, output is captured into temporary files (so a chatty
// child never blocks on a full pipe) and every child is stopped by its PID.
// Each child leads a process group of its own and is sent SIGKILL by the
// kernel when the thread that started it ends (so a test runner killed on
// its time limit leaves nothing behind); when a child ends or is stopped,
// whatever is left in its group is killed with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int exit_code = -1;      // exit status, or 128 + signal number
    bool timed_out = false;  // the child was killed after the time limit
    std::string out;         // standard output
    std::string err;         // standard error
};

struct RunOptions {
    std::chrono::milliseconds timeout{10000};
    std::string cwd;                     // empty: the test's own directory
    std::vector<std::string> env;        // extra NAME=VALUE entries
    std::vector<std::string> unset_env;  // names removed from the environment
    std::string stdin_text;              // fed on standard input, then closed
    // A program that detaches a daemon of its own: what is left in its group
    // when it ends by itself is that daemon, which the test stops by its PID
    // (killing the group could catch the daemon before it left it).
    bool detaches = false;
};

// Runs argv[0] with its arguments to completion. A child still running at the
// time limit is killed, timed_out is set and the test fails: a run that must
// end by itself and did not is a hang, never a pass.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// For a test's own fork(): call first in the child. The child gets SIGKILL
// when the forking thread ends, and ends at once if that happened already.
void die_with_parent(pid_t parent);

// Polls ready() every few milliseconds until it is true; false after limit.
bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit);

// A child left running while the test talks to it.
class Background {
  public:
    Background() = default;
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    ~Background();  // stops the child if it is still running

    bool start(const std::vector<std::string> &argv, const RunOptions &opts = {});
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the child to end by itself; false when it did not within the limit.
    bool wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after a grace period; returns the collected result.
    RunResult stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Output so far.
    std::string out() const;
    std::string err() const;
    // Polls standard output until it contains text; false after the limit.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit) const;
    // The same for standard error.
    bool wait_for_err(const std::string &text, std::chrono::milliseconds limit) const;
    // Waits until standard output has a line with prefix followed by a number
    // and returns that number (for "Server listening on TCP port 40123"); -1
    // when no such line came within the limit or the child ended first.
    long wait_for_number_after(const std::string &prefix, std::chrono::milliseconds limit);
    RunResult result() const;  // valid after wait() returned true or stop()

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool detaches_ = false;  // see RunOptions::detaches
    std::string out_path_, err_path_;
};

// A fresh directory under the system's temporary folder, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

}  // namespace testsupport
