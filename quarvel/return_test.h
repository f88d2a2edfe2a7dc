// A return test that a quarvel server runs for a peer: the reverse direction
// of a dual or tradeoff test, sent by client records of the server's own.
//
// It is shared by the test that asked for it (the peer's own half) and by each
// of its streams; each of them lets go once (return_test_release) and the last
// one ends it in the peer counts (peers_end_return) and closes the control
// connection.
//
// TCP: the connection the request came on is the control connection. It
// belongs to the return test from the moment the test is made: the peer's own
// half reads its traffic from it but leaves closing it to the return test. A
// return stream connects and sends only while the peer keeps that connection
// open; once the peer has closed it (or reset it, or gone) every stream ends.
// A peer that closes only its sending side, as our own client does, keeps it
// open. So that closing it is seen at once, the server sends one byte on it
// when the peer's half has ended while return streams still run: a peer that
// then closes its socket with the byte unread answers with a reset.
//
// UDP: no control connection (the request's sender has answered the
// challenge, quarvel/challenge.h); the test ends by its deadline.
//
// Every return test ends at the latest max_test_time after it was made.
// Functions may be called from any thread holding a reference.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "quarvel/settings.h"

struct GroupReport;

struct ReturnTest {
    sockaddr_storage peer;
    GroupReport *group;  // its streams' sum report: its maker's reference
    int32_t streams;
    int control_fd;           // -1 for UDP
    int64_t deadline_ms;      // monotonic
    int64_t idle_ms;          // a stream that moved nothing for this long ends
    int64_t connect_wait_ms;  // longest wait for a stream's connection
    std::atomic<int> refs;
    std::atomic<bool> closed;
    std::atomic<bool> keep_sent;  // the one byte has gone out
    std::atomic<bool> probed;     // its answer was awaited once
};

// A return test of streams streams towards peer, with control_fd (TCP, or -1),
// limits as the server's. Holds streams + 1 references: one for each stream
// record and one for the peer's own half.
ReturnTest *return_test_create(const sockaddr_storage &peer, int32_t streams, int control_fd,
                               const ServerLimits &limits);

// Lets go of one reference; the last one ends the test in the peer counts,
// lets go of the streams' group report and closes the control connection.
// Null is ignored.
void return_test_release(ReturnTest *test);

// False once the peer has closed or reset the control connection, or the
// deadline has passed. Looks at the connection without waiting, except the
// first time it finds, with before_sending set, that the peer has closed its
// sending side: then the one byte goes out and its answer is awaited for
// about two round trips of the connection (a peer that has gone answers with
// a reset), so that a stream sends nothing to a peer that has left.
bool return_test_going(ReturnTest *test, bool before_sending = false);

// The peer's own half has read the end of its traffic: while return streams
// still hold the test, one byte goes out on the control connection (see above).
void return_test_peer_half_ended(ReturnTest *test);
