// The client's traffic: TCP (plain and token bucket), UDP paced by
// accumulated lag, and the final datagram exchange. The loops neither
// allocate nor format per packet.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "common/clock.h"
#include "common/exit_status.h"
#include "common/signals.h"
#include "common/sockaddr.h"
#include "common/sockopt.h"
#include "common/udpbatch.h"
#include "common/warn.h"
#include "quarvel/challenge.h"
#include "quarvel/client.h"
#include "quarvel/client_wire.h"
#include "quarvel/delay_kalman.h"
#include "quarvel/peers.h"
#include "quarvel/return_test.h"
#include "quarvel/server.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;
// Tries of the final datagram and the wait for an answer after each.
constexpr int kFinTries = 10;
constexpr int kFinWait_ms = 250;
// Unrelated datagrams passed over while one try waits for its answer.
constexpr int kFinSkipMax = 64;
// A datagram this long carries the server's report from its offset 12.
constexpr ssize_t kServerReportDatagram = 112;
// Datagrams one system call may carry when several are due, and the lag
// (ns) from which the UDP loop sleeps.
constexpr int kSendBatchMax = 64;
constexpr int64_t kUdpMinSleep_ns = 1000;
// Longest sleep of the token bucket while it is in debt, so that the end of
// the test and a signal are seen in time.
constexpr int64_t kBucketSleepMax_ns = 20 * 1000 * 1000;
// A server's return stream: its longest blocked write, how often it looks at
// its return test, and the refusals of its datagrams it takes before it ends.
constexpr int64_t kReturnSendTimeout_us = 500 * 1000;
constexpr int64_t kReturnCheck_ms = 50;
constexpr int kReturnRefusalsMax = 5;
// A server's TCP return stream writes at most this much at once, so that
// little goes out between its peer's leaving and the stream seeing it.
constexpr size_t kReturnWriteMax = 64 * 1024;
// Our client of a dual or tradeoff UDP test: how long it waits for the
// server's challenge after its first datagram (a server that sends none took
// that datagram as the test's first), and how often it looks for a challenge
// again while it sends (one that was lost comes again).
constexpr int kChallengeWait_ms = 500;
constexpr int64_t kChallengeLook_ms = 100;
// The wait for a TCP test's last bytes to reach the server: its shortest
// bound and how often the send queue is looked at.
constexpr int64_t kDrainWaitMin_ms = 2000;
constexpr long kDrainPoll_ns = 1000000;

bool is_udp(const thread_Settings *settings) {
    return (settings->option_flags & OPT_UDP) != 0;
}

bool timed(const thread_Settings *settings) {
    return (settings->option_flags & OPT_TIME_MODE) != 0;
}

// Byte-count tests: the bytes still to send, never below 0.
void take_amount(thread_Settings *settings, int64_t written) {
    if (written <= 0) return;
    const uint64_t sent = static_cast<uint64_t>(written);
    settings->amount = settings->amount > sent ? settings->amount - sent : 0;
}

PacketReport tcp_record(int64_t length, const Timestamp &when) {
    PacketReport record = {};
    record.length = length;
    record.packet_time = when;
    return record;
}

// The end of a timed TCP test, on the monotonic clock. A test ends by its own
// clock, not by a process-wide alarm: the alarm's stop flag would also end
// every other test and the listener of the same process (a server runs the
// return test of a dual or tradeoff client; a client its listener for it). A
// write that blocks is bounded by the send time-out that Run sets.
class TestClock {
  public:
    explicit TestClock(const thread_Settings *settings) : timed_(timed(settings)) {
        if (!timed_) return;
        const auto hundredths =
            static_cast<int64_t>(std::min<uint64_t>(settings->amount, INT32_MAX));
        end_ns_ = clock_mono_ns() + hundredths * (kNsPerSec / 100);
    }
    bool over() const { return timed_ && clock_mono_ns() >= end_ns_; }

  private:
    bool timed_;
    int64_t end_ns_ = 0;
};

