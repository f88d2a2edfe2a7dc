// One deadline per test, enforced without a process-wide signal.
//
// A test's thread may be blocked in a read, a write or a connect on its
// socket when its time is up, when the peer's control connection goes away
// (a connect-back test) or when the server is told to stop (SIGINT,
// SIGTERM). One watchdog thread, started by the first watch and shared by
// every test, then shuts that socket down, so the blocked call returns and
// the test ends its own way (final report, close). A test can only reach its
// own sockets: one peer's request never ends another's test.
//
// The watchdog probes a control connection by sending one byte every half
// second (our client and the older ones read and drop whatever the server
// sends while they wait for it to close); a peer that has closed answers
// with a reset. Any thread may call these; a watch must be removed before
// the control connection is closed.
#pragma once

#include <cstdint>

// Starts the watchdog now (a server does so before its first test, so that
// its thread is there from the start); watches start it otherwise.
void deadline_start();

// Watches fd until deadline_us (monotonic microseconds; 0: no deadline) and,
// when control_fd >= 0, while that connection is open; then shuts it down
// (how: SHUT_RD for a receiving test, SHUT_RDWR for a sending one). The watch
// holds its own descriptor of the socket, so the test may close fd before
// it ends the watch. With idle_us > 0 a TCP socket whose bytes acknowledged
// and received have not moved for that long is shut down too (a peer that
// stopped reading or sending). Returns the watch's id (0 when fd could not
// be held).
int deadline_watch(int fd, int64_t deadline_us, int control_fd = -1, int how = 2,
                   int64_t idle_us = 0);
// Ends a watch (before its socket is closed). Ids <= 0 are ignored.
void deadline_unwatch(int id);
// True when the watch's socket was shut down by the watchdog.
bool deadline_fired(int id);
// Probes a control connection now: false when the peer has closed it (a
// reset came back within wait_ms) or it failed.
bool deadline_control_alive(int control_fd, int wait_ms);
