// quarvel's server thread.
#include "quarvel/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "common/bytes.h"
#include "common/signals.h"
#include "common/sockopt.h"
#include "common/thread.h"
#include "common/udpbatch.h"
#include "common/warn.h"
#include "quarvel/challenge.h"
#include "quarvel/launch.h"
#include "quarvel/listener.h"
#include "quarvel/notice.h"
#include "quarvel/peers.h"
#include "quarvel/reporter.h"
#include "quarvel/return_test.h"

namespace {

constexpr int kAckRounds = 10;
// A UDP test whose sender sends nothing after its first datagram for this
// long never started: an honest client sends its next one within a second.
constexpr int64_t kUdpFirstGap_ms = 3000;
// A peer's test may run this much longer than the longest test it may ask
// for: its own connection and start take some time too.
constexpr int64_t kTestTimeGrace_ms = 10000;
// Control area for one SCM_TIMESTAMP message.
constexpr size_t kControlBytes = 32;
// A UDP receive takes as many datagram buffers as fit into this many bytes,
// and at most kRecvBatchMax of them.
constexpr size_t kRecvBatchBytes = 256 * 1024;
constexpr int kRecvBatchMax = 64;
// Pause after a receive that emptied the socket.
constexpr long kGatherNap_ns = 50000;

// Truncated toward zero and kept inside a 32-bit word: statistics of a
// forged test may be anything, a cast out of range is not.
int32_t whole(double value) {
    if (!(value == value)) return 0;
    const double t = std::trunc(value);
    if (t >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (t <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(t);
}

int32_t millionths(double value) {
    if (!(value == value)) return 0;
    const double t = std::trunc(value);
    if (std::fabs(t) >= static_cast<double>(INT32_MAX)) return 0;
    return whole((value - t) * 1e6);
}

int32_t clamp32(int64_t value) {
    return static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, value)));
}

void put_split(uint8_t *at, double value) {
    put_be32(at, static_cast<uint32_t>(whole(value)));
    put_be32(at + 4, static_cast<uint32_t>(millionths(value)));
}

// Made positive without overflow: INT32_MIN has no positive twin.
int32_t positive(int32_t number) {
    return number == INT32_MIN ? INT32_MAX : -number;
}

}  // namespace

void server_report_fill_short(uint8_t *buf, const TransferInfo &info) {
    put_be32(buf + 12, kServerReportFlag);
    const uint64_t bytes = static_cast<uint64_t>(info.bytes);
    put_be32(buf + 16, static_cast<uint32_t>(bytes >> 32));
    put_be32(buf + 20, static_cast<uint32_t>(bytes));
    put_split(buf + 24, info.end_time);
    put_be32(buf + 32, static_cast<uint32_t>(clamp32(info.lost)));
    put_be32(buf + 36, static_cast<uint32_t>(clamp32(info.out_of_order)));
    put_be32(buf + 40, static_cast<uint32_t>(clamp32(info.datagrams)));
    put_split(buf + 44, info.jitter);
}

void server_report_fill(uint8_t *buf, const TransferInfo &info, size_t len) {
    server_report_fill_short(buf, info);
    const TransitStats &transit = info.total_transit;
    put_split(buf + 52, transit.min);
    put_split(buf + 60, transit.max);
    put_split(buf + 68, transit.sum);
    put_split(buf + 76, transit.mean);
    put_split(buf + 84, transit.m2);
    put_split(buf + 92, transit.deviation);
    put_be32(buf + 100, static_cast<uint32_t>(clamp32(transit.count)));
    put_be32(buf + 104, static_cast<uint32_t>(clamp32(info.packets)));
    put_be32(buf + 108, 1);
    const double m2 = std::round(transit.m2);
    if (whole(m2) == INT32_MAX && len >= static_cast<size_t>(kServerReportWideM2End)) {
        const uint64_t wide = m2 >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(m2);
        put_be32(buf + kServerReportWideM2Offset, static_cast<uint32_t>(wide >> 32));
        put_be32(buf + kServerReportWideM2Offset + 4, static_cast<uint32_t>(wide));
    }
}

int64_t server_receive_timeout_us(const thread_Settings *settings) {
    if (settings->interval > 0) return static_cast<int64_t>(settings->interval * 1e6) / 2;
    if (settings->option_flags & OPT_TIME_MODE) {
        const uint64_t limit = static_cast<uint64_t>(INT32_MAX) / 500;
        return static_cast<int64_t>(std::min<uint64_t>(settings->amount, limit)) * 500;
    }
    return 0;
}

