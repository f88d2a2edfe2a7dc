// quarvel's interrupt handler and the state it reads: the NAT wait flag and
// the bounded stop of a server.
//
// main installs quarvel_interrupt with sig_install (common/signals.h) for
// SIGTERM, SIGINT and SIGALRM; it shares sInterupted, sThread and sig_exit
// with the rest of the signal machinery. quarvel_graceful_stop is called at
// most once, from main, before any thread starts; nflag_c is written by the
// client thread and read by the handler.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while a NAT client waits for the server's connection or hello; a signal
// then ends the process at once.
extern std::atomic<int> nflag_c;

// The first signal records sThread, a later one on it calls sig_exit;
// sInterupted = the signal. While nflag_c is 1 the process ends at once.
// Otherwise sInterupted = 1, a 1 ms pause, then SIGALRM releases the
// non-terminating threads (with 14) and any other signal ends the process
// (see quarvel_graceful_stop for a server). The process's status is
// exit_status(): 0 unless a network failure was noted before.
void quarvel_interrupt(int signo);

// For a server: a first SIGTERM or SIGINT no longer ends the process at once.
// It releases the non-terminating threads, so the process ends once its tests
// have ended with their final lines, and arms the alarm: the process ends at
// the latest limit_ms later. A second signal, or the alarm, ends it at once.
// 0 (the default) keeps the immediate end.
void quarvel_graceful_stop(int64_t limit_ms);
