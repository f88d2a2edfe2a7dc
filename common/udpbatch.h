// Batches of UDP datagrams for the traffic loops of both generators.
//
// Receiving: one recvmmsg takes up to a batch of datagrams, each into a
// buffer and a control area of its own, so every datagram keeps its own
// kernel receive stamp. A read coalesced by the kernel (UDP_GRO) holds
// several datagrams of one segment size back to back, the last one possibly
// shorter; udpbatch_segments and udpbatch_segment_len cut it up again.
//
// Sending: each datagram of a batch is its own header (header_bytes, written
// by the caller into udpbatch_header) followed by one payload that every
// datagram of the batch shares. udpbatch_send hands the batch over with one
// sendmmsg; udpbatch_send_gso with one sendmsg that the kernel cuts into
// datagrams (generic segmentation offload, UDP_SEGMENT), all of one length.
//
// Ownership: a batch owns its buffers, allocated once by its init function
// and released with the batch; the caller owns the socket and the payload
// that a send points to. A batch is used by one thread.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Room for a receive stamp and the segment size of a coalesced read.
struct alignas(cmsghdr) UdpControlArea {
    uint8_t bytes[64];
};

struct UdpRecvBatch {
    int capacity = 0;       // datagrams per receive
    size_t slot_bytes = 0;  // buffer of each datagram
    std::unique_ptr<uint8_t[]> data;
    std::unique_ptr<mmsghdr[]> msgs;
    std::unique_ptr<iovec[]> iovs;
    std::unique_ptr<UdpControlArea[]> controls;
};

// One received datagram (or coalesced read) of a batch.
struct UdpDatagram {
    const uint8_t *data;  // its buffer
    int length;           // bytes the kernel reported (above the buffer with MSG_TRUNC)
    bool stamped;         // a kernel receive stamp (SO_TIMESTAMP) came with it
    timeval stamp;
    int segment_bytes;  // segment size of a coalesced read (UDP_GRO), else 0
};

// Datagrams per batch and buffer of each: as many buffers of slot_bytes as
// fit into max_bytes, at least 1 and at most max_count.
int udpbatch_capacity(size_t slot_bytes, size_t max_bytes, int max_count);

// Allocates capacity buffers of slot_bytes (both at least 1). False when out
// of memory (the batch is then empty).
bool udpbatch_recv_init(UdpRecvBatch *batch, int capacity, size_t slot_bytes);

// Receives at most the batch's capacity: waits (the socket's receive timeout
// applies) for the first datagram and takes what else is queued without
// waiting. Returns the count, 0 for a datagram of no bytes (only as the first
// of a batch), or -1 with errno.
int udpbatch_recv(UdpRecvBatch *batch, int sock, int flags);

// Datagram index (below the count udpbatch_recv returned).
UdpDatagram udpbatch_datagram(const UdpRecvBatch *batch, int index);

// Datagrams in a read of length bytes whose segment size is segment_bytes:
// 1 when there is no segment size or the read is not longer than it.
int udpbatch_segments(int length, int segment_bytes);

// Length of segment index of such a read: the segment size, the last one the
// rest. With no segment size, the whole length.
int udpbatch_segment_len(int length, int segment_bytes, int index);

struct UdpSendBatch {
    int capacity = 0;      // datagrams per send
    int header_bytes = 0;  // bytes of each datagram's own header
    std::unique_ptr<uint8_t[]> headers;
    std::unique_ptr<mmsghdr[]> msgs;
    std::unique_ptr<iovec[]> iovs;  // two per datagram: header, payload
    UdpControlArea control;         // segment size of a segmentation offload send
};

// Room for capacity datagrams with header_bytes of their own (both at least
// 1). False when out of memory.
bool udpbatch_send_init(UdpSendBatch *batch, int capacity, int header_bytes);

// The header of datagram index, for the caller to fill before a send.
inline uint8_t *udpbatch_header(UdpSendBatch *batch, int index) {
    return batch->headers.get() + static_cast<size_t>(index) * batch->header_bytes;
}

// Sends datagrams 0 to count - 1, each its header and then payload_bytes of
// payload, with one sendmmsg. Returns the datagrams sent (fewer than count
// when the kernel stopped early; the rest did not go out), or -1 with errno
// when none went.
int udpbatch_send(UdpSendBatch *batch, int sock, int count, const uint8_t *payload,
                  size_t payload_bytes);

// The same datagrams with one segmentation offload send: count segments of
// header_bytes + payload_bytes each. Returns count, or -1 with errno (none
// went out).
int udpbatch_send_gso(UdpSendBatch *batch, int sock, int count, const uint8_t *payload,
                      size_t payload_bytes);

// Segments a segmentation offload send may carry for datagrams of
// segment_bytes: the kernel's limit on segments and on the bytes of one send.
int udpbatch_gso_segments(int segment_bytes);

// True when the kernel knows segmentation offload on this socket
// (UDP_SEGMENT); false with errno otherwise.
bool udpbatch_gso_available(int sock);

// Asks the kernel to coalesce received datagrams (UDP_GRO). 0, or -1 with
// errno.
int udpbatch_gro_enable(int sock);
