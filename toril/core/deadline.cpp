/*
 * Keeps a list of watched sockets under one mutex, plus a single detached thread that wakes every
 * 100 ms. On each pass it shuts down each watched socket whose deadline has passed, whose TCP byte
 * counts have stalled, or whose control connection failed a probe; on SIGINT or SIGTERM it shuts
 * down every watched socket. deadline_watch duplicates the socket and appends a Watch.
 * deadline_fired and deadline_unwatch find a watch by its id, and deadline_unwatch also closes the
 * duplicate. A watch fires at most once, because fired stays set until the watch is removed.
 */
#include "toril/core/deadline.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/signals.h"
#include "toril/core/server_limits.h"

namespace {

constexpr int kTick_ms = 100;
// Time between two probe bytes on one control connection; the first probe comes this long after
// the watch starts.
constexpr int64_t kProbeInterval_us = 500000;

// One watched socket. fd is the watch's own duplicate, how is the shutdown mode, and a zero
// deadline_us or idle_us turns that check off.
struct Watch {
    int id;
    int fd;
    int64_t deadline_us;
    int control_fd;
    int64_t next_probe_us;
    int how;
    int64_t idle_us;
    uint64_t moved;  // bytes acknowledged + received when last seen
    // Monotonic time at which moved last changed, or the start of the watch.
    int64_t moved_us;
    bool fired;
};

std::mutex watch_mutex;
std::vector<Watch> watches;
int next_id = 1;
bool watchdog_started = false;

bool stop_requested() {
    const int s = sInterupted.load();
    return s == SIGINT || s == SIGTERM;
}

// A hang-up or error that poll already reports settles the check without sending. Otherwise one
// zero byte is sent without blocking: a full buffer or an interrupted call still counts as alive,
// and any other send error counts as gone.
bool control_gone(int fd) {
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
    const char probe = 0;
    const ssize_t n = send(fd, &probe, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Bytes acknowledged by the peer and received from it; 0 when the socket
// is no TCP socket.
uint64_t bytes_moved(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

// Example: with idle_us 5 s and counts that stay unchanged from t = 10 s, the watch fires on the
// first pass at or after t = 15 s. Any change moves the baseline forward.
bool idle_too_long(Watch &w, int64_t now) {
    if (w.idle_us <= 0) return false;
    const uint64_t moved = bytes_moved(w.fd);
    if (moved != w.moved) {
        w.moved = moved;
        w.moved_us = now;
        return false;
    }
    return now - w.moved_us >= w.idle_us;
}

void watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTick_ms));
        const int64_t now = clock_mono_us();
        const bool stop = stop_requested();
        std::lock_guard<std::mutex> lock(watch_mutex);
        for (Watch &w : watches) {
            if (w.fired) continue;
            bool fire =
                stop || (w.deadline_us > 0 && now >= w.deadline_us) || idle_too_long(w, now);
            // Probes only a watch that is not already firing, and only once per interval. The next
            // probe time is set before the probe, so a slow send does not bring the probes closer
            // together.
            if (!fire && w.control_fd >= 0 && now >= w.next_probe_us) {
                w.next_probe_us = now + kProbeInterval_us;
                fire = control_gone(w.control_fd);
            }
            if (!fire) continue;
            // Shuts down the duplicate, which still works after the test has closed its own
            // descriptor. The test's blocked call then returns.
            shutdown(w.fd, w.how);
            w.fired = true;
        }
    }
}

// The watchdog serves the whole process and never ends: it holds no peer's
// resources, only the list of watches.
void start_locked() {
    if (watchdog_started) return;
    std::thread(watchdog).detach();
    watchdog_started = true;
}

}  // namespace

void deadline_start() {
    std::lock_guard<std::mutex> lock(watch_mutex);
    start_locked();
}

int deadline_watch(int fd, int64_t deadline_us, int control_fd, int how, int64_t idle_us) {
    if (fd < 0) return 0;
    // Our own descriptor of the socket: the number stays ours until the
    // watch ends, whatever the test does with its own.
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return 0;
    std::lock_guard<std::mutex> lock(watch_mutex);
    start_locked();
    const int id = next_id++;
    // Keeps ids positive, so 0 still means "no watch" to callers and to deadline_unwatch.
    if (next_id <= 0) next_id = 1;
    const int64_t now = clock_mono_us();
    // Takes the starting byte counts now, so idle time is measured from when the watch began.
    watches.push_back(Watch{id, held, deadline_us, control_fd, now + kProbeInterval_us, how,
                            idle_us, bytes_moved(held), now, false});
    return id;
}

void deadline_unwatch(int id) {
    if (id <= 0) return;
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if (it->id != id) continue;
        // Closing the duplicate under the lock means the watchdog can never shut down a descriptor
        // number that has been reused.
        close(it->fd);
        watches.erase(it);
        return;
    }
}

bool deadline_fired(int id) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (const Watch &w : watches)
        if (w.id == id) return w.fired;
    return false;
}

// Probe, wait, then probe again. A reset provoked by the first byte may arrive within wait_ms and
// show up as an error in poll, or only as a send failure on the second probe.
bool deadline_control_alive(int fd, int wait_ms) {
    if (fd < 0) return false;
    if (control_gone(fd)) return false;
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    return !control_gone(fd);
}
