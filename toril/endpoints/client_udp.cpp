// The UDP sending loops of a client: datagrams paced by accumulated lag, and
// isochronous frames of log-normal size.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/delay.h"
#include "common/signals.h"
#include "common/udpbatch.h"
#include "common/warn.h"
#include "toril/core/headers.h"
#include "toril/endpoints/client.h"

namespace {

constexpr int64_t kVariancePeriod_us = 100000;
constexpr double kMinSleep_ns = 100000;  // shorter lags are absorbed by sending back to back
constexpr double kMinIsochSleep_ns = 1000;
// Datagrams one system call may carry when several are due.
constexpr int kSendBatchMax = 64;

// Shared by every UDP stream of the process: the last time a stream drew a
// new rate (microseconds of the wall clock; 0 before first use).
std::atomic<int64_t> udp_variance_time_us{0};

bool variance_due(const Timestamp &now) {
    const int64_t now_us = now.tv_sec * 1000000 + now.tv_usec;
    int64_t last = udp_variance_time_us.load(std::memory_order_relaxed);
    if (last != 0 && now_us - last < kVariancePeriod_us) return false;
    return udp_variance_time_us.compare_exchange_strong(last, now_us, std::memory_order_relaxed);
}

// Errors after which a UDP loop goes on: the datagram is counted as failed.
bool transient_udp_error(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED ||
           err == ENOBUFS;
}

// Port unreachable answers to the server end's datagrams before it gives
// up: more than a stray one left over from an earlier test on the port.
constexpr int kPeerRefusalLimit = 5;

}  // namespace

// A client on the peer's side keeps its port open for the whole test, so
// refusals mean it went away (or a forged header named a port that was never
// open): sending on for the requested time would only hold a thread.
bool Client::PeerRefused(int err) {
    if (err != ECONNREFUSED || !(settings_->test_flags & TEST_SERVER_REVERSE)) return false;
    return ++refusals_ >= kPeerRefusalLimit;
}

// Datagrams due now, counting the first: the old one-by-one loop sends a
// datagram, and another at once while the lag (this pass's lag plus one
// delay target per datagram already sent) stays below the sleep threshold.
int Client::DueDatagrams(double lag_ns, double delay_ns) const {
    int due = 1;
    const int most = tx_batch_.capacity;
    if (lag_ns < kMinSleep_ns) {
        due = most;
        if (delay_ns > 0) {
            const double more = std::ceil((kMinSleep_ns - lag_ns) / delay_ns);
            if (more < most) due = 1 + static_cast<int>(more);
        }
    }
    if (byte_mode()) {
        // Whole datagrams only; the shorter last one goes out alone.
        const uint64_t whole = settings_->amount / static_cast<uint64_t>(settings_->buf_len);
        if (whole < static_cast<uint64_t>(due)) due = static_cast<int>(whole);
    }
    return std::max(std::min(due, most), 0);
}

bool Client::InitSendBatch() {
    thread_Settings *s = settings_;
    if ((s->option_flags & OPT_FILE_INPUT) || s->buf_len < kUdpHdrLen) return false;
    line_rate_ = (s->extra_flags & EXT_LINE_RATE) != 0;
    int capacity = kSendBatchMax;
    if (line_rate_) capacity = udpbatch_gso_segments(s->buf_len);
    return udpbatch_send_init(&tx_batch_, capacity, kUdpHdrLen);
}

// One batch of count datagrams of buf_len bytes, each with its own header
// (sequence number from the record's, send time now_). The datagrams sent,
// or -1 with errno.
int Client::SendBatch(int count) {
    thread_Settings *s = settings_;
    for (int i = 0; i < count; ++i) {
        hdr_udp_write(udpbatch_header(&tx_batch_, i), kUdpHdrLen,
                      UdpHdr{record_.packetID + i, now_.tv_sec, now_.tv_usec});
    }
    const auto *payload = reinterpret_cast<const uint8_t *>(s->buf) + kUdpHdrLen;
    const size_t payload_len = static_cast<size_t>(s->buf_len - kUdpHdrLen);
    if (line_rate_ && count > 1) {
        const int sent = udpbatch_send_gso(&tx_batch_, sock_, count, payload, payload_len);
        if (sent >= 0 || !LineRateRefused(errno)) return sent;
    }
    return udpbatch_send(&tx_batch_, sock_, count, payload, payload_len);
}

