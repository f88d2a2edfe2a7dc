// Per-address counts of a quarvel server against its limits.
#include "quarvel/peers.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "common/sockaddr.h"

namespace {

struct HostCounts {
    int32_t connections = 0;     // headers arriving and tests running
    int32_t streams = 0;         // tests the address sends
    int32_t return_streams = 0;  // return streams the server sends it
};

pthread_mutex_t peers_mutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, HostCounts> hosts;
int32_t tests_running = 0;
// Places handed out, in order: the unstarted tests (oldest first) and those
// pushed out whose threads have not ended yet.
int64_t next_slot = 1;
std::map<int64_t, sockaddr_storage> unstarted_tests;
std::unordered_set<int64_t> pushed_out;

// Refusal lines: the second they were counted in, how many were printed then,
// and how many were held back since the last printed one.
int64_t line_second = 0;
int lines_this_second = 0;
int lines_held = 0;
pthread_mutex_t line_mutex = PTHREAD_MUTEX_INITIALIZER;

std::string key_of(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer);
        return std::string("6") + std::string(reinterpret_cast<const char *>(&a.sin6_addr), 16);
    }
    const auto &a = reinterpret_cast<const sockaddr_in &>(peer);
    return std::string("4") + std::string(reinterpret_cast<const char *>(&a.sin_addr), 4);
}

// The entry of peer's address; made when missing. Under peers_mutex.
HostCounts &counts_of(const sockaddr_storage &peer) {
    return hosts[key_of(peer)];
}

// Drops the entry of key when nothing is left in it. Under peers_mutex.
void forget_if_empty(const std::string &key) {
    const auto it = hosts.find(key);
    if (it == hosts.end()) return;
    const HostCounts &c = it->second;
    if (c.connections <= 0 && c.streams <= 0 && c.return_streams <= 0) hosts.erase(it);
}

void fill(Notice *why, NoticeWhat what, NoticeLimit limit, int64_t asked, int64_t allowed) {
    if (!why) return;
    why->what = what;
    why->limit = limit;
    why->asked = static_cast<uint64_t>(std::max<int64_t>(asked, 0));
    why->allowed = static_cast<uint64_t>(std::max<int64_t>(allowed, 0));
}

}  // namespace

void peers_host_text(const sockaddr_storage &peer, char *out, size_t size) {
    SockAddr_getHostAddress(&peer, out, size);
}

void peers_line(const char *format, ...) {
    pthread_mutex_lock(&line_mutex);
    const int64_t now = clock_mono_s();
    if (now != line_second) {
        line_second = now;
        lines_this_second = 0;
    }
    if (lines_this_second >= kRefusalLinesPerSecond) {
        lines_held++;
        pthread_mutex_unlock(&line_mutex);
        return;
    }
    lines_this_second++;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (lines_held > 0) {
        fprintf(stderr, "%s (and %d more refusals before it)\n", text, lines_held);
        lines_held = 0;
    } else {
        fprintf(stderr, "%s\n", text);
    }
    fflush(stderr);
    pthread_mutex_unlock(&line_mutex);
}

bool peers_admit_connection(const sockaddr_storage &peer, const ServerLimits &limits, Notice *why) {
    pthread_mutex_lock(&peers_mutex);
    HostCounts &c = counts_of(peer);
    const int32_t open = c.connections;
    const bool ok = open < limits.max_per_host;
    if (ok) {
        c.connections++;
    } else {
        forget_if_empty(key_of(peer));
    }
    pthread_mutex_unlock(&peers_mutex);
    if (!ok) {
        char host[64];
        peers_host_text(peer, host, sizeof(host));
        peers_line("refused connection from %s: %d connections open, %d allowed", host, open,
                   limits.max_per_host);
        fill(why, NoticeWhat::kTestRefused, NoticeLimit::kMaxPerHost, int64_t{open} + 1,
             limits.max_per_host);
    }
    return ok;
}

void peers_release_connection(const sockaddr_storage &peer) {
    pthread_mutex_lock(&peers_mutex);
    const std::string key = key_of(peer);
    const auto it = hosts.find(key);
    if (it != hosts.end() && it->second.connections > 0) it->second.connections--;
    forget_if_empty(key);
    pthread_mutex_unlock(&peers_mutex);
}

namespace {

// Takes the place of the oldest unstarted test. Under peers_mutex.
bool push_out_oldest(char *host, size_t size) {
    if (unstarted_tests.empty()) return false;
    const auto oldest = unstarted_tests.begin();
    const std::string key = key_of(oldest->second);
    peers_host_text(oldest->second, host, size);
    const auto it = hosts.find(key);
    if (it != hosts.end() && it->second.streams > 0) it->second.streams--;
    if (tests_running > 0) tests_running--;
    pushed_out.insert(oldest->first);
    unstarted_tests.erase(oldest);
    forget_if_empty(key);
    return true;
}

}  // namespace