// The end of a return stream that a server sends for a peer (a client
// record with a return test): the peer closed the test's connection (looked
// at before every write: a peer that has gone gets nothing more), the test's
// deadline passed, or nothing moved for the idle time (both looked at every
// kReturnCheck_ms). A stream of a user's client never ends here.
class ReturnWatch {
  public:
    explicit ReturnWatch(const thread_Settings *settings) : test_(settings->return_test) {
        last_moved_ms_ = next_look_ms_ = clock_mono_ms();
    }
    bool over(bool moved) {
        if (!test_) return false;
        if (test_->control_fd >= 0 && !return_test_going(test_, true)) return peer_gone();
        const int64_t now_ms = clock_mono_coarse_ms();
        if (moved) last_moved_ms_ = now_ms;
        if (now_ms < next_look_ms_) return false;
        next_look_ms_ = now_ms + kReturnCheck_ms;
        if (!return_test_going(test_)) return peer_gone();
        if (now_ms - last_moved_ms_ > test_->idle_ms) {
            char host[64];
            peers_host_text(test_->peer, host, sizeof(host));
            peers_line("ended return test to %s: nothing moved for %.0f seconds", host,
                       static_cast<double>(test_->idle_ms) / 1000);
            return true;
        }
        return false;
    }
    // Whether a return stream with a control connection may write now: it
    // waits for room in its socket and for its peer's leaving at once, so
    // that it stops the moment the peer has gone (its unsent data is then
    // dropped with a reset) instead of blocked inside a write while its
    // queue drains towards the peer. kWait: no room within kReturnCheck_ms.
    enum class Turn { kWrite, kWait, kStop };
    Turn turn(int sock) {
        if (!test_ || test_->control_fd < 0) return Turn::kWrite;
        // Once the peer has closed its sending side (and kept the
        // connection), only a reset or a hang-up wakes us.
        const short control_events = half_closed_ ? 0 : POLLRDHUP;
        pollfd p[2] = {{sock, POLLOUT, 0}, {test_->control_fd, control_events, 0}};
        if (poll(p, 2, static_cast<int>(kReturnCheck_ms)) < 0) return Turn::kWrite;
        if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            test_->closed.store(true);
            peer_gone();
            return Turn::kStop;
        }
        if (p[1].revents & POLLRDHUP) {
            half_closed_ = true;
            if (!return_test_going(test_, true)) {
                peer_gone();
                return Turn::kStop;
            }
            return Turn::kWait;
        }
        return (p[0].revents & POLLOUT) ? Turn::kWrite : Turn::kWait;
    }
    // A sending loop's step before its next write: turn's answer, where a
    // wait ends the stream once the user interrupted, the test's time is up
    // or the return test is over.
    Turn next(int sock, const TestClock &clock) {
        const Turn t = turn(sock);
        if (t == Turn::kWait && (sInterupted || clock.over() || over(false))) return Turn::kStop;
        return t;
    }
    // True when the stream ended because its peer closed the test's
    // connection: what it still has queued is not delivered.
    bool control_closed() const { return control_closed_; }

  private:
    bool peer_gone() {
        control_closed_ = test_->closed.load();
        return true;
    }
    ReturnTest *test_;
    int64_t last_moved_ms_;
    int64_t next_look_ms_;
    bool control_closed_ = false;
    bool half_closed_ = false;
};

// A block of file input goes out whole: a write cut short by the send
// time-out or a signal goes on with the rest, so the receiver gets the file's
// bytes in order. The bytes written, or -1 (errno kept) when none went.
ssize_t write_block(int sock, const char *data, size_t length, const TestClock &clock) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(sock, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
        if (!retry || sInterupted || clock.over()) {
            if (done == 0) return n;
            break;
        }
    }
    return static_cast<ssize_t>(done);
}

// Datagrams due now, counting the first: the one-by-one loop sends another
// at once while its lag (this pass's plus one delay per datagram sent) stays
// below the sleep threshold. whole: the datagrams a byte count still allows
// (negative: no limit).
int due_datagrams(int64_t adjust, int64_t delay, int capacity, int64_t whole) {
    int due = capacity;
    if (adjust >= kUdpMinSleep_ns) {
        due = 1;
    } else if (delay > 0) {
        const int64_t more = (kUdpMinSleep_ns - adjust + delay - 1) / delay;
        if (more < capacity) due = 1 + static_cast<int>(more);
    }
    if (whole >= 0 && whole < due) due = static_cast<int>(whole);
    return due;
}