Server::Server(thread_Settings *record)
    : settings(record), buf(nullptr), buf_size(0), end_time{}, start_time(clock_wall_now()) {
    buf_size = std::max<int32_t>(settings->buf_len, kServerReportFullBytes);
    buf = new (std::nothrow) uint8_t[buf_size]();
}

Server::~Server() {
    leave(false);
    if (settings->sock >= 0) {
        if (close(settings->sock) < 0) WARN_ERRNO("close");
        settings->sock = -1;
    }
    delete[] buf;
}

int Server::receive(Timestamp *arrival, bool *timestamped) {
    iovec iov{buf, static_cast<size_t>(std::min(settings->buf_len, buf_size))};
    alignas(cmsghdr) uint8_t control[kControlBytes];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(settings->sock, &message, 0);
    *timestamped = false;
    if (n > 0) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
                timeval stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof(timeval));
                *arrival = Timestamp{stamp.tv_sec, stamp.tv_usec};
                *timestamped = true;
            }
        }
    }
    return static_cast<int>(n);
}

void Server::Run() {
    if (!buf) return;
    RunState st;
    st.udp = (settings->option_flags & OPT_UDP) != 0;
    DataReport *report = InitReport(settings);
    settings->report = report;
    PacketReport record{};
    PrepareReceive(st.udp);

    const ServerLimits &limits = settings->limits;
    const int64_t idle_limit_ms =
        st.udp ? std::min<int64_t>(kServerIdleLimitUdp_s * 1000, limits.idle_timeout_ms)
               : limits.idle_timeout_ms;
    const int64_t first_gap_ms = std::min(kUdpFirstGap_ms, idle_limit_ms);
    const int64_t started_ms = clock_mono_ms();
    // Only a test the peer counts hold is one a stranger may have asked for;
    // the return test of a client's own is timed by that client.
    const int64_t longest_ms =
        settings->peer_slot ? limits.max_test_time_ms + kTestTimeGrace_ms : INT64_MAX;
    int64_t last_data_ms = started_ms;
    // UDP datagrams come in batches, each with its own receive stamp.
    UdpRecvBatch batch;
    const size_t slot = static_cast<size_t>(std::max(std::min(settings->buf_len, buf_size), 1));
    const bool batched =
        st.udp &&
        udpbatch_recv_init(&batch, udpbatch_capacity(slot, kRecvBatchBytes, kRecvBatchMax), slot);
    while (!st.done) {
        record.empty_mark = 0;
        Timestamp arrival;
        bool timestamped = false;
        const int n =
            batched ? udpbatch_recv(&batch, settings->sock, 0) : receive(&arrival, &timestamped);
        const int64_t now_ms = clock_mono_ms();
        // A first datagram whose sender sent nothing more, pushed out by a
        // newer test while the server was full: ends without a word.
        if (st.udp && !st.anything_received && settings->peer_slot &&
            peers_test_pushed_out(settings->peer_slot))
            st.done = true;
        if (now_ms - started_ms > longest_ms) {
            EndTooLong(st.udp);
            st.done = true;
        }
        if (n <= 0) {
            const bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            st.peer_closed = n == 0;
            record.empty_mark = 1;
            record.length = 0;
            record.packet_time = clock_wall_now();
            const bool never_started =
                st.udp && !st.anything_received && now_ms - last_data_ms >= first_gap_ms;
            const bool idle = again && now_ms - last_data_ms >= idle_limit_ms;
            if (idle) {
                fprintf(stderr, "[%3d] WARNING: nothing received for %d seconds, test ended.\n",
                        settings->sock, static_cast<int>(idle_limit_ms / 1000));
            }
            if (!again || idle || never_started || sInterupted.load() != 0) st.done = true;
            ReportPacket(report, &record);
            continue;
        }
        last_data_ms = now_ms;
        if (!st.anything_received && settings->peer_slot) peers_test_started(settings->peer_slot);
        st.anything_received = true;
        if (!st.udp) {
            last_len_ = n;
            record.length = n;
            record.packet_time = clock_wall_now();
            if (sInterupted.load() == 1) st.done = true;
            if ((settings->option_flags & OPT_TIME_SET) &&
                clock_after(record.packet_time, end_time)) {
                st.done = true;
                st.time_ended = true;
            }
            ReportPacket(report, &record);
            continue;
        }
        // Datagrams without a kernel stamp share one reading of the clock.
        Timestamp batch_now{};
        bool have_now = false;
        const int count = batched ? n : 1;
        const uint8_t *last = nullptr;
        int last_length = 0;
        for (int i = 0; i < count && !st.done; ++i) {
            const uint8_t *data = buf;
            int length = n;
            if (batched) {
                const UdpDatagram d = udpbatch_datagram(&batch, i);
                data = d.data;
                length = d.length;
                timestamped = d.stamped;
                arrival = Timestamp{d.stamp.tv_sec, d.stamp.tv_usec};
            }
            if (!timestamped && !have_now) {
                batch_now = clock_wall_now();
                have_now = true;
            }
            last = data;
            last_length = length;
            if (!TakeDatagram(report, &record, data, length, timestamped ? arrival : batch_now,
                              &st))
                break;
        }
        // buf keeps the last datagram taken: the final one goes back to the
        // client with the server report, no longer than it came.
        if (last) {
            if (last != buf)
                memcpy(buf, last, static_cast<size_t>(std::min(last_length, buf_size)));
            last_len_ = last_length;
        }
        // A batch that took all there was: let the next datagrams gather
        // instead of waiting on the socket, where each one would cost the
        // sender a wake-up. Their kernel stamps keep their arrival times.
        if (batched && !st.done && n < batch.capacity && timestamped) {
            const timespec nap{0, kGatherNap_ns};
            nanosleep(&nap, nullptr);
        }
    }
    FinishRun(report, &record, st);
}

