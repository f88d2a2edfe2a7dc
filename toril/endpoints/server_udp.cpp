// Server: the UDP receive loop and the checks of whole frames in L2 mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/checksum.h"
#include "common/clock.h"
#include "common/delay.h"
#include "common/exit_status.h"
#include "common/udpbatch.h"
#include "common/signals.h"
#include "common/sockaddr.h"
#include "common/warn.h"
#include "toril/core/challenge.h"
#include "toril/core/server_limits.h"
#include "toril/endpoints/listener_udp.h"
#include "toril/endpoints/server.h"
#include "toril/endpoints/server_io.h"
#include "toril/reporting/report_connection.h"

namespace {

constexpr int kIpHeaderOffset = 14;  // after the Ethernet header
constexpr int kEtherTypeOffset = 12;
constexpr int kV4SrcOffset = 26;
constexpr int kV4DstOffset = 30;
constexpr int kV6SrcOffset = 22;
constexpr int kV6DstOffset = 38;
constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;

// A UDP test that hears nothing for this long has lost its client (a client
// that went away, or a flood that stopped): it ends instead of holding its
// thread and socket for ever.
constexpr int64_t kUdpIdleLimit_s = 60;

// A receive takes as many datagram buffers as fit into this many bytes, and
// at most kRecvBatchMax of them.
constexpr size_t kRecvBatchBytes = 256 * 1024;
constexpr int kRecvBatchMax = 64;
// Pause after a receive that emptied the socket (see RunUDP).
constexpr uint64_t kGatherNap_us = 50;
// Line-rate mode: buffers for coalesced reads of up to 64 KB each.
constexpr size_t kCoalescedReadMax = 65535;
constexpr int kCoalescedBatchMax = 8;

// A peer's test ends after --idle-timeout; the client's own receiving copy
// keeps the fixed limit.
int64_t UdpIdleLimit_s(const thread_Settings *s) {
    if (!s->admission) return kUdpIdleLimit_s;
    const double idle_s = server_limits().idle_timeout_s;
    return idle_s < 1 ? 1 : static_cast<int64_t>(idle_s);
}

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool is_v4_mapped(const in6_addr &a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

// Address bytes of one end as the frame carries them: 4 for IPv4 (also the
// IPv4 inside a mapped IPv6 address), 16 for IPv6. 0 for anything else.
int address_bytes(const sockaddr_storage &a, bool frame_v4, const uint8_t **bytes, uint16_t *port) {
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        *bytes = reinterpret_cast<const uint8_t *>(&in.sin_addr);
        *port = in.sin_port;
        return 4;
    }
    if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        *port = in6.sin6_port;
        if (frame_v4) {
            if (!is_v4_mapped(in6.sin6_addr)) return 0;
            *bytes = in6.sin6_addr.s6_addr + 12;
            return 4;
        }
        *bytes = in6.sin6_addr.s6_addr;
        return 16;
    }
    return 0;
}

}  // namespace

int Server::L2_quintuple_filter() {
    const auto *frame = reinterpret_cast<const uint8_t *>(settings->buf);
    const int avail = record.l2len < static_cast<uint32_t>(settings->buf_len)
                          ? static_cast<int>(record.l2len)
                          : settings->buf_len;
    const sockaddr_storage &local = settings->local;
    const sockaddr_storage &peer = settings->peer;
    if (local.ss_family != peer.ss_family) return -1;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return -1;
    if (avail < kIpHeaderOffset) return -1;
    const uint16_t ether = be16(frame + kEtherTypeOffset);
    const bool ipv6_ok = (settings->option_flags & OPT_IPV6) != 0;
    if (ether != kEtherIPv4 && !(ipv6_ok && ether == kEtherIPv6)) return -1;
    const bool frame_v4 = ether == kEtherIPv4;
    const int udp = settings->l2_header_len;
    if (udp <= 0 || avail < udp + 4) return -1;

    const uint8_t *peer_addr = nullptr;
    const uint8_t *local_addr = nullptr;
    uint16_t peer_port = 0;
    uint16_t local_port = 0;
    const int peer_n = address_bytes(peer, frame_v4, &peer_addr, &peer_port);
    const int local_n = address_bytes(local, frame_v4, &local_addr, &local_port);
    if (peer_n == 0 || peer_n != local_n) return -1;
    const int src = frame_v4 ? kV4SrcOffset : kV6SrcOffset;
    const int dst = frame_v4 ? kV4DstOffset : kV6DstOffset;
    if (avail < dst + peer_n) return -1;
    if (memcmp(frame + src, peer_addr, static_cast<size_t>(peer_n)) != 0) return -1;
    if (memcmp(frame + dst, local_addr, static_cast<size_t>(local_n)) != 0) return -1;
    // Ports as they lie in the frame and in the socket address: network order.
    uint16_t frame_src_port;
    uint16_t frame_dst_port;
    memcpy(&frame_src_port, frame + udp, 2);
    memcpy(&frame_dst_port, frame + udp + 2, 2);
    if (frame_src_port != peer_port || frame_dst_port != local_port) return -1;
    return 0;
}