// Bytes of a TCP socket that the peer has not acknowledged yet (sent or
// not); -1 when the connection is gone or the count cannot be read.
int unacknowledged_bytes(int sock) {
    tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return -1;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return -1;
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) < 0) return -1;
    return queued;
}

// The end of a TCP test is when the server has received what was written:
// until then the bytes still in the socket buffers have not crossed the path
// and counting them would overstate the rate. Waits until the peer has
// acknowledged everything, the connection is gone, an interrupt comes or the
// wait gives up (the test's length, at least 2 s, as for a server that never
// takes the rest). Not for a server's return stream, which a peer must not
// hold once its test is over.
void await_drained(int sock, const thread_Settings *settings) {
    int64_t limit_ms = kDrainWaitMin_ms;
    if (timed(settings))
        limit_ms = std::max<int64_t>(
            limit_ms, static_cast<int64_t>(std::min<uint64_t>(settings->amount, INT32_MAX)) * 10);
    const int64_t start_ms = clock_mono_ms();
    while (!sInterupted && unacknowledged_bytes(sock) > 0) {
        if (clock_mono_ms() - start_ms >= limit_ms) return;
        const timespec pause = {0, kDrainPoll_ns};
        nanosleep(&pause, nullptr);
    }
}

void realtime_scheduling() {
    sched_param param = {};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (sched_setscheduler(0, SCHED_RR, &param) < 0) WARN_ERRNO("Client set scheduler");
    if (mlockall(MCL_CURRENT | MCL_FUTURE) < 0) WARN_ERRNO("mlockall");
}

}  // namespace

void Client::Run() {
    if (stopped_) return;
    thread_Settings *s = settings_;

    // Half the report interval, else half the test time: a write blocked
    // longer than that would hide a stall from the reports.
    int64_t timeout_us = 0;
    if (s->interval != 0) {
        timeout_us = static_cast<int64_t>(s->interval * 1e6) / 2;
    } else if (timed(s)) {
        timeout_us = static_cast<int64_t>(std::min<uint64_t>(s->amount, INT64_MAX / 5000) * 5000);
    }
    timeout_us = std::min<int64_t>(timeout_us, INT32_MAX);
    // A server's return stream must see the end of its test while its peer
    // does not read.
    if (s->return_test)
        timeout_us =
            timeout_us > 0 ? std::min(timeout_us, kReturnSendTimeout_us) : kReturnSendTimeout_us;
    if (timeout_us > 0) SetSocketOptionsSendTimeout(sock_, static_cast<int32_t>(timeout_us));

    // The peer may have gone while the stream connected.
    if (s->return_test && !is_udp(s) && !return_test_going(s->return_test, true)) {
        abort_ = true;
        return;
    }
    // Little unsent data waits in a return stream's socket: what is queued
    // when its peer leaves is dropped, not delivered.
    if (s->return_test && !is_udp(s) && s->return_test->control_fd >= 0) {
        const int lowat = static_cast<int>(kReturnWriteMax);
        setsockopt(sock_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
    }
    if (!is_udp(s)) {
        if (s->rate != 0) {
            RunRateLimitedTCP();
        } else {
            RunTCP();
        }
        return;
    }
    RunUDP(timeout_us);
}

void Client::report_tcp_total(DataReport *report, int64_t total) {
    if (settings_->interval > 0) return;
    const PacketReport record = tcp_record(total, clock_wall_now());
    ReportPacket(report, &record);
}

void Client::RunTCP() {
    thread_Settings *s = settings_;
    printf("Inside Client::RunTCP( void ) .....\n");
    DataReport *report = InitReport(s);
    started_ = true;
    const TestClock clock(s);
    ReturnWatch watch(s);
    const bool file = (s->option_flags & OPT_FILE_INPUT) != 0;
    const bool each_write = s->interval > 0;
    int64_t total = 0;
    const size_t write_max = s->return_test ? kReturnWriteMax : SIZE_MAX;
    for (;;) {
        const ReturnWatch::Turn turn = watch.next(sock_, clock);
        if (turn == ReturnWatch::Turn::kStop) break;
        if (turn == ReturnWatch::Turn::kWait) continue;
        size_t length = std::min(static_cast<size_t>(std::max(s->buf_len, 0)), write_max);
        if (file) {
            fputs("if ( isFileInput( mSettings ) )", stdout);
            // Only the file's bytes go out; nothing is left once it has ended.
            const int32_t got = Extractor_getNextDataBlock(buf_, &input_);
            if (got <= 0) break;
            length = static_cast<size_t>(got);
        }
        const ssize_t written =
            file ? write_block(sock_, buf_, length, clock) : write(sock_, buf_, length);
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            // A server that refused or ended the test said so before it closed.
            const int failure = errno;
            if (!(take_tcp_notices() && notice_stop_)) {
                errno = failure;
                WARN_ERRNO("write");
            }
            break;
        }
        if (written > 0) total += written;
        if (each_write) {
            const PacketReport record = tcp_record(written > 0 ? written : 0, clock_wall_now());
            ReportPacket(report, &record);
        }
        if (sInterupted || clock.over() || watch.over(written > 0)) break;
        if (!timed(s)) {
            take_amount(s, written);
            if (s->amount == 0) break;
        }
        if (file && !Extractor_canRead(&input_)) break;
    }
    if (!s->return_test) await_drained(sock_, s);
    if (!each_write) {
        printf("\n Batch Report Printing -- mSettings->mInterval = %f \n", s->interval);
    }
    if (watch.control_closed()) abort_ = true;
    report_tcp_total(report, total);
    const PacketReport closing = tcp_record(0, clock_wall_now());
    CloseReport(report, &closing);
    EndReport(report);
}