// Receive timeouts, kernel receive stamps, scheduling and the server's own
// end time.
void Server::PrepareReceive(bool udp) {
    // A socket that never receives must not hold its thread for ever, so the
    // receive always wakes at least once a second to look at the idle time.
    const int64_t timeout_us = server_receive_timeout_us(settings);
    const bool timeout_set = timeout_us > 0;
    const int64_t wake_us = timeout_set ? std::min<int64_t>(timeout_us, 1000000) : 1000000;
    if (setsock_receive_timeout(settings->sock, static_cast<int32_t>(wake_us)) < 0)
        WARN_ERRNO("socket");
    if (udp) {
        const int on = 1;
        if (setsockopt(settings->sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) < 0)
            WARN_ERRNO("socket");
    }
    thread_setscheduler(settings);
    if (settings->option_flags & OPT_TIME_SET) {
        const Timestamp span{static_cast<int64_t>(settings->amount / 100),
                             static_cast<int64_t>((settings->amount % 100) * 10000)};
        end_time = clock_add(clock_wall_now(), span);
    }
}

// A peer's test past the server's longest test time: the line, and the
// notice to a client that reads them.
void Server::EndTooLong(bool udp) {
    const ServerLimits &limits = settings->limits;
    char host[64];
    peers_host_text(settings->peer, host, sizeof(host));
    peers_line("ended test from %s: longer than %.0f seconds", host,
               static_cast<double>(limits.max_test_time_ms) / 1000);
    if (!settings->reads_notices) return;
    const Notice ended{NoticeWhat::kTestEnded, NoticeLimit::kMaxTestTime, 0,
                       static_cast<uint64_t>(limits.max_test_time_ms)};
    if (udp) {
        notice_send_udp(settings->sock, settings->peer, static_cast<size_t>(last_len_), ended);
    } else {
        notice_send_tcp(settings->sock, ended);
    }
}

