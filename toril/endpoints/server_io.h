// Exact-length socket reads and writes for the server loops, on sockets
// whose peer this program does not control.
//
// An error here costs only the caller's test: nothing is printed and errno is
// kept for the caller's warning. The reads are common/io.h's recv_exact for a
// wait that only a stop request ends. No allocation; any thread, on its own
// sockets.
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

// Sends len bytes without raising SIGPIPE. Returns the bytes sent (fewer on
// an error or a send timeout; errno tells which).
int server_send_all(int sock, const void *buf, int len);