void Client::RunRateLimitedTCP() {
    thread_Settings *s = settings_;
    DataReport *report = InitReport(s);
    started_ = true;
    const TestClock clock(s);
    ReturnWatch watch(s);
    const bool file = (s->option_flags & OPT_FILE_INPUT) != 0;
    const bool each_write = s->interval > 0;
    const double bytes_per_s = static_cast<double>(s->rate) / 8.0;
    const size_t write_max = s->return_test ? kReturnWriteMax : SIZE_MAX;
    double bucket = 0;
    int64_t previous_ns = clock_wall_ns();
    int64_t total = 0;
    for (;;) {
        const int64_t now_ns = clock_wall_ns();
        bucket += bytes_per_s * static_cast<double>(now_ns - previous_ns) / 1e9;
        previous_ns = now_ns;
        if (bucket < 0) {
            // Asleep until the bucket is full again: a slow rate must not
            // cost a core spinning on the clock.
            const double debt_ns = -bucket / bytes_per_s * 1e9;
            const int64_t sleep_ns =
                std::max<int64_t>(std::min<double>(debt_ns, kBucketSleepMax_ns), 1000);
            const timespec pause = {static_cast<time_t>(sleep_ns / kNsPerSec),
                                    static_cast<long>(sleep_ns % kNsPerSec)};
            nanosleep(&pause, nullptr);
            if (sInterupted || clock.over() || watch.over(false)) break;
            continue;
        }
        const ReturnWatch::Turn turn = watch.next(sock_, clock);
        if (turn == ReturnWatch::Turn::kStop) break;
        if (turn == ReturnWatch::Turn::kWait) continue;
        size_t length = std::min(static_cast<size_t>(std::max(s->buf_len, 0)), write_max);
        if (file) {
            const int32_t got = Extractor_getNextDataBlock(buf_, &input_);
            if (got <= 0) break;
            length = static_cast<size_t>(got);
        }
        const ssize_t written =
            file ? write_block(sock_, buf_, length, clock) : write(sock_, buf_, length);
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            // A server that refused or ended the test said so before it closed.
            const int failure = errno;
            if (!(take_tcp_notices() && notice_stop_)) {
                errno = failure;
                WARN_ERRNO("write");
            }
            break;
        }
        if (written > 0) {
            total += written;
            bucket -= static_cast<double>(written);
        }
        if (each_write) {
            const PacketReport record = tcp_record(written > 0 ? written : 0, clock_wall_now());
            ReportPacket(report, &record);
        }
        if (sInterupted || clock.over() || watch.over(written > 0)) break;
        if (!timed(s)) {
            take_amount(s, written);
            if (s->amount == 0) break;
        }
        if (file && !Extractor_canRead(&input_)) break;
    }
    if (watch.control_closed()) abort_ = true;
    if (!s->return_test) await_drained(sock_, s);
    report_tcp_total(report, total);
    const PacketReport closing = tcp_record(0, clock_wall_now());
    CloseReport(report, &closing);
    EndReport(report);
}

