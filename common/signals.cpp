#include "common/signals.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "common/exit_status.h"
#include "common/thread.h"
#include "common/warn.h"

std::atomic<int> sInterupted{0};
std::atomic<pthread_t> sThread{pthread_t()};

static_assert(std::atomic<int>::is_always_lock_free, "sInterupted is written by signal handlers");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "sThread is written by signal handlers");

namespace {

std::atomic<ToolVariant> handler_variant{ToolVariant::kToril};
std::atomic<const std::atomic<int> *> nat_wait{nullptr};
std::atomic<int> exiting{0};
// quarvel's server: the time a stop by SIGTERM or SIGINT may take (0: none,
// the process ends at once), and whether one is under way.
std::atomic<int64_t> graceful_limit_ms{0};
std::atomic<int> stopping{0};

bool on_first_thread() {
    const pthread_t first = sThread.load();
    return first != pthread_t() && pthread_equal(first, pthread_self());
}

// A failure noted before the signal (a stream that never connected, a
// listener that could not bind) still decides the status.
void end_now() {
    fflush(nullptr);
    _exit(exit_status());
}

void toril_interrupt(int signo) {
    if (signo == SIGINT) {
        pthread_t expected = pthread_t();
        if (sThread.compare_exchange_strong(expected, pthread_self()) ||
            !pthread_equal(expected, pthread_self())) {
            // The release comes first: a listener that sees the flag ends and
            // takes its share back, which would leave nothing to release.
            thread_release_nonterm(signo);
            sInterupted = 2;
        } else {
            sig_exit(signo);
        }
        return;
    }
    if (on_first_thread()) sig_exit(signo);
    if (signo == SIGTERM) thread_release_nonterm(signo);
    sInterupted = signo;
}

void quarvel_interrupt(int signo) {
    pthread_t expected = pthread_t();
    if (!sThread.compare_exchange_strong(expected, pthread_self()) &&
        pthread_equal(expected, pthread_self())) {
        sig_exit(signo);
    }
    sInterupted = signo;
    const std::atomic<int> *waiting = nat_wait.load();
    if (waiting && waiting->load() == 1) end_now();
    sInterupted = 1;
    const timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (signo == SIGALRM) {
        // The time of a stop under way is up.
        if (stopping.load() != 0) end_now();
        thread_release_nonterm(SIGALRM);
        return;
    }
    const int64_t limit_ms = graceful_limit_ms.load();
    if (limit_ms <= 0 || stopping.exchange(1) != 0) end_now();
    // A server: its tests see the flag, end and print their final lines;
    // the alarm ends the process if they take longer than the limit.
    thread_release_nonterm(signo);
    itimerval timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(limit_ms / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

SigfuncPtr my_signal(int signo, SigfuncPtr handler) {
    struct sigaction now = {};
    struct sigaction before = {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    now.sa_flags = (signo == SIGALRM) ? 0 : SA_RESTART;
    if (sigaction(signo, &now, &before) < 0) return SIG_ERR;
    return before.sa_handler;
}

void Sig_Interupt(int signo) {
    const int saved_errno = errno;
    if (handler_variant.load() == ToolVariant::kQuarvel) {
        quarvel_interrupt(signo);
    } else {
        toril_interrupt(signo);
    }
    errno = saved_errno;
}

void sig_install(ToolVariant variant, const std::atomic<int> *nat_wait_flag) {
    handler_variant = variant;
    nat_wait = nat_wait_flag;
    sThread = pthread_t();
    my_signal(SIGTERM, Sig_Interupt);
    my_signal(SIGINT, Sig_Interupt);
    my_signal(SIGALRM, Sig_Interupt);
    my_signal(SIGPIPE, SIG_IGN);
}

void sig_graceful_stop(int64_t limit_ms) {
    graceful_limit_ms = limit_ms;
}

void sig_exit(int) {
    if (exiting.exchange(1) != 0) return;
    end_now();
}

void set_itimer(int64_t usecs) {
    if (usecs < 0) {
        WARN("set_itimer value invalid");
        return;
    }
    itimerval timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(usecs / 1000000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(usecs % 1000000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_itimer() {
    itimerval timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
}
