// The return test of a dual or tradeoff request, shared by its streams.
#include "quarvel/return_test.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <ctime>
#include <new>

#include "common/clock.h"
#include "quarvel/peers.h"
#include "quarvel/reporter.h"

namespace {

// The wait for a reset after the byte, beyond two round trips, and its cap.
constexpr int64_t kProbeSlack_ms = 20;
constexpr int64_t kProbeMax_ms = 1000;

void send_keep(ReturnTest *test) {
    if (test->keep_sent.exchange(true)) return;
    const char keep = 0;
    (void)!send(test->control_fd, &keep, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Two smoothed round trips of the connection, and some slack.
int64_t probe_wait_ms(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    int64_t rtt_ms = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) rtt_ms = info.tcpi_rtt / 1000;
    return std::min<int64_t>(2 * rtt_ms + kProbeSlack_ms, kProbeMax_ms);
}

}  // namespace

ReturnTest *return_test_create(const sockaddr_storage &peer, int32_t streams, int control_fd,
                               const ServerLimits &limits) {
    auto *test = new (std::nothrow) ReturnTest;
    if (!test) return nullptr;
    test->peer = peer;
    test->group = nullptr;
    test->streams = streams;
    test->control_fd = control_fd;
    test->deadline_ms = clock_mono_ms() + limits.max_test_time_ms;
    test->idle_ms = limits.idle_timeout_ms;
    test->connect_wait_ms = limits.header_timeout_ms;
    test->refs.store(streams + 1);
    test->closed.store(false);
    test->keep_sent.store(false);
    test->probed.store(false);
    return test;
}

void return_test_release(ReturnTest *test) {
    if (!test) return;
    if (test->refs.fetch_sub(1) != 1) return;
    peers_end_return(test->peer, test->streams);
    ReleaseMulti(test->group);
    if (test->control_fd >= 0) close(test->control_fd);
    delete test;
}

bool return_test_going(ReturnTest *test, bool before_sending) {
    if (!test) return true;
    if (test->closed.load()) return false;
    if (clock_mono_ms() > test->deadline_ms) return false;
    if (test->control_fd < 0) return true;
    // A connection the peer closed only for sending stays readable for ever:
    // the byte tells a peer that keeps it open from one that has gone.
    pollfd p{test->control_fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            test->closed.store(true);
            return false;
        }
        if (p.revents & POLLRDHUP) {
            send_keep(test);
            if (before_sending && !test->probed.exchange(true)) {
                pollfd answer{test->control_fd, 0, 0};
                const int64_t wait_ms = probe_wait_ms(test->control_fd);
                if (poll(&answer, 1, static_cast<int>(wait_ms)) > 0 &&
                    (answer.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                    test->closed.store(true);
                    return false;
                }
            }
        }
    }
    return true;
}

void return_test_peer_half_ended(ReturnTest *test) {
    if (!test || test->control_fd < 0 || test->refs.load() <= 1) return;
    send_keep(test);
}
