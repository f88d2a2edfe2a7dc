/*
 * Moves UDP datagrams through the batch system calls. A receive batch gives each datagram a fixed
 * slot in one block; recvmmsg fills the slots, and each datagram is then read back with its
 * timestamp and coalesced segment size. A send batch lays out each datagram as two iovecs, its own
 * header followed by one shared payload, and sends them with sendmmsg or as a single
 * segmentation-offload sendmsg. The init call sizes a batch and must come before any send or
 * receive on it; the capacity and segment helpers say how many slots or segments fit.
 */
#include "common/udpbatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

// The kernel's limits on one segmentation offload send: segments (older
// kernels take 64, newer ones 128) and bytes (an IPv4 datagram's payload).
constexpr int kGsoMaxSegments = 64;
constexpr int kGsoMaxBytes = 65507;

template <typename T>
std::unique_ptr<T[]> zeroed(size_t count) {
    // Every element is value-initialized (zero), and a failed allocation gives null instead of
    // throwing, so the init functions can return false.
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

}  // namespace

// Gives the slots that fit in max_bytes, capped by max_count and never below 1. For example, slot
// 1500 with max_bytes 65536 fits 43, so max_count 64 gives 43.
int udpbatch_capacity(size_t slot_bytes, size_t max_bytes, int max_count) {
    const size_t fit = max_bytes / (slot_bytes > 0 ? slot_bytes : 1);
    const size_t limit = max_count > 1 ? static_cast<size_t>(max_count) : 1;
    return static_cast<int>(std::max<size_t>(1, std::min(fit, limit)));
}

// On any failed allocation the result is false and batch stays empty, because the unique_ptrs free
// what was already allocated. Each msg_hdr points at its own iovec, and iovec i covers slot i of
// the single data block.
bool udpbatch_recv_init(UdpRecvBatch *batch, int capacity, size_t slot_bytes) {
    *batch = UdpRecvBatch{};
    const size_t n = capacity > 1 ? static_cast<size_t>(capacity) : 1;
    const size_t slot = slot_bytes > 0 ? slot_bytes : 1;
    auto data = zeroed<uint8_t>(n * slot);
    auto msgs = zeroed<mmsghdr>(n);
    auto iovs = zeroed<iovec>(n);
    auto controls = zeroed<UdpControlArea>(n);
    if (!data || !msgs || !iovs || !controls) return false;
    for (size_t i = 0; i < n; ++i) {
        iovs[i].iov_base = data.get() + i * slot;
        iovs[i].iov_len = slot;
        msghdr &m = msgs[i].msg_hdr;
        m.msg_iov = &iovs[i];
        m.msg_iovlen = 1;
    }
    batch->capacity = static_cast<int>(n);
    batch->slot_bytes = slot;
    batch->data = std::move(data);
    batch->msgs = std::move(msgs);
    batch->iovs = std::move(iovs);
    batch->controls = std::move(controls);
    return true;
}

// The control area, its length, the flags and msg_len are reset each call because recvmmsg
// rewrites them for every message it fills.
int udpbatch_recv(UdpRecvBatch *batch, int sock, int flags) {
    for (int i = 0; i < batch->capacity; ++i) {
        msghdr &m = batch->msgs[i].msg_hdr;
        m.msg_control = batch->controls[i].bytes;
        m.msg_controllen = sizeof(batch->controls[i].bytes);
        m.msg_flags = 0;
        batch->msgs[i].msg_len = 0;
    }
    // After the first datagram the kernel stops waiting: a batch is what
    // is queued, never a reason to hold a datagram back.
    const int n = recvmmsg(sock, batch->msgs.get(), static_cast<unsigned>(batch->capacity),
                           flags | MSG_WAITFORONE, nullptr);
    // An empty first datagram is returned as 0, like a zero-length recv. Otherwise the result is
    // the count received, or -1 with errno.
    if (n > 0 && batch->msgs[0].msg_len == 0) return 0;
    return n;
}

UdpDatagram udpbatch_datagram(const UdpRecvBatch *batch, int index) {
    UdpDatagram d{};
    const mmsghdr &mm = batch->msgs[index];
    d.data = static_cast<const uint8_t *>(batch->iovs[index].iov_base);
    // The length is capped at INT32_MAX so it fits the int field.
    d.length = mm.msg_len > INT32_MAX ? INT32_MAX : static_cast<int>(mm.msg_len);
    // Every control message is looked at: their order is the kernel's.
    msghdr m = mm.msg_hdr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            memcpy(&d.stamp, CMSG_DATA(c), sizeof(timeval));
            d.stamped = true;
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            d.segment_bytes = size > 0 ? size : 0;
        }
    }
    return d;
}