int64_t peers_admit_test(const sockaddr_storage &peer, const ServerLimits &limits, bool unstarted,
                         Notice *why) {
    pthread_mutex_lock(&peers_mutex);
    char pushed_host[64] = "";
    if (tests_running >= limits.max_tests) push_out_oldest(pushed_host, sizeof(pushed_host));
    HostCounts &c = counts_of(peer);
    const int32_t streams = c.streams;
    const int32_t all = tests_running;
    const bool too_many_streams = streams >= limits.max_streams;
    const bool too_many_tests = all >= limits.max_tests;
    int64_t slot = 0;
    if (!too_many_streams && !too_many_tests) {
        c.streams++;
        tests_running++;
        slot = next_slot++;
        if (unstarted) unstarted_tests.emplace(slot, peer);
    } else {
        forget_if_empty(key_of(peer));
    }
    pthread_mutex_unlock(&peers_mutex);
    if (*pushed_host) {
        peers_line("ended test from %s: no datagram after its first, and %d tests run", pushed_host,
                   limits.max_tests);
    }
    if (slot) return slot;
    char host[64];
    peers_host_text(peer, host, sizeof(host));
    if (too_many_tests) {
        peers_line("refused test from %s: %d tests running, %d allowed", host, all,
                   limits.max_tests);
        fill(why, NoticeWhat::kTestRefused, NoticeLimit::kMaxTests, int64_t{all} + 1,
             limits.max_tests);
    } else {
        peers_line("refused test from %s: %d streams running, %d allowed", host, streams,
                   limits.max_streams);
        fill(why, NoticeWhat::kTestRefused, NoticeLimit::kMaxStreams, int64_t{streams} + 1,
             limits.max_streams);
    }
    return 0;
}

void peers_test_started(int64_t slot) {
    pthread_mutex_lock(&peers_mutex);
    unstarted_tests.erase(slot);
    pthread_mutex_unlock(&peers_mutex);
}

bool peers_test_pushed_out(int64_t slot) {
    pthread_mutex_lock(&peers_mutex);
    const bool out = pushed_out.count(slot) != 0;
    pthread_mutex_unlock(&peers_mutex);
    return out;
}

void peers_end_test(const sockaddr_storage &peer, int64_t slot) {
    pthread_mutex_lock(&peers_mutex);
    // A test pushed out has left the counts already.
    if (pushed_out.erase(slot) == 0) {
        unstarted_tests.erase(slot);
        const std::string key = key_of(peer);
        const auto it = hosts.find(key);
        if (it != hosts.end() && it->second.streams > 0) {
            it->second.streams--;
            if (tests_running > 0) tests_running--;
        }
        forget_if_empty(key);
    }
    pthread_mutex_unlock(&peers_mutex);
}

bool peers_admit_return(const sockaddr_storage &peer, int32_t streams, const ServerLimits &limits,
                        Notice *why) {
    char host[64];
    peers_host_text(peer, host, sizeof(host));
    if (streams > limits.max_streams) {
        peers_line("refused return test to %s: %d streams asked, %d allowed", host, streams,
                   limits.max_streams);
        fill(why, NoticeWhat::kReturnRefused, NoticeLimit::kMaxStreams, streams,
             limits.max_streams);
        return false;
    }
    pthread_mutex_lock(&peers_mutex);
    HostCounts &c = counts_of(peer);
    const int32_t running = c.return_streams;
    const int32_t all = tests_running;
    const bool too_many_streams = running + streams > limits.max_streams;
    const bool too_many_tests = all >= limits.max_tests;
    if (!too_many_streams && !too_many_tests) {
        c.return_streams += streams;
        tests_running++;
    } else {
        forget_if_empty(key_of(peer));
    }
    pthread_mutex_unlock(&peers_mutex);
    if (too_many_tests) {
        peers_line("refused return test to %s: %d tests running, %d allowed", host, all,
                   limits.max_tests);
        fill(why, NoticeWhat::kReturnRefused, NoticeLimit::kMaxTests, int64_t{all} + 1,
             limits.max_tests);
        return false;
    }
    if (too_many_streams) {
        peers_line("refused return test to %s: %d streams asked, %d running, %d allowed", host,
                   streams, running, limits.max_streams);
        fill(why, NoticeWhat::kReturnRefused, NoticeLimit::kMaxStreams, int64_t{streams} + running,
             limits.max_streams);
        return false;
    }
    return true;
}

void peers_end_return(const sockaddr_storage &peer, int32_t streams) {
    pthread_mutex_lock(&peers_mutex);
    const std::string key = key_of(peer);
    const auto it = hosts.find(key);
    if (it != hosts.end()) {
        it->second.return_streams = std::max(0, it->second.return_streams - streams);
        if (tests_running > 0) tests_running--;
    }
    forget_if_empty(key);
    pthread_mutex_unlock(&peers_mutex);
}

int peers_tests_running() {
    pthread_mutex_lock(&peers_mutex);
    const int all = tests_running;
    pthread_mutex_unlock(&peers_mutex);
    return all;
}

void peers_reset() {
    pthread_mutex_lock(&peers_mutex);
    hosts.clear();
    tests_running = 0;
    unstarted_tests.clear();
    pushed_out.clear();
    pthread_mutex_unlock(&peers_mutex);
}
