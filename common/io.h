// Reads and writes of an exact byte count that honour the interrupt flag.
//
// The caller owns the buffers; nothing is kept. Any thread may call these on
// its own descriptors. A fatal socket error in writen or recvn is reported once
// (warn_errno) and handed back to the caller, whose stream it ends; it does not
// stop the other traffic loops of the process. recv_exact, the one loop that
// receives an exact length, prints nothing and leaves the error in errno.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/clock.h"

// Writes len bytes. *write_calls (may be NULL) counts every write system call,
// failed ones included. Returns 0 without writing when len <= 0 or sInterupted
// is already set. EINTR retries unless sInterupted is set. EAGAIN/EWOULDBLOCK
// (a send timeout, SO_SNDTIMEO) stops quietly; any other error warns
// "writen fatal" and stops. Either way *error (may be NULL) gets the error
// number, 0 otherwise, and sInterupted is left alone. Returns the bytes
// written, also after an error. Never raises SIGPIPE on a socket (other
// descriptors rely on the program ignoring it).
int writen(int fd, const void *buf, int len, int *write_calls, int *error = nullptr);

// True for the error numbers after which writen's caller may go on writing
// to the same descriptor (the send timed out).
inline bool writen_timed_out(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// What a signal does to recv_exact.
enum class RecvSignals {
    // A wait the caller bounds with its own signals (an alarm): the interrupt
    // flag is looked at before every read and ends the receive when set
    // (errno 0), and a read a signal interrupted ends it at once (EINTR).
    kEnd,
    // A wait only a stop request ends: a read a signal interrupted is tried
    // again unless the interrupt flag is set (then it ends with EINTR).
    kRetryUnlessInterrupted,
};

// Receives len bytes with one recv (flags as recv) after another. With
// deadline_us (CLOCK_MONOTONIC microseconds; 0 for none) the socket's receive
// timeout is set before every read to the time left (1 ms at least), so a peer
// that trickles its bytes gets no more time than a silent one; the socket
// keeps the last value. With arrival, each read takes the kernel's receive
// time stamp (the socket has SO_TIMESTAMP) of its bytes into *arrival, which
// is left alone where the system gives none. Returns the bytes that arrived
// (0..len, 0 for len <= 0); when fewer, errno tells why: 0 the peer closed (or
// the interrupt flag, see kEnd), EAGAIN/EWOULDBLOCK a receive timeout or the
// deadline, EINTR a signal, anything else an error. Prints nothing.
int recv_exact(int sock, void *buf, int len, int flags, RecvSignals signals, int64_t deadline_us,
               Timestamp *arrival);

// Without MSG_PEEK in flags: receives len bytes with MSG_WAITALL (other flags
// are ignored). Returns len when complete; the bytes so far when the peer
// closed or sInterupted became set; 0 when len <= 0 or sInterupted was set on
// entry; -2 at once on EAGAIN or EINTR (a receive timeout or a signal); -1 after
// any other error, which warns "recvn".
// With MSG_PEEK: peeks with the caller's flags until len bytes are waiting
// (returns len), the peer closed with nothing waiting (0), a fatal error (warns
// "recvn peek", -1) or sInterupted is set (the last peek's
// result). A datagram socket, or a stream whose peer has shut down, returns a
// shorter peek at once since no more bytes can join it.
int recvn(int sock, char *buf, int len, int flags);

// Reads len bytes. Returns len, the bytes so far at end of file or when a
// signal interrupted the read while sInterupted is set, 0 for len <= 0, or -1
// on any other error. EINTR otherwise retries.
int readn(int fd, void *buf, int len);
