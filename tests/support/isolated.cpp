/*
 * Forks a child that moves into a new network namespace and runs body there. The parent collects
 * everything the child writes to stderr through a pipe, then reaps the child and turns its end
 * into a status.
 */
#include "tests/support/isolated.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

ChildResult run_isolated(const std::function<void()> &body) {
    ChildResult result;
    int pipefd[2];
    if (pipe(pipefd) != 0) return result;
    // Buffered output is flushed before fork so that the parent and the child do not both write
    // the same bytes.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], STDERR_FILENO);
        // A bare network namespace needs privilege; without it, a user namespace created along
        // with it can still provide one.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            _exit(kNoIsolation);
        }
        body();
        fflush(nullptr);
        _exit(0);
    }
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return result;
    }
    char buf[512];
    // Only idle 100 ms polls add to waited_ms, so the 20 s limit counts silent time; reading stops
    // at EOF once the child's stderr is closed.
    for (int waited_ms = 0; waited_ms < 20000;) {
        pollfd p = {pipefd[0], POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready == 0) {
            waited_ms += 100;
            continue;
        }
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        result.err.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    // A child that has not ended when reading stops is killed, then reaped.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // A signal death becomes 128 + signal, so SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testsupport
