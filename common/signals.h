// Signals of the traffic generators: the process-wide interrupt flag, the
// interrupt handler, the one-shot alarm of timed tests and the immediate exit.
//
// sInterupted is 0 while the test runs. Signal handlers store the signal number
// in it, writen/recvn store 1 on a fatal socket error, and toril's reporter
// clears the alarm of a timed test (SIGALRM, never a user's interrupt) when it
// has nothing to work on. Every traffic loop reads it on each pass.
// It is a lock-free atomic so that signal handlers and any thread may read and
// write it without a data race; a stale read only delays a stop by one call.
//
// sThread is the thread that took the first interrupt (zero before). A second
// interrupt on that same thread ends the process at once (sig_exit).
//
// sig_install runs once, first thing in main, before any thread starts; the
// rest may be called from any thread. A handler uses only the thread
// library's signal-safe release (thread_release_nonterm) and plain writes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

extern std::atomic<int> sInterupted;
extern std::atomic<pthread_t> sThread;

using SigfuncPtr = void (*)(int);

// Installs handler for signo with an empty mask; SIGALRM without automatic
// restart of interrupted calls (so a blocked read returns when a timed test
// ends), every other signal with restart. Returns the previous handler, or
// SIG_ERR.
SigfuncPtr my_signal(int signo, SigfuncPtr handler);

// The interrupt handler of a program whose first interrupt lets its running
// tests end (toril; quarvel has its own, quarvel/interrupt.h):
//   SIGINT: the first one (or one on another thread than sThread) records
//     sThread (first only), releases the non-terminating threads
//     (thread_release_nonterm) and then sets sInterupted to 2, so a listener
//     that stops on the flag finds its share already released; one on sThread
//     again calls sig_exit.
//   SIGTERM, SIGALRM: on sThread, sig_exit; SIGTERM then releases the
//     non-terminating threads; then sInterupted = the signal.
void Sig_Interupt(int signo);

// Step one of main: installs the program's interrupt handler (Sig_Interupt or
// the program's own; not null) for SIGTERM, SIGINT and SIGALRM, run with errno
// kept for the interrupted code, and ignores SIGPIPE (a peer that goes away
// makes writes fail with EPIPE instead of killing the process). sThread starts
// at zero.
void sig_install(SigfuncPtr handler);

// The first call flushes every output stream and ends the process at once with
// exit_status() (no exit handlers: other threads may still be using what they
// would destroy). Later calls return.
void sig_exit(int signo);

// Arms a one-shot real-time interval timer (SIGALRM) after usecs
// microseconds; 0 disarms. A negative value prints the warning
// "set_itimer value invalid" and changes nothing.
void set_itimer(int64_t usecs);
// Cancels the timer.
void disarm_itimer();