void Client::RunUDP(int64_t timeout_us) {
    thread_Settings *s = settings_;
    const Timestamp started = clock_wall_now();
    Timestamp end_time = started;
    if (timed(s)) {
        end_time = clock_add(started, {static_cast<int64_t>(s->amount / 100),
                                       static_cast<int64_t>((s->amount % 100) * 10000)});
    }
    if (s->option_flags & OPT_REALTIME) realtime_scheduling();

    double delay_ns;
    if (s->rate_units == kRate_PPS) {
        delay_ns = 1e9 / static_cast<double>(s->rate);
    } else {
        delay_ns = static_cast<double>(s->buf_len) * 8.0 * 1e9 / static_cast<double>(s->rate);
    }
    if (!(delay_ns <= 1e9) || delay_ns < 0) {
        printf("WARNING: delay too large, reducing from %.1f to 1.0 seconds.\n", delay_ns / 1e9);
        delay_ns = 1e9;
    }
    const int64_t delay = static_cast<int64_t>(delay_ns);

    const bool file = (s->option_flags & OPT_FILE_INPUT) != 0;
    const int file_offset = (s->option_flags & OPT_COMPAT)
                                ? static_cast<int>(kDatagramHeaderBytes)
                                : static_cast<int>(kDatagramHeaderBytes + kTestHeaderBytes);
    if (file) Extractor_reduceReadSize(file_offset, &input_);

    DataReport *report = InitReport(s);
    started_ = true;
    uint8_t *header = reinterpret_cast<uint8_t *>(buf_);
    const size_t length = static_cast<size_t>(std::max(s->buf_len, 0));
    // Several datagrams due at once go out with one system call; with file
    // input each datagram has a payload of its own and goes alone.
    UdpSendBatch batch;
    const bool batched = !file && length >= kDatagramHeaderBytes &&
                         udpbatch_send_init(&batch, kSendBatchMax, kDatagramHeaderBytes);
    int32_t count = 0;
    int64_t adjust = 0;
    Timestamp previous = start_time_;
    bool previous_ok = true;
    PacketReport record = {};
    ReturnWatch watch(s);
    int refusals = 0;
    // A server asked for a return test sends it only once we have shown that
    // we receive (quarvel/challenge.h): the first datagram, kept as sent, is
    // our answer with the cookie put in.
    const bool answers = (s->option_flags & (OPT_COMPAT | OPT_MULTICAST)) == 0 &&
                         s->test_mode != kTest_Normal && !s->return_test;
    std::vector<uint8_t> first;
    // Our client of a server looks at its socket now and then for the
    // server's notices (quarvel/notice.h); a server's return stream gets none.
    const bool looks = (s->option_flags & (OPT_COMPAT | OPT_MULTICAST)) == 0 && !s->return_test;
    int64_t next_look_ms = 0;
    for (;;) {
        size_t send_length = length;
        bool last = false;
        if (file) {
            // Only the file's bytes go out after the headers. Once it has
            // ended a pass sends nothing, except the first datagram, which
            // carries the test header.
            const int32_t got = Extractor_getNextDataBlock(buf_ + file_offset, &input_);
            if (got <= 0 && count > 0) break;
            send_length = std::min(length, static_cast<size_t>(file_offset + std::max(got, 0)));
            last = !Extractor_canRead(&input_);
        }

        const Timestamp now = clock_wall_now_rounded();
        adjust += clock_diff_us(previous, now) * 1000;
        if (previous_ok) adjust += delay;
        previous = now;
        if (adjust < -1000 * timeout_us) adjust = delay;
        const int64_t whole =
            (timed(s) || length == 0)
                ? -1
                : static_cast<int64_t>(std::min<uint64_t>(s->amount / length, INT32_MAX));
        // The first datagram goes alone when it is kept as the challenge's answer.
        const bool alone = answers && first.empty();
        const int due = batched && !alone ? due_datagrams(adjust, delay, batch.capacity, whole) : 0;

        record.packet_time = now;
        record.sent_time = now;
        record.error_mark = 0;
        record.empty_mark = 0;
        int sent;
        if (due > 0) {
            for (int i = 0; i < due; ++i) {
                client_encode_datagram_header(udpbatch_header(&batch, i), count + i,
                                              static_cast<uint32_t>(now.tv_sec),
                                              static_cast<uint32_t>(now.tv_usec));
            }
            sent = udpbatch_send(&batch, sock_, due, header + kDatagramHeaderBytes,
                                 length - kDatagramHeaderBytes);
        } else {
            client_encode_datagram_header(header, count, static_cast<uint32_t>(now.tv_sec),
                                          static_cast<uint32_t>(now.tv_usec));
            sent = write(sock_, buf_, send_length) < 0 ? -1 : 1;
        }
        previous_ok = sent >= 0;
        if (sent < 0) {
            record.number = count;
            record.error_mark = 1;
            record.empty_mark = 1;
            record.length = 0;
            // A server's return stream stops once its peer's port refuses
            // it: nobody there takes the test.
            const bool refused =
                errno == ECONNREFUSED && s->return_test && ++refusals >= kReturnRefusalsMax;
            if ((errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) || refused) {
                WARN_ERRNO("write");
                last = true;
            }
            ReportPacket(report, &record);
        } else {
            refusals = 0;
            // One record per datagram, each with its own number.
            for (int i = 0; i < sent; ++i) {
                record.number = count++;
                record.length = static_cast<int64_t>(due > 0 ? length : send_length);
                ReportPacket(report, &record);
                if (!timed(s)) take_amount(s, record.length);
            }
            // The pass above added the first datagram's delay; the next adds
            // the last one's.
            if (sent > 1) adjust += (sent - 1) * delay;
        }
        if (watch.over(sent >= 0)) last = true;

        if (looks) {
            const int64_t now_ms = clock_mono_ms();
            if (answers && first.empty() && sent >= 0) {
                first.assign(buf_, buf_ + send_length);
                const int64_t waited_ms = await_challenge(first, kChallengeWait_ms);
                // The wait is not the test's time: its end and pacing move on.
                if (timed(s)) {
                    end_time = clock_add_us(end_time, waited_ms * 1000);
                }
                previous = clock_wall_now_rounded();
                next_look_ms = now_ms + waited_ms + kChallengeLook_ms;
            } else if ((!answers || !first.empty()) && now_ms >= next_look_ms) {
                await_challenge(first, 0);
                next_look_ms = now_ms + kChallengeLook_ms;
            }
            if (notice_stop_) last = true;
        }

        if (adjust >= 1000) delay_kalman(static_cast<uint64_t>(adjust / 1000));

        if (timed(s)) {
            if (sInterupted || clock_after(now, end_time)) last = true;
        } else {
            if (sInterupted || s->amount == 0) last = true;
        }
        if (last) break;
    }

    end_time_ = clock_wall_now_rounded();
    last_packet_time_ = end_time_;
    record.packet_time = end_time_;
    CloseReport(report, &record);
    // The final datagram: minus the count sent, with the end time.
    client_encode_datagram_header(header, -count, static_cast<uint32_t>(end_time_.tv_sec),
                                  static_cast<uint32_t>(end_time_.tv_usec));
    // Where the server's answer may carry the transit M2 whole: zeros, so
    // that a server that does not write it leaves nothing to be misread.
    if (length >= static_cast<size_t>(kServerReportWideM2End)) {
        memset(buf_ + kServerReportWideM2Offset, 0,
               static_cast<size_t>(kServerReportWideM2End - kServerReportWideM2Offset));
    }
    if (s->option_flags & OPT_MULTICAST) {
        if (write(sock_, buf_, length) < 0) WARN_ERRNO("write");
    } else if (sInterupted == 0 && !notice_stop_) {
        // A server that is being stopped does not wait for the report of
        // its return stream; a test the server refused or ended has none.
        write_UDP_FIN();
    }
    EndReport(report);
}

