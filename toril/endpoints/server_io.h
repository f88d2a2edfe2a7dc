// Exact-length socket reads and writes for the listener and the server
// loops, on sockets whose peer this program does not control.
//
// Unlike common/io.h, an error here costs only the caller's test: nothing
// sets the process-wide interrupt flag and nothing is printed; errno is kept
// for the caller's warning. No allocation; any thread, on its own sockets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/clock.h"

// Receives up to len bytes, waiting for all of them. Returns the bytes that
// arrived (0..len): fewer when the peer closed, a receive timeout expired,
// an interrupt flag is set while a signal interrupted the wait, or an error
// happened (errno then tells which; 0 after a clean close).
int server_recv_all(int sock, void *buf, int len);

// As server_recv_all, on a socket with kernel receive time stamps
// (SO_TIMESTAMP): *arrival is when the last bytes read arrived at this host,
// or the time of the read where the system gave no stamp.
int server_recv_all_stamped(int sock, void *buf, int len, Timestamp *arrival);

// One recv of up to len bytes (flags as recv) that also takes the kernel's
// receive time stamp of the bytes into *arrival when the system gives one
// (the socket has SO_TIMESTAMP); *arrival is left alone otherwise.
ssize_t server_recv_stamped(int sock, void *buf, size_t len, int flags, Timestamp *arrival);

// Sends len bytes without raising SIGPIPE. Returns the bytes sent (fewer on
// an error or a send timeout; errno tells which).
int server_send_all(int sock, const void *buf, int len);
