// Client set-up and tear-down: construction, connecting, the connect-only
// test, the test header exchange, the start barrier, the loop preparation and
// the end of a test. The traffic loops are in client_tcp.cpp and
// client_udp.cpp.
#include "toril/endpoints/client.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/delay.h"
#include "common/exit_status.h"
#include "common/io.h"
#include "common/pattern.h"
#include "common/signals.h"
#include "common/sockopt.h"
#include "common/warn.h"
#include "toril/core/active_hosts.h"
#include "toril/core/barrier.h"
#include "toril/core/challenge.h"
#include "toril/core/headers.h"
#include "toril/core/sockaddr_settings.h"
#include "toril/core/sockopt_settings.h"
#include "toril/endpoints/client_extractor.h"
#include "toril/reporting/report_connection.h"

namespace {

constexpr int32_t kConnectSendTimeout_us = 4000000;  // after connect, until the loop sets its own
constexpr int64_t kConnectRetryDelay_us = 200000;
constexpr int kFinPasses = 200;
constexpr int kFinWait_us = 10000;
constexpr int kFinReadLen = 1470;
constexpr int32_t kCloseWaitMin_us = 2000000;
constexpr int32_t kAckWait_us = 4000000;  // the acknowledgement follows the header at once

int32_t clamp_us(int64_t us) {
    if (us < 1) return 1;
    return us > INT32_MAX ? INT32_MAX : static_cast<int32_t>(us);
}

// Waits up to wait_us for sock to become readable: 1 readable, 0 not, -1 error.
constexpr int kUdpStartPasses = 100;
constexpr int64_t kConnectBackSlack_us = 10000000;
constexpr int64_t kConnectBackBytesWait_us = 660000000;  // the server's longest test, and more
// How long a dual or tradeoff client waits for a challenge before it goes
// on (a server that does not ask sends none).
constexpr int64_t kChallengeWait_us = 500000;

// How often a sending test looks for the server's notices (notice.h).
constexpr int64_t kNoticeCheck_us = 10000;
// How long a TCP test looks on every pass for the acknowledgement (or the
// refusal in its place) before it looks only every kNoticeCheck_us.
constexpr int64_t kEagerNotices_us = 1000000;
// Notices taken in one look; a refused UDP client may have many queued.
constexpr int kNoticesPerLook = 64;

// Notices already said by this process (each text once, whatever the stream).
std::mutex said_mutex;
std::vector<std::string> said;
std::atomic<bool> refused_seen{false};

// The hold-back after connect and a scheduled start can be long; they are
// slept in short slices so that an interrupt ends the test promptly (the
// signal is usually taken by another thread, so no sleep of ours is cut short).
constexpr int64_t kHoldSlice_us = 100000;

// sec.usec in microseconds, saturated: a start time may be any 64-bit second.
int64_t to_us(int64_t sec, int64_t usec) {
    constexpr int64_t kMaxSec = INT64_MAX / 1000000 - 1;
    return std::max(-kMaxSec, std::min(sec, kMaxSec)) * 1000000 + usec;
}

// now_us reads the clock that until_us is on.
void hold_until(int64_t (*now_us)(), int64_t until_us) {
    while (!sInterupted.load()) {
        const int64_t left = until_us - now_us();
        if (left <= 0) return;
        clock_usleep(0, std::min(left, kHoldSlice_us));
    }
}

int wait_readable(int sock, int64_t wait_us) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
    const int rc = select(sock + 1, &set, nullptr, nullptr, &tv);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

bool interval_by_time(const thread_Settings *s) {
    return s->interval_mode == kInterval_Time && s->interval_usec > 0;
}

}  // namespace

bool client_say_notice(const Notice &notice) {
    const bool refused = notice.kind == kNoticeRefused;
    std::string line = refused ? "refused by the server: " : "trimmed by the server: ";
    line += notice.text;
    line += '\n';
    {
        std::lock_guard<std::mutex> lock(said_mutex);
        if (std::find(said.begin(), said.end(), line) == said.end()) {
            said.push_back(line);
            fflush(nullptr);
            fputs(line.c_str(), stderr);
        }
    }
    if (refused) {
        refused_seen.store(true);
        exit_status_network_failure(FailureOf::kClient);
    }
    return refused;
}

bool client_refused_by_server() {
    return refused_seen.load();
}

// --- Construction ---

Client::Client(thread_Settings *settings) : settings_(settings) {
    thread_Settings *s = settings_;
    now_ = clock_wall_now();
    last_packet_time_ = now_;
    connect_start_ = now_;
    connect_done_ = now_;
    record_.packetTime = now_;
    record_.packetID = 1;
    if (s->test_flags & TEST_SERVER_REVERSE) {
        sock_ = s->sock;
        connected_ = true;
    }
    if ((s->option_flags & OPT_COMPAT) && (s->test_flags & TEST_PEER_DETECT)) {
        fprintf(stderr,
                "WARNING: Options of '-C' '--compatibility' AND '-X' '--peerdetect' are mutually "
                "exclusive, --peerdetect ignored\n");
        s->test_flags &= ~TEST_PEER_DETECT;
    }
    if (s->buf) pattern(s->buf, static_cast<int>(Settings_BufferSize(s->buf_len)));
    if ((s->test_flags & TEST_ISOCH) && !(s->frame_rate > 0)) {
        WARN("Invalid value for frames per second in the isochronous settings\n");
        stopped_ = true;
        thread_stop(s);
        return;
    }
    if (s->option_flags & OPT_FILE_INPUT) {
        if (s->option_flags & OPT_STDIN) {
            Extractor_InitializeFile(stdin, s);
        } else {
            Extractor_Initialize(s->input_file, s);
            opened_input_ = s->input_stream != nullptr;
        }
        if (!Extractor_canRead(s)) s->option_flags &= ~OPT_FILE_INPUT;
    }
    frame_job_ = (s->test_flags & TEST_ISOCH) || (s->extra_flags & EXT_BURST) ||
                 (!is_udp() && (s->test_flags & TEST_TRIP_TIMES));
    data_ = s->buf;
}

