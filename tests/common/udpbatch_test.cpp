// Batches of UDP datagrams over loopback: what one receive takes and how each
// datagram keeps its own length and stamp, the segments of a coalesced read,
// and sends of many datagrams with their own headers.
#include "common/udpbatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Two UDP sockets on 127.0.0.1 connected to each other; the receiving one
// stamps arrivals and gives up a receive after 2 s.
struct Pair {
    int tx = -1;
    int rx = -1;
    Pair() {
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        sockaddr_in b = a;
        // Both addresses still carry port 0 here, so each bind takes a free port the kernel picks,
        // and the getsockname calls below read the real ports back into a and b.
        bind(tx, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        bind(rx, reinterpret_cast<sockaddr *>(&b), sizeof(b));
        getsockname(tx, reinterpret_cast<sockaddr *>(&a), &len);
        getsockname(rx, reinterpret_cast<sockaddr *>(&b), &len);
        // Connecting each socket to the other lets send go without an address and makes rx take
        // datagrams only from tx.
        connect(tx, reinterpret_cast<sockaddr *>(&b), sizeof(b));
        connect(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        const int on = 1;
        // SO_TIMESTAMP attaches an arrival time to every datagram, which is what the stamped and
        // stamp checks below rely on.
        setsockopt(rx, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
        timeval limit{2, 0};
        // With this limit an empty receive fails with EAGAIN or EWOULDBLOCK instead of blocking
        // the test for good.
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~Pair() {
        close(tx);
        close(rx);
    }
    // Only socket creation is checked; bind, connect and setsockopt results are not.
    bool ok() const { return tx >= 0 && rx >= 0; }
};

std::vector<uint8_t> bytes_of(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string text_of(const UdpDatagram &d) {
    // Exactly d.length bytes are read from d.data, so nothing past the datagram's end shows up in
    // the text.
    return std::string(reinterpret_cast<const char *>(d.data), static_cast<size_t>(d.length));
}

TEST(UdpBatchSegments, CoalescedReadsCutIntoTheirDatagrams) {
    struct Case {
        int length;
        int segment;
        std::vector<int> lengths;
    };
    // A segment of 0 means an uncoalesced read: one piece of the whole length. Otherwise the
    // pieces are full segments and a shorter remainder, e.g. 3000/1470 gives 1470, 1470 and 3000 -
    // 2940 = 60; a length of 0 still yields one empty piece.
    const Case cases[] = {
        {1470, 0, {1470}},               // not coalesced
        {1000, 1470, {1000}},            // shorter than one segment
        {2940, 1470, {1470, 1470}},      // whole segments
        {3000, 1470, {1470, 1470, 60}},  // the last one shorter
        {1471, 1470, {1470, 1}},         // a last segment of one byte
        {64 * 44, 64, std::vector<int>(44, 64)},
        {0, 1470, {0}},
    };
    for (const Case &c : cases) {
        const int n = udpbatch_segments(c.length, c.segment);
        ASSERT_EQ(n, static_cast<int>(c.lengths.size())) << c.length << "/" << c.segment;
        int total = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(udpbatch_segment_len(c.length, c.segment, i), c.lengths[i])
                << c.length << "/" << c.segment << " segment " << i;
            total += udpbatch_segment_len(c.length, c.segment, i);
        }
        // In every case the pieces must add back up to the read's whole length.
        EXPECT_EQ(total, c.length);
    }
}

TEST(UdpBatchCapacity, BuffersThatFitTheBudgetWithinTheLimits) {
    // 256 KiB / 1470 is about 178 buffers, held down to the limit of 64; 262144 / 65535 gives 4; a
    // buffer over the budget still gets 1, as does a limit of 0.
    EXPECT_EQ(udpbatch_capacity(1470, 256 * 1024, 64), 64);
    EXPECT_EQ(udpbatch_capacity(65535, 256 * 1024, 64), 4);
    EXPECT_EQ(udpbatch_capacity(300000, 256 * 1024, 64), 1);
    EXPECT_EQ(udpbatch_capacity(0, 256 * 1024, 64), 64);
    EXPECT_EQ(udpbatch_capacity(16, 256 * 1024, 0), 1);
}

TEST(UdpBatchRecv, EachDatagramKeepsItsLengthAndStamp) {
    Pair p;
    ASSERT_TRUE(p.ok());
    const std::vector<std::string> sent = {"first", "a", "the third datagram", "4444", "last"};
    for (const std::string &d : sent)
        ASSERT_EQ(send(p.tx, d.data(), d.size(), 0), ssize_t(d.size()));
    UdpRecvBatch batch;
    ASSERT_TRUE(udpbatch_recv_init(&batch, 8, 64));
    // Five datagrams of at most 18 bytes fit the 8 buffers of 64 bytes, so one call takes all of
    // them.
    const int n = udpbatch_recv(&batch, p.rx, 0);
    ASSERT_EQ(n, 5);
    timeval previous{0, 0};
    for (int i = 0; i < n; ++i) {
        const UdpDatagram d = udpbatch_datagram(&batch, i);
        EXPECT_EQ(text_of(d), sent[static_cast<size_t>(i)]);
        EXPECT_TRUE(d.stamped) << i;
        // A segment_bytes of 0 marks a datagram that was not coalesced.
        EXPECT_EQ(d.segment_bytes, 0);
        // previous starts at zero, so the first stamp always passes; each later one must not be
        // earlier than the one before.
        EXPECT_FALSE(timercmp(&d.stamp, &previous, <)) << "stamps in arrival order";
        previous = d.stamp;
    }
}

TEST(UdpBatchRecv, TakesNoMoreThanItsCapacityAndLeavesTheRestQueued) {
    Pair p;
    ASSERT_TRUE(p.ok());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(send(p.tx, "x", 1, 0), 1);
    UdpRecvBatch batch;
    ASSERT_TRUE(udpbatch_recv_init(&batch, 3, 16));
    // The first call fills its 3 buffers; the other 2 datagrams stay queued for the second call.
    EXPECT_EQ(udpbatch_recv(&batch, p.rx, 0), 3);
    EXPECT_EQ(udpbatch_recv(&batch, p.rx, 0), 2);
}

TEST(UdpBatchRecv, DatagramLongerThanItsBufferIsCut) {
    Pair p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(send(p.tx, "0123456789", 10, 0), 10);
    UdpRecvBatch batch;
    // With 4-byte buffers the 10-byte datagram still counts as one, holding only its first 4
    // bytes.
    ASSERT_TRUE(udpbatch_recv_init(&batch, 2, 4));
    ASSERT_EQ(udpbatch_recv(&batch, p.rx, 0), 1);
    EXPECT_EQ(text_of(udpbatch_datagram(&batch, 0)), "0123");
}

TEST(UdpBatchRecv, EmptyFirstDatagramAndTimeout) {
    Pair p;
    ASSERT_TRUE(p.ok());
    timeval limit{0, 50000};
    setsockopt(p.rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    UdpRecvBatch batch;
    ASSERT_TRUE(udpbatch_recv_init(&batch, 4, 16));
    // Nothing is queued, so the 50 ms limit set above ends the receive with -1 and errno set.
    EXPECT_EQ(udpbatch_recv(&batch, p.rx, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_EQ(send(p.tx, "", 0, 0), 0);
    // An empty datagram gives 0 rather than -1, so only -1 marks a failed receive.
    EXPECT_EQ(udpbatch_recv(&batch, p.rx, 0), 0);
}

TEST(UdpBatchSend, EveryDatagramHasItsOwnHeaderBeforeTheSharedPayload) {
    Pair p;
    ASSERT_TRUE(p.ok());
    UdpSendBatch batch;
    // Four slots, each with its own 2-byte header written below as h0 to h3.
    ASSERT_TRUE(udpbatch_send_init(&batch, 4, 2));
    for (int i = 0; i < 4; ++i) {
        uint8_t *h = udpbatch_header(&batch, i);
        h[0] = 'h';
        h[1] = static_cast<uint8_t>('0' + i);
    }
    const std::vector<uint8_t> payload = bytes_of("-payload");
    // Each of the 3 datagrams is its slot's header followed by the same payload, e.g.
    // "h0-payload".
    EXPECT_EQ(udpbatch_send(&batch, p.tx, 3, payload.data(), payload.size()), 3);
    UdpRecvBatch rx;
    ASSERT_TRUE(udpbatch_recv_init(&rx, 8, 64));
    ASSERT_EQ(udpbatch_recv(&rx, p.rx, 0), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text_of(udpbatch_datagram(&rx, i)), "h" + std::to_string(i) + "-payload");
    // More than the batch holds goes as far as it holds.
    EXPECT_EQ(udpbatch_send(&batch, p.tx, 9, payload.data(), payload.size()), 4);
}

class UdpBatchOffload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(p.ok());
        if (!udpbatch_gso_available(p.tx)) GTEST_SKIP() << "no UDP segmentation offload here";
        ASSERT_TRUE(udpbatch_send_init(&batch, 4, 2));
        for (int i = 0; i < 4; ++i) {
            uint8_t *h = udpbatch_header(&batch, i);
            h[0] = 'h';
            h[1] = static_cast<uint8_t>('0' + i);
        }
        // Buffers of 65535 bytes are large enough for one coalesced read of all segments.
        ASSERT_TRUE(udpbatch_recv_init(&rx, 8, 65535));
    }
    Pair p;
    UdpSendBatch batch;
    UdpRecvBatch rx;
    const std::vector<uint8_t> payload = bytes_of("-seg");
};

TEST_F(UdpBatchOffload, SegmentsArriveAsSeparateDatagramsWithoutCoalescing) {
    // Every segment is a 2-byte header plus "-seg", 6 bytes each.
    ASSERT_EQ(udpbatch_send_gso(&batch, p.tx, 4, payload.data(), payload.size()), 4);
    int got = 0;
    // The datagrams may arrive over several receives, so got keeps counting across calls.
    while (got < 4) {
        const int n = udpbatch_recv(&rx, p.rx, 0);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i, ++got) {
            const UdpDatagram d = udpbatch_datagram(&rx, i);
            EXPECT_EQ(text_of(d), "h" + std::to_string(got) + "-seg");
            EXPECT_EQ(d.segment_bytes, 0);
        }
    }
}

TEST_F(UdpBatchOffload, CoalescedReadHoldsTheSegmentsBackToBack) {
    if (udpbatch_gro_enable(p.rx) < 0) GTEST_SKIP() << "no UDP receive offload here";
    ASSERT_EQ(udpbatch_send_gso(&batch, p.tx, 4, payload.data(), payload.size()), 4);
    std::string all;
    int reads = 0;
    // Four segments of 6 bytes make the 24 bytes expected in total.
    while (all.size() < 4 * 6u) {
        const int n = udpbatch_recv(&rx, p.rx, 0);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i, ++reads) {
            const UdpDatagram d = udpbatch_datagram(&rx, i);
            EXPECT_TRUE(d.stamped);
            const int segments = udpbatch_segments(d.length, d.segment_bytes);
            for (int k = 0; k < segments; ++k) {
                // Each piece of a coalesced read must be exactly one 6-byte segment.
                EXPECT_EQ(udpbatch_segment_len(d.length, d.segment_bytes, k), 6);
            }
            all += text_of(d);
        }
    }
    EXPECT_EQ(all, "h0-segh1-segh2-segh3-seg");
    // Over loopback the offload send stays whole up to the socket.
    EXPECT_EQ(reads, 1);
}

TEST(UdpBatchOffloadLimits, SegmentsPerSendStayWithinTheKernelsLimits) {
    // 65507 / 1470 is about 44.6, so 44 segments fit; 64-byte segments would allow 1023 but are
    // held to 64; a full 65507-byte segment or a size of 0 gives 1.
    EXPECT_EQ(udpbatch_gso_segments(1470), 44);  // 65507 bytes at most
    EXPECT_EQ(udpbatch_gso_segments(64), 64);    // 64 segments at most
    EXPECT_EQ(udpbatch_gso_segments(65507), 1);
    EXPECT_EQ(udpbatch_gso_segments(0), 1);
}

}  // namespace
