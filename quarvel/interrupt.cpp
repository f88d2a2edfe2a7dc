#include "quarvel/interrupt.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "common/exit_status.h"
#include "common/signals.h"
#include "common/thread.h"

std::atomic<int> nflag_c{0};

static_assert(std::atomic<int>::is_always_lock_free, "nflag_c is read by the signal handler");

namespace {

// The time a stop by SIGTERM or SIGINT may take (0: none, the process ends at
// once), and whether one is under way.
std::atomic<int64_t> graceful_limit_ms{0};
std::atomic<int> stopping{0};

// A failure noted before the signal (a stream that never connected, a
// listener that could not bind) still decides the status.
void end_now() {
    fflush(nullptr);
    _exit(exit_status());
}

}  // namespace

void quarvel_interrupt(int signo) {
    pthread_t expected = pthread_t();
    if (!sThread.compare_exchange_strong(expected, pthread_self()) &&
        pthread_equal(expected, pthread_self())) {
        sig_exit(signo);
    }
    sInterupted = signo;
    if (nflag_c.load() == 1) end_now();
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

void quarvel_graceful_stop(int64_t limit_ms) {
    graceful_limit_ms = limit_ms;
}
