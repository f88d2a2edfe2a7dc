// What each peer address of a quarvel server holds, against the server's
// limits: connections (TCP headers still arriving and tests running), the
// streams it sends (its tests) and the return streams the server sends it,
// and the tests of all peers together.
//
// A peer over a limit is refused with one line on standard error
// ("refused test from 198.18.0.20: 17 streams, 16 allowed"); when a flood of
// refusals comes, at most kRefusalLinesPerSecond lines a second are printed
// and the rest are counted into the next line that is.
//
// Every admit that returns true must be matched by its release when the
// connection or test ends. All functions take one process-wide mutex; any
// thread may call them.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>

#include "quarvel/notice.h"
#include "quarvel/settings.h"

constexpr int kRefusalLinesPerSecond = 20;

// A refusal below also fills *why (when given) with the notice that tells the
// client (quarvel/notice.h).

// A new connection (or the first datagram of a UDP test) from peer's address:
// false, with the refusal line, when the address already has max_per_host.
bool peers_admit_connection(const sockaddr_storage &peer, const ServerLimits &limits,
                            Notice *why = nullptr);
void peers_release_connection(const sockaddr_storage &peer);

// A test whose traffic peer sends: its place (> 0), or 0, with the line, when
// max_tests run in all or the address runs max_streams streams already.
//
// A UDP test is admitted unstarted: its sender has sent only its first
// datagram, which anyone can forge. When max_tests run, a new test pushes
// out the oldest unstarted one (which then ends: peers_test_pushed_out), so
// that forged first datagrams cannot keep every place taken. An honest
// client sends its next datagram at once and is started within moments.
int64_t peers_admit_test(const sockaddr_storage &peer, const ServerLimits &limits,
                         bool unstarted = false, Notice *why = nullptr);
// The unstarted test of slot has received its second datagram.
void peers_test_started(int64_t slot);
// True when a newer test has taken the place of slot.
bool peers_test_pushed_out(int64_t slot);
void peers_end_test(const sockaddr_storage &peer, int64_t slot);

// A return test of streams streams towards peer's address: false, with the
// line, when streams is above max_streams, or the address would then receive
// more than max_streams return streams, or max_tests run in all.
bool peers_admit_return(const sockaddr_storage &peer, int32_t streams, const ServerLimits &limits,
                        Notice *why = nullptr);
// An admitted return test of streams streams has ended.
void peers_end_return(const sockaddr_storage &peer, int32_t streams);

// Tests running in all (for tests and the listener's own checks).
int peers_tests_running();
// Forgets every address (tests only).
void peers_reset();

// Prints one refusal line ("%s\n" of the formatted text), within the rate
// above. Also used for trims and timeouts of peers' requests.
void peers_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The address of peer as text (no port), for the lines above.
void peers_host_text(const sockaddr_storage &peer, char *out, size_t size);
