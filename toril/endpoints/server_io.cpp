// Exact-length reads and writes that leave the interrupt flag alone.
#include "toril/endpoints/server_io.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "common/io.h"
#include "common/signals.h"

int server_recv_all(int sock, void *buf, int len) {
    return recv_exact(sock, buf, len, MSG_WAITALL, RecvSignals::kRetryUnlessInterrupted, 0,
                      nullptr);
}

int server_recv_all_stamped(int sock, void *buf, int len, Timestamp *arrival) {
    Timestamp stamp{};
    const int got =
        recv_exact(sock, buf, len, MSG_WAITALL, RecvSignals::kRetryUnlessInterrupted, 0, &stamp);
    *arrival = clock_isset(stamp) ? stamp : clock_wall_now();
    return got;
}

int server_send_all(int sock, const void *buf, int len) {
    const auto *at = static_cast<const char *>(buf);
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE, so only
        // this test ends.
        const ssize_t n = send(sock, at + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        // A signal retries the send only while no stop is requested; a zero return or any other
        // error leaves the loop with errno kept, and the short count returns.
        if (n < 0 && errno == EINTR && sInterupted.load() == 0) continue;
        break;
    }
    return sent;
}
