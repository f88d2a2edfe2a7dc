#include "common/signals.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/exit_status.h"
#include "common/thread.h"
#include "common/warn.h"

std::atomic<int> sInterupted{0};
std::atomic<pthread_t> sThread{pthread_t()};

static_assert(std::atomic<int>::is_always_lock_free, "sInterupted is written by signal handlers");
static_assert(std::atomic<pthread_t>::is_always_lock_free, "sThread is written by signal handlers");
static_assert(std::atomic<SigfuncPtr>::is_always_lock_free,
              "the handler is read by signal handlers");

namespace {

// The program's interrupt handler, as sig_install was given it.
std::atomic<SigfuncPtr> interrupt_handler{nullptr};
std::atomic<int> exiting{0};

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

// Every interrupt runs the program's handler; errno is the interrupted code's.
void on_interrupt(int signo) {
    const int saved_errno = errno;
    interrupt_handler.load()(signo);
    errno = saved_errno;
}

}  // namespace

void Sig_Interupt(int signo) {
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

SigfuncPtr my_signal(int signo, SigfuncPtr handler) {
    struct sigaction now = {};
    struct sigaction before = {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    now.sa_flags = (signo == SIGALRM) ? 0 : SA_RESTART;
    if (sigaction(signo, &now, &before) < 0) return SIG_ERR;
    return before.sa_handler;
}

void sig_install(SigfuncPtr handler) {
    interrupt_handler = handler;
    sThread = pthread_t();
    my_signal(SIGTERM, on_interrupt);
    my_signal(SIGINT, on_interrupt);
    my_signal(SIGALRM, on_interrupt);
    my_signal(SIGPIPE, SIG_IGN);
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