// The kernel or the path refused segmentation offload at the first send
// (no checksum offload on the way out, a segment above the path's MTU):
// the test goes on datagram by datagram in batches.
bool Client::LineRateRefused(int err) {
    if (err != EIO && err != EINVAL && err != EMSGSIZE && err != ENOPROTOOPT && err != EOPNOTSUPP)
        return false;
    fprintf(stderr,
            "WARN: UDP segmentation offload refused (%s), line-rate mode off: sending one "
            "datagram per send in batches\n",
            strerror(err));
    line_rate_ = false;
    return true;
}

void Client::RunUDP() {
    thread_Settings *s = settings_;
    auto *buf = reinterpret_cast<uint8_t *>(s->buf);
    const bool pps = s->rate_units == kRate_PPS;
    const double rate = static_cast<double>(s->rate);
    double delay_ns = 0;
    if (s->test_flags & TEST_IPG)
        delay_ns = s->burst_ipg * 1e6;
    else if (rate > 0)
        delay_ns = pps ? 1e9 / rate : s->buf_len * 8.0 * 1e9 / rate;
    const bool variance = (s->test_flags & TEST_RATE_VARIANCE) && !pps;
    // The schedule starts at the test's start, when the header datagram went
    // out and the reports' clocks start: the set-up since then (or a late
    // wake-up) is made up instead of lost, and the header takes the first
    // slot. The first data datagram is due one target after it.
    double lag_ns = 0;
    Timestamp prev = clock_wall_now();
    if (clock_isset(start_time_) && !clock_after(start_time_, prev)) {
        if (first_payload_sent_) {
            const double due_ns =
                delay_ns - static_cast<double>(clock_diff_us(prev, start_time_) * 1000);
            if (delay_ns > kMinSleep_ns && due_ns >= kMinSleep_ns)
                delay_loop(static_cast<uint64_t>(due_ns / 1000));
            lag_ns = delay_ns;
        }
        prev = start_time_;
    }
    // Several datagrams due at once go out with one system call; with file
    // input each datagram has a payload of its own and goes alone.
    const bool batched = InitSendBatch();
    bool last_ok = true;
    while (InProgress()) {
        now_ = clock_wall_now();
        record_.packetTime = now_;
        record_.sentTime = now_;
        record_.writecnt = 1;
        if (variance && variance_due(now_)) {
            float sample = lognormal(static_cast<float>(s->rate), static_cast<float>(s->variance));
            const int64_t bps = sample < 0 ? 0 : static_cast<int64_t>(sample);
            // A sampled rate of 0 would mean an endless gap: send at once instead.
            delay_ns = bps > 0 ? s->buf_len * 8.0 * 1e9 / static_cast<double>(bps) : 0;
        }
        lag_ns += static_cast<double>(clock_diff_us(prev, now_) * 1000);
        if (last_ok) lag_ns += delay_ns;
        prev = now_;
        if (lag_ns < static_cast<double>(lag_floor_ns_)) lag_ns = delay_ns;
        const int due = batched ? DueDatagrams(lag_ns, delay_ns) : 0;
        int sent = 0;
        if (due > 0) {
            sent = SendBatch(due);
        } else {
            hdr_udp_write(buf, kUdpHdrLen, UdpHdr{record_.packetID, now_.tv_sec, now_.tv_usec});
            const int64_t len = write_size(s->buf_len);
            const ssize_t n = send(sock_, buf, static_cast<size_t>(len), 0);
            if (n >= 0) {
                record_.packetLen = n;
                consume_amount(n);
            }
            sent = n < 0 ? -1 : 1;
        }
        if (sent < 0) {
            last_ok = false;
            record_.packetLen = 0;
            record_.emptyreport = 1;
            if (!transient_udp_error(errno) || PeerRefused(errno)) {
                record_.errwrite = kWriteErr_Fatal;
                WARN_ERRNO("write");
                ReportRecord();
                break;
            }
            record_.errwrite = kWriteErr_Accountable;
            record_.prevPacketTime = last_packet_time_;
            ReportRecord();
            last_packet_time_ = now_;
        } else {
            last_ok = true;
            // One record per datagram, each with its own sequence number;
            // the system call is counted once, on the first.
            for (int i = 0; i < sent; ++i) {
                if (due > 0) {
                    record_.packetLen = s->buf_len;
                    consume_amount(s->buf_len);
                    record_.writecnt = i == 0 ? 1 : 0;
                    record_.packetTime = now_;
                    record_.sentTime = now_;
                }
                record_.prevPacketTime = last_packet_time_;
                ReportRecord();
                ++record_.packetID;
                last_packet_time_ = now_;
            }
            // The pass above added the first datagram's delay target; the
            // next adds the last one's.
            if (sent > 1) lag_ns += (sent - 1) * delay_ns;
        }
        if (lag_ns >= kMinSleep_ns) delay_loop(static_cast<uint64_t>(lag_ns / 1000));
    }
}