Client::~Client() {
    delete frame_counter_;
    frame_counter_ = nullptr;
    // A stopped thread's settings are gone already.
    if (stopped_) return;
    // A report that was never handed to the reporter (reverse tests, a test
    // that never ran) is ours to free; a posted one is freed after EndJob.
    if (report_node_ && (!report_posted_ || report_ended_)) FreeReport(report_node_);
    report_node_ = nullptr;
    if (opened_input_) Extractor_Destroy(settings_);
}

// --- Connecting ---

void Client::CloseSocket(const char *action) {
    if (sock_ >= 0 && close(sock_) < 0) WARN_ERRNO(action);
    if (settings_->sock == sock_) settings_->sock = -1;
    sock_ = -1;
}

bool Client::my_connect(bool /*close_on_fail*/) {
    thread_Settings *s = settings_;
    const bool udp = is_udp();
    SockAddr_remoteAddr(s);
    int family = s->peer.ss_family;
    if (family != AF_INET && family != AF_INET6)
        family = (s->option_flags & OPT_IPV6) ? AF_INET6 : AF_INET;
    sock_ = ::socket(family, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    s->sock = sock_;
    connected_ = false;
    s->connect_stats.connect_time_ms = -1;
    if (sock_ < 0) {
        WARN_ERRNO("socket");
        if (!(s->option_flags & OPT_NO_CONN_REPORT) && !(s->test_flags & TEST_SUM_ONLY))
            PostReport(InitConnectionReport(s));
        return false;
    }
    const SockOptResult opt = SetSocketOptions(s);
    if (opt != SockOptResult::kOk) {
        CloseSocket("client connect close");
        exit_status_network_failure(FailureOf::kClient);
        stopped_ = true;
        const bool exit_process = opt == SockOptResult::kExitProcess;
        thread_stop(s);
        if (exit_process) exit(1);
        return false;
    }
    // Decided before the test header, which tells the server to coalesce.
    if (udp && (s->extra_flags & EXT_LINE_RATE) && !udpbatch_gso_available(sock_)) {
        fprintf(stderr,
                "WARN: UDP segmentation offload not available (%s): --line-rate off, datagrams "
                "go one per send in batches\n",
                strerror(errno));
        s->extra_flags &= ~EXT_LINE_RATE;
    }
    SockAddr_localAddr(s);
    if ((s->local_host && s->local_host[0] != '\0') || s->bind_port != 0) {
        if (bind(sock_, reinterpret_cast<sockaddr *>(&s->local), s->local_len) < 0)
            WARN_ERRNO("bind");
    }
    const bool settings_report =
        (s->option_flags & OPT_REPORT_SETTINGS) && !(s->option_flags & OPT_NO_SETTINGS_REPORT);
    if (!udp && settings_report) {
        PostReport(InitSettingsReport(s));
        s->option_flags |= OPT_NO_SETTINGS_REPORT;
    }
    const sockaddr *peer = reinterpret_cast<const sockaddr *>(&s->peer);
    const bool hide = (s->extra_flags & EXT_HIDE_IPS) != 0;
    if (udp) {
        connect_start_ = clock_wall_now();
        if (connect(sock_, peer, s->peer_len) == 0) {
            connected_ = true;
            s->connect_stats.connect_time_ms = 0;
        } else {
            WARN_ERRNO_PEER("udp connect", &s->peer, hide);
        }
    } else {
        // A negative retry count makes no attempt at all.
        const int64_t attempts = static_cast<int64_t>(s->connect_retries) + 1;
        for (int64_t i = 0; i < attempts && !connected_; ++i) {
            connect_start_ = clock_wall_now();
            if (connect(sock_, peer, s->peer_len) == 0) {
                connect_done_ = clock_wall_now();
                s->connect_stats.connect_time_ms =
                    clock_diff_s(connect_done_, connect_start_) * 1000.0;
                connected_ = true;
                break;
            }
            WARN_ERRNO_PEER("tcp connect", &s->peer, hide);
            if (i + 1 < attempts && !sInterupted.load()) delay_loop(kConnectRetryDelay_us);
            if (sInterupted.load()) break;
        }
    }
    if (!connected_) {
        CloseSocket("client connect close");
        if (!(s->option_flags & OPT_NO_CONN_REPORT) && !(s->test_flags & TEST_SUM_ONLY))
            PostReport(InitConnectionReport(s));
        return false;
    }
    if (!udp) {
        const double connect_ms = s->connect_stats.connect_time_ms;
        gettcpinfo(sock_, &s->connect_stats);
        s->connect_stats.connect_time_ms = connect_ms;
    }
    SetSendTimeout(kConnectSendTimeout_us);
    socklen_t len = sizeof(s->local);
    if (getsockname(sock_, reinterpret_cast<sockaddr *>(&s->local), &len) == 0) s->local_len = len;
    len = sizeof(s->peer);
    if (getpeername(sock_, reinterpret_cast<sockaddr *>(&s->peer), &len) == 0) s->peer_len = len;
    SockAddr_Ifrname(s);
    if (udp && !(s->test_flags & (TEST_ISOCH | TEST_IPG)) && s->rate > 0) {
        const double rate = static_cast<double>(s->rate);
        s->burst_ipg = s->rate_units == kRate_PPS ? 1e9 / rate / 1000.0
                                                  : s->buf_len * 8.0 * 1e9 / rate / 1000.0;
    }
    if (udp && settings_report && !(s->option_flags & OPT_NO_SETTINGS_REPORT)) {
        PostReport(InitSettingsReport(s));
        s->option_flags |= OPT_NO_SETTINGS_REPORT;
    }
    if (!(s->option_flags & OPT_NO_CONN_REPORT) && !(s->test_flags & TEST_SUM_ONLY))
        PostReport(InitConnectionReport(s));
    return true;
}

void Client::SetSendTimeout(int32_t timeout_us) {
    send_timeout_us_ = timeout_us;
    SetSocketOptionsSendTimeout(sock_, timeout_us);
}

bool Client::BarrierClient(BarrierMutex *barrier) {
    if (!barrier) return true;
    pthread_mutex_lock(&barrier->lock);
    const bool last = --barrier->count <= 0;
    if (last) {
        const Timestamp now = clock_wall_now();
        barrier->release_time_sec = now.tv_sec;
        barrier->release_time_usec = now.tv_usec;
        pthread_cond_broadcast(&barrier->await);
    } else {
        // Timed waits, so that an interrupt frees a stream whose partners
        // never arrive.
        while (barrier->count > 0 && !sInterupted.load()) {
            const timespec deadline = clock_wall_deadline(1000000);
            pthread_cond_timedwait(&barrier->await, &barrier->lock, &deadline);
        }
    }
    pthread_mutex_unlock(&barrier->lock);
    return last;
}

void Client::ConnectPeriodic() {
    thread_Settings *s = settings_;
    const Timestamp start = clock_wall_now();
    const Timestamp end =
        time_mode() ? clock_add_us(start, static_cast<int64_t>(s->amount) * 10000) : start;
    s->test_flags |= TEST_NO_CONNECT_SYNC;
    const bool with_interval = interval_by_time(s);
    int64_t count = 0;  // 0: no limit
    if (!with_interval) count = s->connect_only_count == -1 ? 10 : s->connect_only_count;
    int64_t made = 0;
    int64_t connects = 0;
    int64_t tick = 0;
    while (!sInterupted.load()) {
        if (my_connect(false)) {
            CloseSocket("client close");
            ++connects;
        }
        if (stopped_) return;
        ++made;
        if (count > 0 && made >= count) break;
        if (with_interval) {
            const Timestamp now = clock_wall_now();
            Timestamp next;
            do {
                ++tick;
                next = clock_add_us(start, tick * static_cast<int64_t>(s->interval_usec));
            } while (!clock_after(next, now));
            if (!clock_after(end, next)) break;
            clock_usleep_abstime(next.tv_sec, next.tv_usec);
        } else if (!time_mode()) {
            if (!clock_after(end, clock_wall_now())) break;
        }
    }
    // Refused connects are what a connect-only test counts; none at all
    // means there was no server to measure.
    if (made > 0 && connects == 0) exit_status_network_failure(FailureOf::kClient);
}

// --- Test start ---

int Client::SendFirstPayload() {
    thread_Settings *s = settings_;
    if (s->test_flags & TEST_CONNECT_ONLY) return 0;
    Timestamp packet_time = clock_wall_now();
    if (stats_ && clock_isset(stats_->startTime) && s->test_mode != kTest_TradeOff)
        packet_time = stats_->startTime;
    record_.packetTime = packet_time;
    const size_t cap = Settings_BufferSize(s->buf_len);
    pattern(s->buf, static_cast<int>(cap));
    const bool txstart = s->test_flags & TEST_TXSTART;
    auto *buf = reinterpret_cast<uint8_t *>(s->buf);
    const int len =
        Settings_GenerateClientHdr(s, buf, cap, txstart ? s->txstart_sec : packet_time.tv_sec,
                                   txstart ? s->txstart_usec : packet_time.tv_usec);
    if (len <= 0) return 0;
    int sent = 0;
    if (!is_udp()) {
        const bool nodelay_for_hdr = (s->test_flags & TEST_TRIP_TIMES) &&
                                     (s->test_flags & TEST_PEER_DETECT) &&
                                     !(s->option_flags & OPT_NODELAY);
        const int on = 1;
        const int off = 0;
        if (nodelay_for_hdr && setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0)
            WARN_ERRNO("tcpnodelay");
        sent = static_cast<int>(send(sock_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL));
        if (sent < 0) {
            WARN_ERRNO("send_hdr");
            sent = 0;
        } else if (sent < len) {
            // A header cut short would be read by the server as a different
            // header: finish it, blocking.
            sent += writen(sock_, buf + sent, len - sent, nullptr);
        }
        if (sent > 0 && (s->test_flags & TEST_PEER_DETECT) &&
            !(s->test_flags & TEST_SERVER_REVERSE))
            PeerXchange();
        if (nodelay_for_hdr && setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off)) < 0)
            WARN_ERRNO("tcpnodelay");
        return sent;
    }
    hdr_udp_write(buf, kUdpHdrLen,
                  UdpHdr{record_.packetID, packet_time.tv_sec, packet_time.tv_usec});
    header_len_ = len;
    const int send_len = std::max(len, s->buf_len);
    sent = static_cast<int>(send(sock_, buf, send_len, MSG_DONTWAIT));
    if (sent < 0) {
        WARN_ERRNO("send_hdr");
        return 0;
    }
    first_payload_sent_ = true;
    return sent;
}