void Client::write_UDP_FIN() {
    if (stopped_) return;
    thread_Settings *s = settings_;
    uint8_t *header = reinterpret_cast<uint8_t *>(buf_);
    const size_t length = static_cast<size_t>(std::max(s->buf_len, 0));
    // Answers go to their own buffer: the final datagram must go out again intact.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[std::max<size_t>(length, 1)]);
    if (!reply) {
        WARN("Out of Memory!!\n");
        return;
    }
    int32_t number = static_cast<int32_t>(client_decode_word(header));
    for (int tries = 0; tries < kFinTries; tries++) {
        // A final datagram that could not go out is retried like an unanswered one.
        const ssize_t sent = write(sock_, buf_, length);
        (void)sent;
        if (number > INT32_MIN) number--;
        client_encode_datagram_number(header, number);

        for (int skipped = 0; skipped < kFinSkipMax; skipped++) {
            pollfd ready = {sock_, POLLIN, 0};
            const int rc = poll(&ready, 1, kFinWait_ms);
            if (rc < 0 && errno == EINTR) break;
            if (rc < 0) {
                WARN_ERRNO("select");
                stop();
                return;
            }
            if (rc == 0) break;
            const ssize_t got = read(sock_, reply.get(), length);
            if (got < 0 && errno == ECONNREFUSED) {
                // Nothing is bound to the server's port: no report will come.
                NoServerAnswered(strerror(errno));
                return;
            }
            if (got < 0) {
                WARN_ERRNO("read");
                fprintf(stderr,
                        "[%3d] WARNING: did not receive ack of last datagram after %d tries.\n",
                        sock_, tries + 1);
                exit_status_network_failure(FailureOf::kClient);
                return;
            }
            if (got > 0 && take_notice(reply.get(), static_cast<size_t>(got))) {
                if (notice_stop_) return;
                continue;
            }
            // A full-length answer holds the report (the reporter checks its
            // flags word). A shorter one is the server's ack without a report
            // when it carries our final datagram's negative number (a server
            // with a small buffer returns that datagram as it came); anything
            // else, such as a NAT server's hellos queued up during the test,
            // is passed over.
            if (got >= kServerReportDatagram) {
                ReportServerUDP(s, reply.get() + kDatagramHeaderBytes,
                                static_cast<size_t>(got) - kDatagramHeaderBytes);
                return;
            }
            if (got >= 4 && static_cast<int32_t>(client_decode_word(reply.get())) < 0) return;
        }
    }
    fprintf(stderr, "[%3d] WARNING: did not receive ack of last datagram after %d tries.\n", sock_,
            kFinTries);
    exit_status_network_failure(FailureOf::kClient);
}

