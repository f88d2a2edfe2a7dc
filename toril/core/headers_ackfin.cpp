// The server report exchange at the end of a UDP test: the report goes out
// again while the client keeps sending final datagrams, a bounded number of
// times.
//
// The client repeats its final datagram every 10 ms until a report reaches
// it, so on a path with a round trip of R some R / 10 ms finals are on their
// way after each report without saying anything about it. Those that wait
// together are read at once, and a report goes out again only once the last
// one had a little time to arrive, the time doubling up to the wait for
// silence. A client that has its report closes its port: a refusal after a
// later report is the end of the exchange, not a failure.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "common/warn.h"
#include "toril/core/headers.h"

namespace {

constexpr int kAckFinTries = 9;
constexpr int kAckFinWait_ms = 250;
constexpr int kAckFinFirstGap_ms = 20;

// 1: a datagram (or an error) is waiting; 0: none within the wait; -1: poll
// failed. A signal does not shorten the wait.
int wait_readable(int sock, int wait_ms) {
    const int64_t deadline = clock_mono_ms() + wait_ms;
    for (;;) {
        const int64_t left = deadline - clock_mono_ms();
        if (left <= 0) return 0;
        pollfd pfd = {sock, POLLIN, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc > 0) return 1;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

enum class Drained { kSome, kRefused, kFailed };

// Reads every datagram waiting on sock into scratch.
Drained drain(int sock, uint8_t *scratch, size_t len) {
    for (;;) {
        if (recv(sock, scratch, len, MSG_DONTWAIT) >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::kSome;
        if (errno == EINTR) continue;
        return errno == ECONNREFUSED ? Drained::kRefused : Drained::kFailed;
    }
}

void warn_ackfin_failed(int id) {
    fflush(stdout);
    fprintf(stderr, "[%3d] WARNING: ack of last datagram failed.\n", id);
}

}  // namespace

int write_UDP_AckFIN(const UdpServerReport &report, int sock, int buf_len, int id) {
    const size_t size = std::max<size_t>(256, 2 * static_cast<size_t>(std::max(buf_len, 0)));
    auto *buf = static_cast<uint8_t *>(calloc(1, size));
    if (!buf) {
        warn_ackfin_failed(id);
        return -1;
    }
    // The client's datagrams are read behind the report, which stays intact.
    uint8_t *scratch = buf + kServerReportLen;
    const size_t scratch_len = size - kServerReportLen;
    hdr_server_report_write(buf, size, report);
    int result = -1;
    int writes = 0;
    int gap_ms = kAckFinFirstGap_ms;
    int64_t written_at = 0;
    bool due = true;
    for (;;) {
        if (due) {
            if (writes == kAckFinTries) break;
            if (write(sock, buf, kServerReportLen) < 0) {
                if (errno == ECONNREFUSED && writes > 0) {
                    result = 0;
                    break;
                }
                WARN_ERRNO("write-ackfin");
            }
            writes++;
            written_at = clock_mono_ms();
            due = false;
        }
        const int ready = wait_readable(sock, kAckFinWait_ms);
        if (ready == 0) {
            result = 0;
            break;
        }
        if (ready < 0) break;
        const Drained got = drain(sock, scratch, scratch_len);
        if (got == Drained::kRefused && writes > 1) {
            result = 0;
            break;
        }
        if (got != Drained::kSome) break;
        // Finals sent before the last report could arrive prove nothing.
        if (clock_mono_ms() - written_at >= gap_ms) {
            due = true;
            gap_ms = std::min(2 * gap_ms, kAckFinWait_ms);
        }
    }
    if (result != 0) warn_ackfin_failed(id);
    free(buf);
    return result;
}