void Client::AwaitUdpStart(int first_len) {
    thread_Settings *s = settings_;
    const bool traffic_comes = (s->test_flags & (TEST_REVERSE | TEST_FULL_DUPLEX)) != 0;
    // What to send again while nothing comes: the first datagram, then the
    // answer to the challenge.
    std::vector<uint8_t> again(reinterpret_cast<uint8_t *>(s->buf),
                               reinterpret_cast<uint8_t *>(s->buf) + std::max(first_len, 0));
    const int64_t start_us = clock_mono_us();
    unsigned seed = static_cast<unsigned>(now_.tv_usec) ^ static_cast<unsigned>(sock_);
    bool answered = false;
    for (int i = 0; i < kUdpStartPasses && !sInterupted.load(); ++i) {
        const int rc = wait_readable(sock_, rand_r(&seed) % 20000);
        if (rc < 0) break;
        if (rc > 0) {
            uint8_t peek[std::max(kChallengeLen, kNoticeMaxLen)];
            const ssize_t n = recv(sock_, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == ECONNREFUSED) {
                // Nothing is bound to the server's port: the test never runs.
                NoServerAnswered(strerror(errno));
                start_failed_ = true;
                break;
            }
            // The server's word on the test comes before its traffic.
            Notice notice;
            if (n > 0 && (s->extra_flags & EXT_NOTICES) &&
                notice_read(peek, static_cast<int>(n), &notice) > 0) {
                recv(sock_, peek, sizeof peek, MSG_DONTWAIT);
                if (client_say_notice(notice)) {
                    start_failed_ = true;
                    break;
                }
                continue;
            }
            ChallengeMsg msg;
            if (n < 0 || challenge_read(peek, static_cast<int>(n), &msg) != 0 ||
                msg.kind != kChallengeKind)
                break;  // the server's traffic began
            recv(sock_, peek, sizeof peek, MSG_DONTWAIT);
            if (answered) continue;  // a challenge of a repeated datagram
            // The answer: the cookie, then the first datagram again, cut so
            // that the answer is no longer than the datagram was (but never
            // shorter than its header).
            const int kept = std::max(first_len - kChallengeLen, header_len_);
            std::vector<uint8_t> answer(kChallengeLen + static_cast<size_t>(kept));
            msg.kind = kAnswerKind;
            msg.first_len = static_cast<uint32_t>(first_len);
            challenge_write(answer.data(), kChallengeLen, msg);
            memcpy(answer.data() + kChallengeLen, again.data(),
                   std::min<size_t>(again.size(), static_cast<size_t>(kept)));
            again.swap(answer);
            answered = true;
            if (send(sock_, again.data(), again.size(), MSG_DONTWAIT) < 0) WARN_ERRNO("send_hdr");
            if (!traffic_comes) break;  // dual, tradeoff: the test comes on another socket
            continue;
        }
        if ((s->test_flags & TEST_REVERSE) || (traffic_comes && answered)) {
            // The datagram (or the answer) may be lost: send it again. (A
            // full-duplex first datagram is not repeated: an older server
            // would count the copies.)
            send(sock_, again.data(), again.size(), MSG_DONTWAIT);
        } else if (clock_mono_us() - start_us > kChallengeWait_us) {
            break;  // a server that does not ask (older, or unverified peers allowed)
        }
    }
}