void Server::L2_processing() {
    const auto *frame = reinterpret_cast<const uint8_t *>(settings->buf);
    const int received = static_cast<int>(record.l2len);
    const int avail = received < settings->buf_len ? received : settings->buf_len;
    const int udp = settings->l2_header_len;
    if (udp <= 0 || avail < udp + 8) {
        // Not even a UDP header: no length to check against.
        record.l2errors |= L2LENERR | L2UNKNOWN | L2CSUMERR;
        record.emptyreport = 1;
        record.packetLen = 0;
        return;
    }
    const int udp_len = be16(frame + udp + 4);
    record.packetLen = udp_len >= 8 ? udp_len - 8 : 0;
    const int expected = udp + udp_len;
    record.expected_l2len = static_cast<uint32_t>(expected);
    if (received != expected) {
        record.l2errors |= L2LENERR;
        if (L2_quintuple_filter() != 0) {
            record.l2errors |= L2UNKNOWN | L2CSUMERR;
            record.emptyreport = 1;
        }
    }
    if (record.l2errors & L2UNKNOWN) return;
    // The checksum covers udp_len bytes; a frame cut short cannot pass it.
    const bool whole = udp_len >= 8 && udp + udp_len <= avail;
    const bool ipv6 = (settings->option_flags & OPT_IPV6) != 0;
    if (!whole || udpchecksum(frame + kIpHeaderOffset, frame + udp, udp_len, ipv6) != 0) {
        record.l2errors |= L2CSUMERR;
        if (!(record.l2errors & L2LENERR) && L2_quintuple_filter() != 0) {
            record.l2errors |= L2UNKNOWN;
            record.emptyreport = 1;
        }
    }
}

PacketRecord Server::CheckL2Frame(int received) {
    record = PacketRecord{};
    record.packetLen = received;
    record.l2len = static_cast<uint32_t>(received);
    L2_processing();
    return record;
}