// One datagram of length bytes at data that arrived at when, into the
// report. False when it ends the batch (an empty datagram).
bool Server::TakeDatagram(DataReport *report, PacketReport *record, const uint8_t *data, int length,
                          const Timestamp &when, RunState *st) {
    record->empty_mark = 0;
    if (length == 0) {
        // An empty datagram ends the test, as an empty read does.
        record->empty_mark = 1;
        record->length = 0;
        record->packet_time = when;
        st->done = true;
        ReportPacket(report, record);
        return false;
    }
    record->length = length;
    if (length < kUdpHeaderBytes) {
        // No datagram header: nothing to number it by.
        if (!st->short_seen) {
            fprintf(stderr, "[%3d] WARNING: datagram of %d bytes without a header.\n",
                    settings->sock, length);
            st->short_seen = true;
        }
        record->empty_mark = 1;
        record->length = 0;
        record->packet_time = when;
        ReportPacket(report, record);
        return true;
    }
    // An answer to a challenge that came once the test had begun (the client
    // answered a challenge sent before the first answer arrived) is no
    // datagram of the test.
    if (get_be32(data) == kAnswerMagic) return true;
    record->number = static_cast<int32_t>(get_be32(data));
    record->sent_time.tv_sec = static_cast<time_t>(static_cast<int32_t>(get_be32(data + 4)));
    record->sent_time.tv_usec = static_cast<suseconds_t>(static_cast<int32_t>(get_be32(data + 8)));
    record->packet_time = when;
    if (record->number < 0 || sInterupted.load() == 1) {
        if (record->number < 0) {
            record->number = positive(record->number);
            st->final_seen = true;
        }
        if (settings->nat_mode) {
            SendUDP.store(1);
            SendTCP.store(2);
        }
        st->done = true;
    }
    // The rest of a batch after the test's end never counts.
    if ((settings->option_flags & OPT_TIME_SET) && clock_after(record->packet_time, end_time)) {
        st->done = true;
        st->time_ended = true;
    }
    ReportPacket(report, record);
    return true;
}

// The test's last records, the server report and the peer's leaving.
void Server::FinishRun(DataReport *report, PacketReport *record, const RunState &st) {
    if (settings->nat_mode) {
        SendUDP.store(1);
        SendTCP.store(2);
    }
    if (!st.udp) {
        record->empty_mark = 0;
        record->length = 0;
        record->packet_time = clock_wall_now();
        ReportPacket(report, record);
    }
    record->packet_time = clock_wall_now();
    CloseReport(report, record);
    // The report answers a datagram of the test's end. A test that ended
    // in silence (idle, never started, pushed out, too long) has nobody to
    // answer, and an interrupted server ends now.
    if (st.udp && !(settings->option_flags & OPT_MULTICAST) && sInterupted.load() == 0 &&
        (st.final_seen || st.time_ended))
        write_UDP_AckFIN();

    pthread_mutex_lock(&clients_mutex);
    Toril_delete(&settings->peer, &clients);
    pthread_mutex_unlock(&clients_mutex);
    EndReport(report);
    settings->report = nullptr;
    leave(st.peer_closed);
}

void Server::leave(bool peer_closed) {
    if (settings->peer_slot) {
        peers_end_test(settings->peer, settings->peer_slot);
        peers_release_connection(settings->peer);
        settings->peer_slot = 0;
    }
    ReturnTest *test = settings->return_test;
    if (!test) return;
    settings->return_test = nullptr;
    if (test->control_fd >= 0) {
        // The connection is the return test's now: it outlives this half.
        if (peer_closed) return_test_peer_half_ended(test);
        settings->sock = -1;
    }
    return_test_release(test);
}

void Server::write_UDP_AckFIN() {
    const int most = std::min(settings->buf_len, buf_size);
    // Each answer is as long as the datagram it answers, never more: the
    // server report goes back in the client's own final datagram, and a
    // forged final datagram gets no more than it brought.
    int len = std::min(most, last_len_);
    for (int round = 0; round < kAckRounds; ++round) {
        if (settings->buf_len > kServerReportFullBytes && len >= kServerReportFullBytes) {
            if (const TransferInfo *info = GetReport(settings->report))
                server_report_fill(buf, *info, static_cast<size_t>(len));
        }
        // A failed write still waits for the client's next repetition.
        (void)!write(settings->sock, buf, static_cast<size_t>(len));
        // poll, not select: a server with many tests open may hold a
        // descriptor beyond what an fd_set can name.
        pollfd readable{settings->sock, POLLIN, 0};
        const int ready = poll(&readable, 1, 1000);
        if (ready < 0) {
            WARN_ERRNO("select");
            return;
        }
        if (ready == 0) return;
        const ssize_t n = read(settings->sock, buf, static_cast<size_t>(most));
        if (n < 0) {
            WARN_ERRNO("read");
            return;
        }
        if (n == 0) return;
        len = static_cast<int>(n);
    }
    fprintf(stderr, "[%3d] WARNING: ack of last datagram failed after %d tries.\n", settings->sock,
            kAckRounds);
}

void server_spawn(thread_Settings *settings) {
    const bool return_side = settings->connect_back != 0;
    {
        Server server(settings);
        server.Run();
    }
    if (return_side) return_side_leave();
}