// Rounds up. For example, length 3000 with segment 1400 gives 2 + 1 = 3; a zero segment size or a
// short length gives 1.
int udpbatch_segments(int length, int segment_bytes) {
    if (segment_bytes <= 0 || length <= segment_bytes) return 1;
    return length / segment_bytes + (length % segment_bytes != 0 ? 1 : 0);
}

// For example, length 3000, segment 1400, index 2 gives 3000 - 2800 = 200. An index past the end
// gives 0.
int udpbatch_segment_len(int length, int segment_bytes, int index) {
    if (segment_bytes <= 0 || length <= segment_bytes) return length;
    const int64_t rest = static_cast<int64_t>(length) - static_cast<int64_t>(index) * segment_bytes;
    return static_cast<int>(std::min<int64_t>(segment_bytes, std::max<int64_t>(rest, 0)));
}

bool udpbatch_send_init(UdpSendBatch *batch, int capacity, int header_bytes) {
    *batch = UdpSendBatch{};
    const size_t n = capacity > 1 ? static_cast<size_t>(capacity) : 1;
    // A header size of 1 or less becomes 1.
    const size_t hdr = header_bytes > 1 ? static_cast<size_t>(header_bytes) : 1;
    auto headers = zeroed<uint8_t>(n * hdr);
    auto msgs = zeroed<mmsghdr>(n);
    auto iovs = zeroed<iovec>(2 * n);
    if (!headers || !msgs || !iovs) return false;
    batch->capacity = static_cast<int>(n);
    batch->header_bytes = static_cast<int>(hdr);
    batch->headers = std::move(headers);
    batch->msgs = std::move(msgs);
    batch->iovs = std::move(iovs);
    return true;
}

namespace {

// Header i then the shared payload, for datagrams 0 to count - 1.
void lay_out(UdpSendBatch *batch, int count, const uint8_t *payload, size_t payload_bytes) {
    for (int i = 0; i < count; ++i) {
        iovec *v = &batch->iovs[2 * static_cast<size_t>(i)];
        v[0].iov_base = udpbatch_header(batch, i);
        v[0].iov_len = static_cast<size_t>(batch->header_bytes);
        v[1].iov_base = const_cast<uint8_t *>(payload);
        v[1].iov_len = payload_bytes;
    }
}

}  // namespace

int udpbatch_send(UdpSendBatch *batch, int sock, int count, const uint8_t *payload,
                  size_t payload_bytes) {
    count = std::min(std::max(count, 0), batch->capacity);
    if (count == 0) return 0;
    lay_out(batch, count, payload, payload_bytes);
    // An empty payload sends the header alone. No address is set in msghdr, so the socket must be
    // connected.
    const int parts = payload_bytes > 0 ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        msghdr &m = batch->msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_iov = &batch->iovs[2 * static_cast<size_t>(i)];
        m.msg_iovlen = static_cast<size_t>(parts);
        batch->msgs[i].msg_len = 0;
    }
    return sendmmsg(sock, batch->msgs.get(), static_cast<unsigned>(count), 0);
}

int udpbatch_send_gso(UdpSendBatch *batch, int sock, int count, const uint8_t *payload,
                      size_t payload_bytes) {
    count = std::min(std::max(count, 0), batch->capacity);
    if (count == 0) return 0;
    lay_out(batch, count, payload, payload_bytes);
    // Every header and payload goes out in one buffer. UDP_SEGMENT tells the kernel to cut it into
    // datagrams of header plus payload bytes each. Success returns count, and failure returns -1.
    msghdr m{};
    m.msg_iov = batch->iovs.get();
    m.msg_iovlen = 2 * static_cast<size_t>(count);
    m.msg_control = batch->control.bytes;
    m.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(
        std::min<size_t>(static_cast<size_t>(batch->header_bytes) + payload_bytes, UINT16_MAX));
    memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    return sendmsg(sock, &m, 0) < 0 ? -1 : count;
}

// For example, 1472-byte segments give 65507 / 1472 = 44, under the 64 cap. A zero or negative
// size gives 1.
int udpbatch_gso_segments(int segment_bytes) {
    if (segment_bytes <= 0) return 1;
    return std::max(1, std::min(kGsoMaxSegments, kGsoMaxBytes / segment_bytes));
}

// A successful read shows that the kernel knows the option; the value is not used.
bool udpbatch_gso_available(int sock) {
    int size = 0;
    socklen_t len = sizeof(size);
    return getsockopt(sock, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// The result is setsockopt's: 0, or -1 with errno.
int udpbatch_gro_enable(int sock) {
    const int on = 1;
    return setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof(on));
}