int Server::ReceiveDatagram() {
    iov.iov_base = settings->buf;
    iov.iov_len = static_cast<size_t>(settings->buf_len);
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    message.msg_flags = 0;
    const ssize_t n = recvmsg(sock, &message, settings->recv_flags);
    if (n < 0) return -1;
    // With truncation reporting the kernel gives the frame's whole length.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

bool Server::InitReceiveBatch() {
    if ((settings->extra_flags & EXT_LINE_RATE) && udpbatch_gro_enable(sock) < 0) {
        fprintf(stderr,
                "WARN: UDP receive offload not available (%s): line-rate datagrams are read one "
                "by one\n",
                strerror(errno));
        settings->extra_flags &= ~EXT_LINE_RATE;
    }
    size_t slot = settings->buf_len > 0 ? static_cast<size_t>(settings->buf_len) : 1;
    int capacity = udpbatch_capacity(slot, kRecvBatchBytes, kRecvBatchMax);
    if (settings->extra_flags & EXT_LINE_RATE) {
        // A coalesced read holds up to a whole offload send.
        slot = kCoalescedReadMax;
        capacity = kCoalescedBatchMax;
    }
    return udpbatch_recv_init(&rx_batch, capacity, slot);
}

void Server::ReadDatagramHeader(const uint8_t *data, int received, int capacity) {
    const int held = received < capacity ? received : capacity;
    const int offset = (settings->test_flags & TEST_L2CHECKS) ? settings->l2_payload_offset : 0;
    const uint8_t *payload = data + offset;
    const int payload_len = held - offset;
    UdpHdr hdr{};
    record.prevPacketTime = prev_packet_time;
    record.prevSentTime = prev_sent_time;
    // A late challenge or answer of the test's start is no datagram of it.
    if (offset >= 0 && challenge_is_marked(payload, payload_len)) {
        record.emptyreport = 1;
        record.packetLen = 0;
        return;
    }
    if (offset < 0 || hdr_udp_read(payload, payload_len, (settings->test_flags & TEST_SEQNO64) != 0,
                                   &hdr) != kHdr_Ok) {
        // Too short for a datagram header: nothing of it can be counted.
        record.emptyreport = 1;
        return;
    }
    if (hdr.seqno < 0) {
        record.packetID = udp_seqno_magnitude(hdr.seqno);
        final_seen = true;
    } else {
        record.packetID = hdr.seqno;
    }
    record.sentTime = Timestamp{hdr.sent_sec, hdr.sent_usec};
    frame_time = record.sentTime;
    prev_packet_time = record.packetTime;
    prev_sent_time = record.sentTime;

    if (!(settings->test_flags & TEST_ISOCH)) return;
    UdpIsochFields fields{};
    if (hdr_isoch_read(payload, payload_len, &fields) != kHdr_Ok) {
        record.isochStartTime = Timestamp{};
        record.frameID = 0;
        record.prevframeID = 0;
        record.burstsize = 0;
        record.burstperiod = 0;
        record.remaining = 0;
        return;
    }
    record.isochStartTime = Timestamp{fields.start_sec, fields.start_usec};
    record.frameID = fields.frame_id;
    record.prevframeID = fields.prev_frame_id;
    record.burstsize = fields.frame_bytes;
    record.burstperiod = fields.period_us;
    record.remaining = fields.remaining;
    if (record.packetLen == static_cast<int64_t>(fields.remaining) &&
        fields.frame_id == fields.prev_frame_id + 1)
        record.transit_ready = 1;
}

void Server::NoServerAnswered() {
    char address[INET6_ADDRSTRLEN];
    report_address_text(&settings->peer, (settings->extra_flags & EXT_HIDE_IPS) != 0, address,
                        sizeof address);
    fflush(nullptr);
    fprintf(stderr, "[%3d] ERROR: no server answered at %s port %u: %s\n", sock, address,
            static_cast<unsigned>(SockAddr_getPort(&settings->peer)), strerror(ECONNREFUSED));
    exit_status_network_failure(FailureOf::kClient);
}

void Server::ReportDatagram(const uint8_t *data, int received, int capacity,
                            const Timestamp &arrival, bool coalesced) {
    record.transit_ready = 0;
    record.l2errors = 0;
    record.emptyreport = 0;
    record.packetLen = received;
    record.coalesced = coalesced ? 1 : 0;
    record.packetTime = arrival;
    if (!first_arrival_seen && !clock_isset(prev_packet_time)) prev_packet_time = arrival;
    first_arrival_seen = true;
    if (settings->test_flags & TEST_L2CHECKS) {
        record.l2len = static_cast<uint32_t>(received);
        L2_processing();
    }
    if (!(record.l2errors & L2UNKNOWN)) ReadDatagramHeader(data, received, capacity);
    ReportRecord();
}

void Server::ReportReceiveFailure(int result, int64_t last_arrival_s, bool *idle_end) {
    const int err = errno;
    record.emptyreport = 1;
    record.transit_ready = 0;
    record.l2errors = 0;
    record.packetLen = 0;
    record.coalesced = 0;
    if (result == 0) {
        peer_closed = true;
    } else if (err == ECONNREFUSED && !first_arrival_seen &&
               (settings->test_flags & TEST_REVERSE)) {
        // The receiving half of a client's reverse or full-duplex test: its
        // header was refused, nobody will send, and no line reports it.
        NoServerAnswered();
        if (report) report->never_ran = 1;
        peer_closed = true;
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        errno = err;
        WARN_ERRNO("recvmsg");
        peer_closed = true;
    } else if (clock_mono_s() - last_arrival_s > UdpIdleLimit_s(settings)) {
        fprintf(stderr, "WARN: no datagram for %d seconds, test ended\n",
                static_cast<int>(UdpIdleLimit_s(settings)));
        *idle_end = true;
        peer_closed = true;
    }
    record.packetTime = clock_wall_now();
    ReportRecord();
}

void Server::ReportBatch(int count) {
    // Datagrams without a kernel stamp share one reading of the clock.
    Timestamp now_stamp{};
    bool have_now = false;
    for (int i = 0; i < count; ++i) {
        const UdpDatagram d = udpbatch_datagram(&rx_batch, i);
        if (d.length == 0) {
            ReportReceiveFailure(0, 0, nullptr);
            return;
        }
        Timestamp arrival;
        if (d.stamped) {
            arrival = Timestamp{d.stamp.tv_sec, d.stamp.tv_usec};
        } else {
            if (!have_now) now_stamp = clock_wall_now();
            have_now = true;
            arrival = now_stamp;
        }
        const int capacity = static_cast<int>(rx_batch.slot_bytes);
        const int segments = udpbatch_segments(d.length, d.segment_bytes);
        for (int k = 0; k < segments; ++k) {
            const int offset = k * d.segment_bytes;
            ReportDatagram(d.data + offset, udpbatch_segment_len(d.length, d.segment_bytes, k),
                           capacity - offset, arrival, k > 0);
            // The test ends at its final datagram or its end time, as if
            // the rest of the batch had never come.
            if (final_seen || TimedOut()) return;
        }
    }
}

void Server::RunUDP() {
    const bool go = InitTrafficLoop();
    bool idle_end = false;
    int64_t last_arrival_s = clock_mono_s();
    const bool l2 = (settings->test_flags & TEST_L2CHECKS) != 0;
    // Datagrams the listener received for this test before its socket took
    // over come first. In L2 mode frames come from the packet socket only.
    const uint16_t local_port = SockAddr_getPort(&settings->local);
    std::shared_ptr<UdpBacklog> backlog =
        l2 ? nullptr : udp_backlog_find(local_port, settings->peer);
    // Whole frames of L2 mode are read one at a time into buf, where their
    // checks look; datagrams come in batches.
    const bool batched = !l2 && InitReceiveBatch();
    const int buf_cap = settings->buf_len;
    if (go && !sInterupted.load() && !peer_closed) {
        for (;;) {
            if (TimedOut() || final_seen) break;
            if (backlog && backlog->waiting()) {
                Timestamp arrival{};
                const int n =
                    backlog->pop(settings->buf, static_cast<size_t>(settings->buf_len), &arrival);
                last_arrival_s = clock_mono_s();
                if (n > 0) {
                    ReportDatagram(reinterpret_cast<const uint8_t *>(settings->buf), n, buf_cap,
                                   arrival, false);
                } else {
                    // An empty datagram, or none after all: a record of no data.
                    record.emptyreport = 1;
                    record.packetLen = 0;
                    record.packetTime = n == 0 ? arrival : clock_wall_now();
                    ReportRecord();
                }
            } else if (batched) {
                const int got = udpbatch_recv(&rx_batch, sock, settings->recv_flags);
                if (got > 0) {
                    last_arrival_s = clock_mono_s();
                    ReportBatch(got);
                    // A batch that took all there was: let the next datagrams
                    // gather instead of waiting on the socket, where each one
                    // would cost the sender a wake-up. Their kernel stamps keep
                    // their arrival times; the buffer holds the nap many times.
                    if (got < rx_batch.capacity && udpbatch_datagram(&rx_batch, 0).stamped)
                        delay_loop(kGatherNap_us);
                } else {
                    ReportReceiveFailure(got, last_arrival_s, &idle_end);
                }
            } else {
                const int n = ReceiveDatagram();
                if (n > 0) {
                    last_arrival_s = clock_mono_s();
                    // The kernel's receive stamp when it came, else the time of now.
                    Timestamp arrival{};
                    bool stamped = false;
                    cmsghdr *c = CMSG_FIRSTHDR(&message);
                    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                        c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
                        timeval tv;
                        memcpy(&tv, CMSG_DATA(c), sizeof(tv));
                        arrival = Timestamp{tv.tv_sec, tv.tv_usec};
                        stamped = true;
                    }
                    if (!stamped) arrival = clock_wall_now();
                    ReportDatagram(reinterpret_cast<const uint8_t *>(settings->buf), n, buf_cap,
                                   arrival, false);
                } else {
                    ReportReceiveFailure(n, last_arrival_s, &idle_end);
                }
            }
            if (sInterupted.load() || peer_closed) break;
        }
    }
    // Later datagrams of this client start a new test.
    udp_backlog_close(local_port, settings->peer);
    EndTest(!idle_end);
}