void Client::PeerXchange() {
    thread_Settings *s = settings_;
    const bool trip = s->test_flags & TEST_TRIP_TIMES;
    const int want = trip ? kTestAckTripLen : kTestAckLen;
    uint8_t ack[std::max(kTestAckTripLen, kNoticeMaxLen)];
    // A server that never answers must not hold the test forever.
    setsock_receive_timeout(sock_, kAckWait_us);
    int got = recvn(sock_, reinterpret_cast<char *>(ack), want, 0);
    Notice notice;
    if ((s->extra_flags & EXT_NOTICES) && notice_read(ack, got, &notice) == 0 &&
        got >= kNoticeHeadLen) {
        // A server that refused the test sends its notice in place of the
        // acknowledgement: the rest of its text.
        uint32_t text_len = 0;
        hdr_flags_read(ack + 8, got - 8, &text_len);
        const int whole = kNoticeHeadLen + static_cast<int>(text_len);
        const int more = recvn(sock_, reinterpret_cast<char *>(ack) + got, whole - got, 0);
        if (more > 0) got += more;
    }
    setsock_receive_timeout(sock_, 0);
    if ((s->extra_flags & EXT_NOTICES) && notice_read(ack, got, &notice) > 0) {
        if (client_say_notice(notice)) start_failed_ = true;
        return;
    }
    if (got != want) {
        WARN("recvack");
        return;
    }
    ack_taken_ = true;
    TestAck parsed;
    if (hdr_ack_read(ack, got, &parsed) != kHdr_Ok) return;
    s->peer_version_hi = parsed.version_hi;
    s->peer_version_lo = parsed.version_lo;
    if (!trip || !parsed.trip_times) return;
    const Timestamp now = clock_wall_now();
    const double send_ms = clock_diff_s({parsed.accept_sec, parsed.accept_usec},
                                        {parsed.start_sec, parsed.start_usec}) *
                           1000.0;
    const double ack_ms = clock_diff_s(now, {parsed.sent_sec, parsed.sent_usec}) * 1000.0;
    fprintf(
        stderr,
        "%sClock sync check (ms): RTT/Half=(%0.3f/%0.3f) OWD-send/ack/asym=(%0.3f/%0.3f/%0.3f)\n",
        s->transfer_id_text ? s->transfer_id_text : "", send_ms + ack_ms, (send_ms + ack_ms) / 2,
        send_ms, ack_ms, send_ms - ack_ms);
}