void Client::NoServerAnswered(const char *reason) {
    char address[INET6_ADDRSTRLEN] = "";
    SockAddr_getHostAddress(&settings_->peer, address, sizeof address);
    fflush(nullptr);
    fprintf(stderr, "[%3d] ERROR: no server answered at %s port %u: %s\n", sock_, address,
            static_cast<unsigned>(SockAddr_getPort(&settings_->peer)), reason);
    exit_status_network_failure(FailureOf::kClient);
}

int64_t Client::await_challenge(std::vector<uint8_t> &first, int wait_ms) {
    const int64_t from_ms = clock_mono_ms();
    uint8_t datagram[kChallengeBytes + 64];
    for (int skipped = 0; skipped < kFinSkipMax; skipped++) {
        const int64_t left_ms = wait_ms - (clock_mono_ms() - from_ms);
        pollfd ready = {sock_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(left_ms, 0))) <= 0) break;
        const ssize_t got = recv(sock_, datagram, sizeof(datagram), MSG_DONTWAIT);
        if (got < 0) break;
        if (take_notice(datagram, static_cast<size_t>(got))) {
            if (notice_stop_) break;
            continue;
        }
        uint64_t cookie = 0;
        // Anything else, such as a NAT server's hello, is passed over.
        if (challenge_decode(datagram, static_cast<size_t>(got), &cookie) != ChallengeDecode::kOk)
            continue;
        std::vector<uint8_t> answer = first;
        if (answer_encode(answer.data(), answer.size(), cookie)) {
            (void)!write(sock_, answer.data(), answer.size());
        }
        break;
    }
    return clock_mono_ms() - from_ms;
}
