// The return test of a dual or tradeoff request, shared by its streams.
#include "quarvel/return_test.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "quarvel/peers.h"

int64_t return_test_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ReturnTest *return_test_create(const sockaddr_storage &peer, int32_t streams, int control_fd,
                               const ServerLimits &limits) {
    auto *test = new (std::nothrow) ReturnTest;
    if (!test) return nullptr;
    test->peer = peer;
    test->streams = streams;
    test->control_fd = control_fd;
    test->deadline_ms = return_test_now_ms() + limits.max_test_time_ms;
    test->idle_ms = limits.idle_timeout_ms;
    test->connect_wait_ms = limits.header_timeout_ms;
    test->refs.store(streams + 1);
    test->closed.store(false);
    return test;
}

void return_test_release(ReturnTest *test) {
    if (!test) return;
    if (test->refs.fetch_sub(1) != 1) return;
    peers_end_return(test->peer, test->streams);
    if (test->control_fd >= 0) close(test->control_fd);
    delete test;
}

bool return_test_going(ReturnTest *test) {
    if (!test) return true;
    if (test->closed.load()) return false;
    if (return_test_now_ms() > test->deadline_ms) return false;
    if (test->control_fd < 0) return true;
    // A half-closed connection is readable for ever; only a reset or a
    // connection gone in both directions raises these.
    pollfd p{test->control_fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        test->closed.store(true);
        return false;
    }
    return true;
}

void return_test_peer_half_ended(ReturnTest *test) {
    if (!test || test->control_fd < 0 || test->refs.load() <= 1) return;
    const char keep = 0;
    (void)!send(test->control_fd, &keep, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}