int Client::StartHeader() {
    thread_Settings *s = settings_;
    if (header_done_) return start_failed_ ? -1 : 0;
    header_done_ = true;
    if (stopped_ || (s->test_flags & TEST_SERVER_REVERSE)) return 0;
    if (!(s->option_flags & OPT_COMPAT) && !(s->extra_flags & EXT_BOUNCEBACK))
        header_bytes_ = SendFirstPayload();
    const bool server_sends =
        (s->test_flags & (TEST_REVERSE | TEST_FULL_DUPLEX)) || s->test_mode != kTest_Normal;
    if (is_udp() && server_sends && first_payload_sent_) AwaitUdpStart(header_bytes_);
    return start_failed_ ? -1 : 0;
}

int Client::StartSynch() {
    thread_Settings *s = settings_;
    if (stopped_) return -1;
    report_node_ = InitIndividualReport(s);
    if (!report_node_) return -1;
    // The report holds the group sum now; the table's hold for it goes.
    Toril_host_reported(s);
    report_ = static_cast<IndividualReport *>(report_node_->this_report);
    stats_ = &report_->info;
    if (stats_->common) stats_->common->sock = sock_;
    report_->sample_tcpinfo = 0;
    // Only a posted (or single-threaded) report has someone who takes its
    // records; feeding any other would fill its ring and never end.
    const bool posted = !(s->option_flags & (OPT_NO_DATA_REPORT | OPT_SINGLE_UDP)) &&
                        !(s->test_flags & TEST_REVERSE);
    report_drained_ = posted || (s->option_flags & OPT_SINGLE_UDP);

    int hdr_bytes = 0;
    if (!(s->test_flags & TEST_SERVER_REVERSE)) {
        StartHeader();
        hdr_bytes = header_bytes_;
        // A test that will not run holds nothing back.
        const bool runs = !start_failed_;
        if (runs && (s->test_flags & TEST_TXSTART)) {
            hold_until(clock_wall_us, to_us(s->txstart_sec, s->txstart_usec));
        } else if (runs && (s->test_flags & TEST_TXDELAY)) {
            hold_until(clock_mono_us, clock_mono_us() + to_us(s->txdelay_sec, s->txdelay_usec));
        }
    } else if ((s->test_flags & TEST_TRIP_TIMES) || (s->extra_flags & EXT_BURST)) {
        hdr_bytes = SendFirstPayload();
    }

    if ((s->test_flags & TEST_ISOCH) || (s->extra_flags & EXT_BURST)) {
        delete frame_counter_;
        frame_counter_ =
            (s->test_flags & TEST_TXSTART)
                ? new Isochronous::FrameCounter(s->frame_rate, {s->txstart_sec, s->txstart_usec})
                : new Isochronous::FrameCounter(s->frame_rate);
        if (!is_udp())
            hdr_burst_write_period(reinterpret_cast<uint8_t *>(s->buf),
                                   Settings_BufferSize(s->buf_len), frame_counter_->period_us());
    }

    bool second_at_barrier = false;
    if ((s->test_flags & TEST_FULL_DUPLEX) && !(s->test_flags & TEST_SERVER_REVERSE) &&
        s->fullduplex_report) {
        const int rc = fullduplex_start_barrier(&s->fullduplex_report->fullduplex_barrier);
        if (rc < 0) return -1;
        second_at_barrier = rc == 1;
    }

    const Timestamp start = clock_wall_now();
    now_ = start;
    last_packet_time_ = start;
    stats_->startTime = start;
    start_time_ = start;
    stats_->packetTime = start;
    stats_->prevpacketTime = start;
    if (interval_by_time(s)) stats_->nextTime = clock_add_us(start, s->interval_usec);
    auto take_start = [&](SumReport *sum) {
        pthread_mutex_lock(&sum->reference_mutex);
        if (!clock_isset(sum->info.startTime)) {
            sum->info.startTime = start;
            if (interval_by_time(s)) sum->info.nextTime = stats_->nextTime;
        }
        pthread_mutex_unlock(&sum->reference_mutex);
    };
    if (report_->GroupSumReport) take_start(report_->GroupSumReport);

    if (!is_udp()) {
        if (!(s->test_flags & TEST_ISOCH) && !(s->extra_flags & EXT_BURST)) {
            if ((s->option_flags & OPT_ENHANCED) || (s->extra_flags & EXT_BOUNCEBACK) ||
                (s->test_flags & TEST_NEAR_CONGESTION)) {
                report_->sample_tcpinfo = 1;
                stats_->nextTCPSampleTime = stats_->nextTime;
            }
        } else {
            report_->sample_tcpinfo = 1;
            stats_->nextTCPSampleTime = {0, 0};
        }
    }

    if (hdr_bytes > 0) {
        record_.packetLen = hdr_bytes;
        record_.packetTime = start;
        record_.sentTime = start;
        consume_amount(hdr_bytes);
        ReportRecord();
        ++record_.packetID;
    }
    if (second_at_barrier && s->fullduplex_report) take_start(s->fullduplex_report);
    return 0;
}

// --- The loop ---

