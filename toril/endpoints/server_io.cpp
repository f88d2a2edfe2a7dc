// Exact-length reads and writes that leave the interrupt flag alone.
#include "toril/endpoints/server_io.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "common/signals.h"

namespace {

// Reads len bytes; with stamp, also the arrival time of the last ones read.
int recv_all(int sock, void *buf, int len, Timestamp *stamp) {
    auto *at = static_cast<char *>(buf);
    int got = 0;
    while (got < len) {
        const size_t want = static_cast<size_t>(len - got);
        const ssize_t n = stamp ? server_recv_stamped(sock, at + got, want, MSG_WAITALL, stamp)
                                : recv(sock, at + got, want, MSG_WAITALL);
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            errno = 0;
            break;
        }
        if (errno == EINTR && sInterupted.load() == 0) continue;
        break;
    }
    return got;
}

}  // namespace

int server_recv_all(int sock, void *buf, int len) {
    return recv_all(sock, buf, len, nullptr);
}

ssize_t server_recv_stamped(int sock, void *buf, size_t len, int flags, Timestamp *arrival) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(sock, &msg, flags);
    if (n <= 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP ||
            c->cmsg_len < CMSG_LEN(sizeof(timeval)))
            continue;
        timeval tv;
        memcpy(&tv, CMSG_DATA(c), sizeof(tv));
        *arrival = Timestamp{tv.tv_sec, tv.tv_usec};
    }
    return n;
}

int server_recv_all_stamped(int sock, void *buf, int len, Timestamp *arrival) {
    Timestamp stamp{};
    const int got = recv_all(sock, buf, len, &stamp);
    *arrival = clock_isset(stamp) ? stamp : clock_wall_now();
    return got;
}

int server_send_all(int sock, const void *buf, int len) {
    const auto *at = static_cast<const char *>(buf);
    int sent = 0;
    while (sent < len) {
        const ssize_t n = send(sock, at + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && sInterupted.load() == 0) continue;
        break;
    }
    return sent;
}