void Client::RunUDPIsochronous() {
    thread_Settings *s = settings_;
    auto *buf = reinterpret_cast<uint8_t *>(s->buf);
    const size_t cap = Settings_BufferSize(s->buf_len);
    if (!frame_counter_) frame_counter_ = new Isochronous::FrameCounter(s->frame_rate);
    UdpIsochFields fields{};
    fields.period_us = frame_counter_->period_us();
    hdr_isoch_write(buf, cap, fields);
    // The smallest datagram worth sending carries the test header (at least
    // the datagram header).
    const int64_t min_len = std::max(header_len_, kUdpHdrLen);
    const double ipg_ns = s->burst_ipg * 1e6;
    uint32_t prev_frame = 0;
    bool last_ok = true;
    bool first_frame = true;
    bool fatal = false;
    while (!fatal && InProgress()) {
        const double frame_bits =
            lognormal(static_cast<float>(s->isoch_mean), static_cast<float>(s->variance));
        int64_t frame_bytes = static_cast<int64_t>(frame_bits / (s->frame_rate * 8));
        frame_bytes = std::min<int64_t>(std::max(frame_bytes, min_len), UINT32_MAX);
        fields.prev_frame_id = prev_frame;
        fields.frame_bytes = static_cast<uint32_t>(frame_bytes);
        record_.burstsize = static_cast<uint64_t>(frame_bytes);
        const uint32_t frame = static_cast<uint32_t>(frame_counter_->wait_tick(test_end()));
        if (frame == 0) break;  // the test ended before the next frame was due
        fields.frame_id = frame;
        const Timestamp frame_start = clock_wall_now();
        if (first_frame) {
            fields.start_sec = frame_start.tv_sec;
            fields.start_usec = frame_start.tv_usec;
            first_frame = false;
        }
        record_.frameID = frame;
        record_.prevframeID = prev_frame;
        record_.burstperiod = fields.period_us;
        record_.isochStartTime = {fields.start_sec, fields.start_usec};
        double lag_ns = 0;
        Timestamp prev = frame_start;
        int64_t remaining = frame_bytes;
        while (remaining > 0 && !Stopping()) {
            now_ = clock_wall_now();
            record_.packetTime = now_;
            record_.sentTime = now_;
            record_.writecnt = 1;
            hdr_udp_write(buf, kUdpHdrLen, UdpHdr{record_.packetID, now_.tv_sec, now_.tv_usec});
            lag_ns += static_cast<double>(clock_diff_us(prev, now_) * 1000);
            if (last_ok) lag_ns += ipg_ns;
            prev = now_;
            int64_t len = std::min<int64_t>(remaining, s->buf_len);
            if (byte_mode() && s->amount < static_cast<uint64_t>(s->buf_len))
                len = std::min<int64_t>(len, static_cast<int64_t>(s->amount));
            fields.remaining = static_cast<uint32_t>(remaining);
            record_.remaining = static_cast<uint64_t>(remaining);
            hdr_isoch_write(buf, cap, fields);
            const ssize_t n = len > 0 ? send(sock_, buf, static_cast<size_t>(len), 0) : 0;
            if (n < 0) {
                last_ok = false;
                record_.packetLen = 0;
                record_.emptyreport = 1;
                if (!transient_udp_error(errno) || PeerRefused(errno)) {
                    record_.errwrite = kWriteErr_Fatal;
                    WARN_ERRNO("write");
                    ReportRecord();
                    fatal = true;
                    break;
                }
                record_.errwrite = kWriteErr_Accountable;
            } else {
                last_ok = true;
                record_.packetLen = n;
                consume_amount(n);
                remaining -= n;
                if (remaining <= 0) {
                    record_.transit_ready = 1;
                } else if (remaining < min_len) {
                    // A tail shorter than the header still goes out as a whole
                    // header-sized datagram.
                    remaining = min_len;
                    fields.frame_bytes = static_cast<uint32_t>(min_len);
                    record_.burstsize = static_cast<uint64_t>(min_len);
                }
            }
            record_.prevPacketTime = last_packet_time_;
            ReportRecord();
            if (last_ok) ++record_.packetID;
            last_packet_time_ = now_;
            if (len == 0) break;
            if (lag_ns >= kMinIsochSleep_ns) delay_loop(static_cast<uint64_t>(lag_ns / 1000));
        }
        prev_frame = frame;
    }
}