void Client::InitTrafficLoop() {
    thread_Settings *s = settings_;
    int64_t timeout_us = send_timeout_us_ > 0 ? send_timeout_us_ : kConnectSendTimeout_us;
    if ((s->extra_flags & EXT_BURST) && s->frame_rate > 0)
        timeout_us = std::llround(250000.0 / s->frame_rate);
    else if (interval_by_time(s))
        timeout_us = std::llround(s->interval_usec / 2.0);
    else if (time_mode())
        timeout_us = static_cast<int64_t>(std::min<uint64_t>(s->amount, INT32_MAX)) * 5000;
    SetSendTimeout(clamp_us(timeout_us));
    lag_floor_ns_ = -static_cast<int64_t>(send_timeout_us_) * 1000;
    total_bytes_ = 0;
    watch_notices_ = WatchesNotices();
    watch_fullduplex_refusal_ = (s->extra_flags & EXT_NOTICES) && !is_udp() &&
                                (s->test_flags & TEST_FULL_DUPLEX) &&
                                !(s->test_flags & TEST_SERVER_REVERSE) && s->fullduplex_report;
    // An acknowledgement later than this is no reason to look on every pass.
    eager_notices_until_ = clock_add_us(clock_wall_now(), kEagerNotices_us);
    if (time_mode())
        end_time_ = clock_add_us(clock_wall_now(), static_cast<int64_t>(s->amount) * 10000);
    data_ = s->buf;
    last_packet_time_ = start_time_;
    record_.errwrite = 0;
    record_.packetLen = 0;
    if (report_node_ && !(s->option_flags & (OPT_NO_DATA_REPORT | OPT_SINGLE_UDP)) &&
        !(s->test_flags & TEST_REVERSE)) {
        PostReport(report_node_);
        report_posted_ = true;
    }
    // Bounceback and near-congestion report per exchange or burst whatever
    // the output, so they never take the single-record shortcut.
    skip_per_write_reports_ =
        !is_udp() && !(s->option_flags & OPT_ENHANCED) && !interval_by_time(s) &&
        !(s->test_flags & (TEST_ISOCH | TEST_TRIP_TIMES | TEST_REVERSE | TEST_NEAR_CONGESTION)) &&
        !(s->extra_flags & (EXT_BURST | EXT_BOUNCEBACK));
}

void Client::Run() {
    thread_Settings *s = settings_;
    if (stopped_ || !report_node_) return;
    InitTrafficLoop();
    if (start_failed_) {
        // Posted and ended all the same, so that its sums lose their member;
        // the reporter prints nothing of it.
        FinishTrafficActions();
        return;
    }
    if (is_udp()) {
        if (s->option_flags & OPT_FILE_INPUT) {
            Extractor_reduceReadSize(kUdpHdrLen, s);
            data_ = s->buf + kUdpHdrLen;
        }
        if (s->test_flags & TEST_ISOCH)
            RunUDPIsochronous();
        else
            RunUDP();
    } else if (s->extra_flags & EXT_BOUNCEBACK) {
        RunBounceBackTCP();
    } else if (s->rate != 0) {
        RunRateLimitedTCP();
    } else if (s->test_flags & TEST_NEAR_CONGESTION) {
        RunNearCongestionTCP();
    } else if (!(s->extra_flags & EXT_WRITE_PREFETCH) || (s->test_flags & TEST_ISOCH) ||
               (s->extra_flags & EXT_BURST)) {
        RunTCP();
    } else {
        RunWriteEventsTCP();
    }
    if (!stopped_) FinishTrafficActions();
}

bool Client::InProgress() {
    thread_Settings *s = settings_;
    if (s->option_flags & OPT_FILE_INPUT) {
        Extractor_getNextDataBlock(data_, s);
        if (!Extractor_canRead(s)) return false;
    }
    if (watch_notices_) {
        const bool eager = !ack_taken_ && !is_udp() && clock_after(eager_notices_until_, now_);
        if (eager || !clock_after(next_notice_check_, now_)) {
            next_notice_check_ = clock_add_us(now_, kNoticeCheck_us);
            if (ReadNotices()) peer_closed_ = true;  // refused: the test ends here
        }
    } else if (watch_fullduplex_refusal_ && clock_after(eager_notices_until_, now_)) {
        // The receiving half takes a refusal, which comes at once if at all.
        if (RefusedByServer()) peer_closed_ = true;
    }
    return !Stopping();
}

bool Client::WatchesNotices() const {
    const thread_Settings *s = settings_;
    if (!(s->extra_flags & EXT_NOTICES) || (s->option_flags & (OPT_COMPAT | OPT_MULTICAST)))
        return false;
    // A bounceback test reads its replies, a receiving half its stream.
    if (s->extra_flags & EXT_BOUNCEBACK) return false;
    return !(s->test_flags & (TEST_REVERSE | TEST_FULL_DUPLEX | TEST_SERVER_REVERSE));
}

bool Client::ReadNotices() {
    if (!watch_notices_ || sock_ < 0) return start_failed_;
    uint8_t head[kTestAckTripLen + 2 * kNoticeMaxLen];
    for (int look = 0; look < kNoticesPerLook && watch_notices_; ++look) {
        // A pending error (a datagram the path refused) stays for the loop
        // that sends, which counts it.
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLERR) || !(p.revents & POLLIN)) break;
        const ssize_t n = recv(sock_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) break;
        if (!is_udp()) {
            const int taken = TakeNoticeBytes(head, static_cast<int>(n));
            if (taken > 0) recv(sock_, head, static_cast<size_t>(taken), MSG_DONTWAIT);
            break;  // what stays needs more bytes, or is no notice
        }
        Notice notice;
        if (notice_read(head, static_cast<int>(n), &notice) <= 0) {
            watch_notices_ = false;  // no notice: nothing more will come
            break;
        }
        recv(sock_, head, sizeof head, MSG_DONTWAIT);
        if (client_say_notice(notice)) start_failed_ = true;
    }
    return start_failed_;
}

