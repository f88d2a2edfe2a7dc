/*
 * Starts test child programs with every wait bounded and their output captured in temporary files.
 * spawn forks a child that leads its own process group, gets SIGKILL when its parent thread ends,
 * reads standard input from an unlinked file or /dev/null and execs argv. Background owns one such
 * child and its output files, reaps it only inside running(), and kills what is left in its group
 * unless detaches is set. run wraps a Background with a timeout and reports a gtest failure;
 * TempDir is a directory removed with its contents.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// mkstemps fills the six X's and keeps the tag as a suffix, e.g. tag ".out" gives a name ending in
// ".out"; the file is created and closed but left on disk, and "" means failure.
std::string make_temp_file(const char *tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ttXXXXXX").string();
    tmpl += tag;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(std::strlen(tag)));
    if (fd < 0) return "";
    close(fd);
    return std::string(buf.data());
}

// Shell-style codes: a child killed by signal 9 gives 137; a state that is neither exit nor signal
// gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Forks and execs; the child's output goes to the given files.
pid_t spawn(const std::vector<std::string> &argv, const RunOptions &opts,
            const std::string &out_path, const std::string &err_path) {
    // Standard input comes from an already unlinked file, so nothing is left
    // to remove whatever becomes of the child.
    int in_fd = -1;
    // The ofstream temporary is flushed and closed at the end of its statement, before the
    // read-only reopen; the open descriptor keeps the unlinked contents readable. Empty stdin_text
    // means /dev/null.
    if (!opts.stdin_text.empty()) {
        const std::string in_path = make_temp_file(".in");
        if (in_path.empty()) return -1;
        std::ofstream(in_path) << opts.stdin_text;
        in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        unlink(in_path.c_str());
        if (in_fd < 0) return -1;
    }
    // Taken before fork so the child can tell, through die_with_parent, whether its parent is
    // already gone.
    const pid_t parent = getpid();
    pid_t pid = fork();
    // Both the parent and a failed fork (-1) return here; the parent closes its copy of the input
    // descriptor, the child keeps its own.
    if (pid != 0) {
        // Set on both sides, so a kill of the group never misses the child.
        if (pid > 0) setpgid(pid, pid);
        if (in_fd >= 0) close(in_fd);
        return pid;
    }
    // Child.
    setpgid(0, 0);
    die_with_parent(parent);
    int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    // No O_CREAT: the output files must already exist, as make_temp_file leaves them.
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // Setup failures exit 126, a failed exec 127 and a dead parent 125; the parent sees these as
    // ordinary exit codes, since start already succeeded.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    for (const auto &name : opts.unset_env) unsetenv(name.c_str());
    // putenv keeps the pointer itself, so each entry gets its own heap copy that must live until
    // exec.
    for (const auto &kv : opts.env) putenv(strdup(kv.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
}

std::string shown(const std::vector<std::string> &argv) {
    std::string text;
    for (const std::string &a : argv) {
        if (!text.empty()) text += ' ';
        text += a.size() > 60 ? a.substr(0, 60) + "..." : a;
    }
    return text;
}

}  // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The getppid check covers a parent that ended between fork and prctl, which the death signal
// would miss; the child then exits with 125.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
}

bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A failed start returns exit_code -1 with a test failure; on timeout the child gets 500 ms of
// grace, and at most 2000 characters of each output go into the message.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts) {
    Background child;
    RunResult r;
    if (!child.start(argv, opts)) {
        ADD_FAILURE() << "could not start " << shown(argv);
        return r;
    }
    if (!child.wait(opts.timeout)) {
        r = child.stop(std::chrono::milliseconds(500));
        r.timed_out = true;
        ADD_FAILURE() << "still running after " << opts.timeout.count()
                      << " ms, killed: " << shown(argv) << "\n"
                      << r.out.substr(0, 2000) << r.err.substr(0, 2000);
        return r;
    }
    return child.result();
}

// The output files are unlinked here, so out(), err() and result() must be called before the
// Background goes.
Background::~Background() {
    if (pid_ > 0 && !reaped_) stop(std::chrono::milliseconds(500));
    if (!out_path_.empty()) unlink(out_path_.c_str());
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

bool Background::start(const std::vector<std::string> &argv, const RunOptions &opts) {
    // A second start (after the first child ended) begins afresh.
    if (pid_ > 0 && !reaped_) stop(std::chrono::milliseconds(500));
    if (!out_path_.empty()) unlink(out_path_.c_str());
    if (!err_path_.empty()) unlink(err_path_.c_str());
    status_ = 0;
    out_path_ = make_temp_file(".out");
    err_path_ = make_temp_file(".err");
    if (out_path_.empty() || err_path_.empty() || argv.empty()) return false;
    pid_ = spawn(argv, opts, out_path_, err_path_);
    reaped_ = false;
    detaches_ = opts.detaches;
    return pid_ > 0;
}

bool Background::running() {
    if (pid_ <= 0 || reaped_) return false;
    // Looked at without reaping: while the child is a zombie its ID cannot be
    // taken by another process, so its group can be killed safely.
    siginfo_t info{};
    // A failing waitid or no exited child means the child counts as running; only an exited child
    // is reaped below, once.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
        return true;
    }
    if (!detaches_) kill(-pid_, SIGKILL);  // whatever it started and left behind
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    reaped_ = true;
    return false;
}

bool Background::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reaped_;
}

// SIGTERM goes to the leader only; if it outlives the grace, the whole group and the leader get
// SIGKILL and up to 5 s more. result() reports -1 while the child is unreaped.
RunResult Background::stop(std::chrono::milliseconds grace) {
    if (running()) {
        kill(pid_, SIGTERM);
        if (!wait(grace)) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            wait(std::chrono::milliseconds(5000));
        }
    }
    return result();
}

std::string Background::out() const {
    return read_file(out_path_);
}
std::string Background::err() const {
    return read_file(err_path_);
}

bool Background::wait_for_output(const std::string &text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
}

bool Background::wait_for_err(const std::string &text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, limit);
}

long Background::wait_for_number_after(const std::string &prefix, std::chrono::milliseconds limit) {
    long number = -1;
    bool ended = false;
    wait_until(
        [&] {
            const std::string text = out();
            for (size_t at = text.find(prefix); at != std::string::npos;
                 at = text.find(prefix, at + 1)) {
                const size_t digits = at + prefix.size();
                // The digits must be followed by something, so a line still being written is not
                // read early, and at most 9 digits keep stol within any long: "port 40123\n" gives
                // 40123, while output ending in "port 401" keeps waiting.
                const size_t end = text.find_first_not_of("0123456789", digits);
                // Only a whole number: the line must have gone past its digits.
                if (end == std::string::npos || end == digits || end - digits > 9) continue;
                number = std::stol(text.substr(digits, end - digits));
                return true;
            }
            // Output is read before running() is asked, so a child that printed the line and then
            // exited is still caught; a child that ended without it stops the wait with -1.
            ended = !running();
            return ended;
        },
        limit);
    return number;
}

RunResult Background::result() const {
    RunResult r;
    r.exit_code = reaped_ ? decode_status(status_) : -1;
    r.out = out();
    r.err = err();
    return r;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ttdirXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ignored_ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored_ec);
}

}  // namespace testsupport