int Client::TakeNoticeBytes(const uint8_t *head, int n) {
    int at = 0;
    uint32_t first = 0;
    if (!ack_taken_ && hdr_flags_read(head, n, &first) == kHdr_Ok && first == kTestAckType) {
        TestAck ack;
        const int rc = hdr_ack_read(head, n, &ack);
        if (rc == kHdr_TooShort) return 0;  // the rest of it comes later
        if (rc != kHdr_Ok) {
            watch_notices_ = false;
            return 0;
        }
        ack_taken_ = true;
        at = ack.trip_times ? kTestAckTripLen : kTestAckLen;
    }
    while (at < n) {
        Notice notice;
        const int r = notice_read(head + at, n - at, &notice);
        if (r == 0) break;  // the rest of it comes later
        if (r < 0) {
            watch_notices_ = false;
            break;
        }
        at += r;
        if (client_say_notice(notice)) start_failed_ = true;
    }
    return at;
}

bool Client::RefusedByServer() {
    thread_Settings *s = settings_;
    if (!(s->extra_flags & EXT_NOTICES) || is_udp()) return start_failed_;
    if (watch_notices_) return ReadNotices();
    // Full duplex: the receiving half reads the stream and takes the notice
    // at its head, marking the shared sum first; a look at the head and then
    // at the mark sees the refusal whichever came first.
    SumReport *fd = s->fullduplex_report;
    if ((s->test_flags & TEST_FULL_DUPLEX) && fd && !start_failed_) {
        uint8_t head[kNoticeMaxLen];
        const ssize_t n = recv(sock_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        Notice notice;
        const bool at_head = n > 0 && notice_read(head, static_cast<int>(n), &notice) > 0 &&
                             notice.kind == kNoticeRefused;
        if (at_head || FullDuplexRefused(fd)) start_failed_ = true;
    }
    return start_failed_;
}

bool Client::Stopping() const {
    if (sInterupted.load(std::memory_order_relaxed) || peer_closed_) return true;
    if (time_mode()) return clock_after(now_, end_time_);
    if (byte_mode()) return settings_->amount == 0;
    return false;
}

int64_t Client::write_size(int64_t len) const {
    if (byte_mode() && settings_->amount < static_cast<uint64_t>(len))
        return static_cast<int64_t>(settings_->amount);
    return len;
}

void Client::consume_amount(int64_t bytes) {
    if (!byte_mode() || bytes <= 0) return;
    const uint64_t b = static_cast<uint64_t>(bytes);
    settings_->amount = settings_->amount > b ? settings_->amount - b : 0;
}

void Client::ReportRecordKeep() {
    if (report_drained_) {
        ReportPacket(report_, &record_);
    } else if (report_ && report_->sample_tcpinfo) {
        // Nobody reads this report, but near-congestion pacing still needs
        // the round-trip time the report would have sampled.
        gettcpinfo(sock_, &record_.tcpstats);
    }
}

void Client::ReportRecord() {
    ReportRecordKeep();
    ClearRecord();
}

void Client::ClearRecord() {
    record_.packetLen = 0;
    record_.writecnt = 0;
    record_.errwrite = kWriteErr_None;
    record_.emptyreport = 0;
    record_.transit_ready = 0;
}

void Client::PostNullEvent() {
    // A record of its own: the stream's record keeps its sequence number and
    // byte count.
    PacketRecord empty{};
    now_ = clock_wall_now();
    empty.packetTime = now_;
    empty.emptyreport = 1;
    if (report_drained_) ReportPacket(report_, &empty);
}

// --- The end of a test ---

int Client::WriteUdpFin(int64_t seqno) {
    thread_Settings *s = settings_;
    const Timestamp now = clock_wall_now();
    auto *buf = reinterpret_cast<uint8_t *>(s->buf);
    hdr_udp_write(buf, kUdpHdrLen, UdpHdr{-seqno, now.tv_sec, now.tv_usec});
    const int len = std::max(s->buf_len, kUdpHdrLen);
    const ssize_t n = send(sock_, buf, static_cast<size_t>(len), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

void Client::FinishTrafficActions() {
    thread_Settings *s = settings_;
    bool await_test_back = false;
    if (itimer_armed_) {
        disarm_itimer();
        itimer_armed_ = false;
    }
    now_ = clock_wall_now();
    if (start_failed_) {
        // Nobody to end the test with.
        record_.packetTime = now_;
        if (report_) report_->never_ran = 1;
    } else if (is_udp()) {
        record_.packetTime = now_;
        if (sock_ >= 0) {
            const int n = WriteUdpFin(record_.packetID);
            if (n > 0) {
                record_.packetLen = n;
                ReportRecord();
            }
        }
    } else {
        // A dual or tradeoff test ends when its own half does, although the
        // connection stays open for the test back.
        Timestamp sent_end{};
        if (connected_ && sock_ >= 0) {
            sent_end = clock_wall_now();
            if (shutdown(sock_, SHUT_WR) < 0)
                WARN_ERRNO("shutdown");
            else if (s->test_mode != kTest_Normal)
                await_test_back = true;  // after this half's final line
            else if (!(s->test_flags & TEST_FULL_DUPLEX))
                AwaitServerCloseEvent();
        }
        record_.packetTime =
            (s->test_mode != kTest_Normal && clock_isset(sent_end)) ? sent_end : clock_wall_now();
        if (skip_per_write_reports_) record_.packetLen = total_bytes_;
        // The server's refusal may have come only with its close.
        if (start_failed_ && report_) report_->never_ran = 1;
    }
    // Leave the host table before the report ends: once the reporter has the
    // final record it may free the group sum, and a node still pointing at
    // it would hand the freed sum to the host's next stream. Only a grouped
    // stream was pushed.
    if (s->sum_report) Toril_remove_host(s);
    bool close_socket = true;
    const bool end_before_wait = await_test_back;
    if (report_node_ && report_drained_ && !report_ended_) {
        const bool leaves_fullduplex = report_ && report_->FullDuplexReport;
        close_socket = EndJob(report_node_, &record_) != 0;
        report_ended_ = true;
        if (leaves_fullduplex) s->fullduplex_report = nullptr;  // left in EndJob
    }
    if (end_before_wait) AwaitServerCloseEvent(false);
    if (is_udp() && sock_ >= 0 && !start_failed_ && !(s->option_flags & OPT_MULTICAST) &&
        !(s->test_flags & TEST_NO_UDP_FIN))
        AwaitServerFinPacket();
    if (close_socket) CloseSocket("client close");
    if (report_node_ && (!report_posted_ || report_ended_)) {
        FreeReport(report_node_);
        report_node_ = nullptr;
        report_ = nullptr;
        stats_ = nullptr;
    }
    delete frame_counter_;
    frame_counter_ = nullptr;
}

void Client::AwaitServerCloseEvent(bool post_null) {
    thread_Settings *s = settings_;
    if (post_null) PostNullEvent();
    int64_t timeout_us = kCloseWaitMin_us;
    if (time_mode())
        timeout_us = std::max<int64_t>(
            static_cast<int64_t>(std::min<uint64_t>(s->amount, INT32_MAX / 10000)) * 10000,
            kCloseWaitMin_us);
    // A dual or tradeoff test comes back only while this connection is open:
    // it stays open until the server closes it at the end of that test.
    if (s->test_mode != kTest_Normal) {
        const int64_t own_us =
            static_cast<int64_t>(std::min<uint64_t>(s->amount, INT32_MAX / 20000)) * 10000;
        timeout_us = time_mode()
                         ? (s->test_mode == kTest_TradeOff ? 2 : 1) * own_us + kConnectBackSlack_us
                         : kConnectBackBytesWait_us;
    }
    SetSocketOptionsReceiveTimeout(sock_, clamp_us(timeout_us));
    const size_t cap = Settings_BufferSize(s->buf_len);
    // What the server sent before it closed starts with its acknowledgement
    // and notices (a test too short to have looked for them while it ran).
    uint8_t head[kTestAckTripLen + 2 * kNoticeMaxLen];
    int kept = 0;
    while (!sInterupted.load()) {
        const ssize_t n = recv(sock_, s->buf, cap, 0);
        if (n > 0) {
            const int take = std::min(static_cast<int>(n), static_cast<int>(sizeof head) - kept);
            if (watch_notices_ && take > 0) {
                memcpy(head + kept, s->buf, static_cast<size_t>(take));
                kept += take;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (watch_notices_ && kept > 0) TakeNoticeBytes(head, kept);
    connected_ = false;
}

void Client::AwaitServerFinPacket() {
    thread_Settings *s = settings_;
    uint8_t reply[kFinReadLen];
    bool read_warned = false;
    for (int pass = 0; pass < kFinPasses; ++pass) {
        const int rc = wait_readable(sock_, kFinWait_us);
        if (rc < 0) {
            // Not a reason to leave the stream's report behind: end normally.
            WARN_ERRNO("select");
            return;
        }
        if (rc > 0) {
            const ssize_t n = read(sock_, reply, sizeof(reply));
            // Nothing is bound to the server's port: no report will come. A
            // server's own connection back to its peer keeps its full wait,
            // as it always had.
            if (n < 0 && errno == ECONNREFUSED && !(s->test_flags & TEST_SERVER_REVERSE)) {
                NoServerAnswered(strerror(errno));
                return;
            }
            if (n < 0) {
                if (!read_warned) WARN_ERRNO("read");
                read_warned = true;
                continue;
            }
            if (n == 0) continue;
            uint32_t first = 0;
            if (n == kTestAckTripLen &&
                hdr_flags_read(reply, static_cast<int>(n), &first) == kHdr_Ok &&
                first == kTestAckType)
                continue;  // a late test acknowledgement
            UdpServerReport server;
            if (hdr_server_report_read(reply, static_cast<int>(n), &server) != kHdr_Ok)
                continue;  // not a server report: keep waiting for one
            PostReport(InitServerRelayUDPReport(s, &server));
            return;
        }
        ++record_.packetID;
        if (WriteUdpFin(record_.packetID) < 0) WARN_ERRNO("write-fin");
    }
    if (s->report_mode != kReport_CSV)
        fprintf(stderr, "[%3d] WARNING: did not receive ack of last datagram after %d tries.\n",
                sock_, kFinPasses);
    exit_status_network_failure(FailureOf::kClient);
}

void Client::NoServerAnswered(const char *reason) {
    char address[INET6_ADDRSTRLEN];
    report_address_text(&settings_->peer, (settings_->extra_flags & EXT_HIDE_IPS) != 0, address,
                        sizeof address);
    fflush(nullptr);
    fprintf(stderr, "[%3d] ERROR: no server answered at %s port %u: %s\n", sock_, address,
            static_cast<unsigned>(SockAddr_getPort(&settings_->peer)), reason);
    exit_status_network_failure(FailureOf::kClient);
}
