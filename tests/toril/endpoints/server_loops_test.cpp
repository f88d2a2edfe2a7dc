// The server receive loops over loopback, driven by small clients written
// with plain sockets: TCP streams and bursts, bounceback answers, UDP tests
// ending with the server report, and peers that send what no client would.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/signals.h"
#include "common/udpbatch.h"
#include "gtest/gtest.h"
#include "tests/toril/endpoints/server_support.h"
#include "toril/core/headers.h"
#include "toril/endpoints/server.h"

namespace {

using endpoint_test::reporter_start;
using endpoint_test::reporter_totals;
using endpoint_test::reporter_wait_finals;
using endpoint_test::server_settings;

// Drives the server's receive loops (RunTCP, RunBounceBackTCP, RunUDP) on a thread through
// ServerRun, over loopback socket pairs made by the endpoint_test helpers, while the test thread
// plays the client with plain sockets. TCP tests close the client inside the ServerRun scope, so
// the loop sees the end of stream and the destructor's join returns. They then check the reporter
// totals after reporter_wait_finals. UDP tests end with finish_udp, which repeats the
// negative-seqno final datagram until the server report comes back, and then compare its counts.
// Byte counts add the listener's first read, which the tests place in settings->buf with
// first_read_len.
void write_all(int fd, const std::vector<uint8_t> &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
}

// Runs one server loop on its own thread over sock.
struct ServerRun {
    // Owned by this object and destroyed in the destructor.
    thread_Settings *settings;
    std::thread thread;
    ServerRun(thread_Settings *s, void (Server::*loop)()) : settings(s) {
        // The lambda captures this, so the thread must be joined before the object goes away, as
        // the destructor does. The Server itself is built on the server thread.
        thread = std::thread([this, loop] {
            Server server(settings);
            (server.*loop)();
        });
    }
    // Join first: the server thread still uses settings until its loop returns.
    ~ServerRun() {
        if (thread.joinable()) thread.join();
        Settings_Destroy(settings);
    }
};

TEST(ServerTcp, CountsTheHeaderAndEveryByteUntilTheClientCloses) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    thread_Settings *st = server_settings(false, 8192);
    st->sock = s;
    // buf is not filled; only the count is used, which gives 100000 + 60 = 100060 below.
    st->first_read_len = 60;  // what the listener read of the header
    {
        ServerRun run(st, &Server::RunTCP);
        write_all(c, std::vector<uint8_t>(100000, 0x41));
        // The end of stream ends RunTCP, so leaving the scope can join.
        close(c);
    }
    ASSERT_TRUE(reporter_wait_finals(1, 3000));
    EXPECT_EQ(reporter_totals().bytes, 100060);
}

TEST(ServerTcp, ResetByThePeerEndsOnlyThisTest) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    thread_Settings *st = server_settings(false, 8192);
    st->sock = s;
    {
        ServerRun run(st, &Server::RunTCP);
        write_all(c, std::vector<uint8_t>(1000, 1));
        // Linger on with a zero timeout makes close send a reset instead of a normal close.
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(c);
    }
    ASSERT_TRUE(reporter_wait_finals(1, 3000));
    // A reset ends this test's loop without setting the process-wide interrupt flag.
    EXPECT_EQ(sInterupted.load(), 0);
}

std::vector<uint8_t> burst(uint32_t id, uint32_t size, int64_t write_sec) {
    // The buffer never goes under 92 bytes, while the header still records the requested size.
    std::vector<uint8_t> b(size < 92 ? 92 : size, 0x5A);
    TcpBurstHdr h{};
    h.write_sec = write_sec;
    h.burst_id = id;
    h.burst_size = size;
    hdr_burst_write(b.data(), b.size(), h);
    return b;
}

TEST(ServerTcp, ReadsBurstByBurst) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    thread_Settings *st = server_settings(false, 4096);
    st->sock = s;
    st->test_flags |= TEST_TRIP_TIMES;  // a TCP trip-time test reads burst by burst
    {
        ServerRun run(st, &Server::RunTCP);
        // Three bursts of 10000 bytes give 30000.
        for (uint32_t id = 1; id <= 3; ++id) write_all(c, burst(id, 10000, time(nullptr)));
        close(c);
    }
    ASSERT_TRUE(reporter_wait_finals(1, 3000));
    EXPECT_EQ(reporter_totals().bytes, 30000);
}

TEST(ServerTcp, BurstOfOnlyAHeaderIsWarnedAboutAndTheStreamGoesOn) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    thread_Settings *st = server_settings(false, 4096);
    st->sock = s;
    st->extra_flags |= EXT_BURST;
    st->test_flags |= TEST_TRIP_TIMES;
    // Stderr is captured across the run so that the warnings can be counted.
    testing::internal::CaptureStderr();
    {
        ServerRun run(st, &Server::RunTCP);
        write_all(c, burst(1, 92, time(nullptr)));
        write_all(c, burst(2, 92, time(nullptr)));
        // The first two bursts are 92 bytes each, and the test expects one warning for each of
        // them. All 92 + 92 + 500 bytes still count.
        write_all(c, burst(3, 500, time(nullptr)));
        close(c);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reporter_wait_finals(1, 3000));
    EXPECT_EQ(reporter_totals().bytes, 92 + 92 + 500);
    size_t count = 0;
    // Each search restarts one past the last match.
    for (size_t at = err.find("invalid burst read req size"); at != std::string::npos;
         at = err.find("invalid burst read req size", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << err;
}

TEST(ServerTcp, BounceBackAnswersEveryMessageUntilTheStopFlag) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    thread_Settings *st = server_settings(false, 8192);
    constexpr int kSize = 100;
    st->sock = s;
    st->extra_flags |= EXT_BOUNCEBACK;
    st->bounceback_size = kSize;
    st->first_read_len = kSize;
    st->amount = 500;  // the bounceback timer: five seconds at most
    BounceBackHdr h{};
    h.flags = HDR_BOUNCEBACK;
    h.size = kSize;
    h.server_recv_sec = h.server_recv_usec = h.server_send_sec = h.server_send_usec = -1;
    // The first request sits in buf as the first read. The -1 stamps make a missing server stamp
    // detectable.
    hdr_bounceback_write(reinterpret_cast<uint8_t *>(st->buf), kSize, h);
    {
        ServerRun run(st, &Server::RunBounceBackTCP);
        std::vector<uint8_t> msg(kSize);
        // Each pass reads one answer, checks its stamp and sends the next request. The third
        // request carries HDR_BB_STOP, which ends the loop.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(recv(c, msg.data(), kSize, MSG_WAITALL), kSize);
            BounceBackHdr back{};
            ASSERT_EQ(hdr_bounceback_read(msg.data(), kSize, &back), kHdr_Ok);
            EXPECT_NE(back.server_send_sec, -1);  // the server stamped its send time
            if (i == 2) {
                // h is reused, so only the third request carries the stop flag.
                h.bb_flags = HDR_BB_STOP;
            }
            std::vector<uint8_t> next(kSize);
            hdr_bounceback_write(next.data(), kSize, h);
            write_all(c, next);
        }
    }
    // Closed only after the join: the loop ended on the stop flag, not on end of stream.
    close(c);
    ASSERT_TRUE(reporter_wait_finals(1, 3000));
    EXPECT_EQ(reporter_totals().records, 1 + 3 + 2);  // first read, 3 writes, 2 reads
    EXPECT_EQ(sInterupted.load(), 0);
}

// --- UDP ---

std::vector<uint8_t> datagram(int64_t seqno, size_t len) {
    // The 0x33 filler gets the UDP header with seqno and send seconds. Tests pass a negative seqno
    // for the final datagram.
    std::vector<uint8_t> d(len, 0x33);
    UdpHdr h{seqno, time(nullptr), 0};
    hdr_udp_write(d.data(), d.size(), h);
    return d;
}

// Sends the final datagram every 10 ms until the server report arrives.
bool finish_udp(int c, int64_t last, UdpServerReport *report) {
    // The final is always 200 bytes, which the byte totals below add. Replies of any other length
    // are ignored, and after 200 passes the function returns false.
    const std::vector<uint8_t> fin = datagram(-last, 200);
    for (int pass = 0; pass < 200; ++pass) {
        send(c, fin.data(), fin.size(), 0);
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            uint8_t buf[1500];
            const ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n == kServerReportLen)
                return hdr_server_report_read(buf, static_cast<int>(n), report) == kHdr_Ok;
        }
    }
    return false;
}

TEST(ServerUdp, ReceivesUntilTheFinalDatagramAndSendsTheServerReport) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    // The listener read the first datagram.
    const std::vector<uint8_t> first = datagram(1, 200);
    memcpy(st->buf, first.data(), first.size());
    st->first_read_len = 200;
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        // Datagrams 2 to 50, then the final 51, give 51 datagrams of 200 bytes.
        for (int64_t i = 2; i <= 50; ++i) {
            const std::vector<uint8_t> d = datagram(i, 200);
            send(c, d.data(), d.size(), 0);
        }
        ASSERT_TRUE(finish_udp(c, 51, &report));
    }
    close(c);
    EXPECT_TRUE(report.seqno64);
    EXPECT_EQ(report.datagrams, 51u);
    EXPECT_EQ(report.total_bytes, 51u * 200u);
    EXPECT_EQ(reporter_totals().max_packet_id, 51);
}

TEST(ServerUdp, FirstDatagramAlreadyFinalAnswersAtOnce) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    // The first read is already the final, so the report counts one datagram; finish_udp sends the
    // same -1.
    const std::vector<uint8_t> fin = datagram(-1, 100);
    memcpy(st->buf, fin.data(), fin.size());
    st->first_read_len = 100;
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        ASSERT_TRUE(finish_udp(c, 1, &report));
    }
    close(c);
    EXPECT_EQ(report.datagrams, 1u);
}

TEST(ServerUdp, RuntDatagramsAreNotCounted) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        // Five bytes cannot hold the header, so these are not counted. The total is 300 plus
        // finish_udp's 200.
        const uint8_t runt[5] = {0x80, 0, 0, 0, 1};
        for (int i = 0; i < 20; ++i) send(c, runt, sizeof(runt), 0);
        const std::vector<uint8_t> d = datagram(1, 300);
        send(c, d.data(), d.size(), 0);
        ASSERT_TRUE(finish_udp(c, 2, &report));
    }
    close(c);
    EXPECT_EQ(reporter_totals().bytes, 300 + 200);
}

// Batch boundaries: datagrams queued before the server reads are taken by
// one batched receive, so the cases below fall inside a batch.

TEST(ServerUdpBatch, FinalDatagramInsideABatchEndsTheCountThere) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    // 1 to 10, the final 11, then two stragglers the test must not count.
    for (int64_t i = 1; i <= 10; ++i) {
        const std::vector<uint8_t> d = datagram(i, 200);
        ASSERT_EQ(send(c, d.data(), d.size(), 0), 200);
    }
    // The final -11 is followed by 12 and 13, each 300 bytes. Only the final adds to the total: 10
    // × 200 + 300.
    for (int64_t i : {int64_t{-11}, int64_t{12}, int64_t{13}}) {
        const std::vector<uint8_t> d = datagram(i, 300);
        ASSERT_EQ(send(c, d.data(), d.size(), 0), 300);
    }
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        ASSERT_TRUE(finish_udp(c, 11, &report));
    }
    close(c);
    EXPECT_EQ(report.datagrams, 11u);
    EXPECT_EQ(report.total_bytes, 10u * 200u + 300u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.out_of_order, 0u);
    const endpoint_test::Totals t = reporter_totals();
    EXPECT_EQ(t.records, 11);
    EXPECT_EQ(t.max_packet_id, 11);
}

TEST(ServerUdpBatch, ShortDatagramInsideABatchIsNotCounted) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    // Sent after datagram 2, inside the same batch, and too short to count. With finish_udp's
    // final 6 the total is 6 × 200.
    const uint8_t runt[9] = {0, 0, 0, 3, 0, 0, 0, 0, 0};
    for (int64_t i = 1; i <= 5; ++i) {
        const std::vector<uint8_t> d = datagram(i, 200);
        ASSERT_EQ(send(c, d.data(), d.size(), 0), 200);
        if (i == 2) {
            ASSERT_EQ(send(c, runt, sizeof(runt), 0), ssize_t(sizeof(runt)));
        }
    }
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        ASSERT_TRUE(finish_udp(c, 6, &report));
    }
    close(c);
    EXPECT_EQ(report.datagrams, 6u);
    EXPECT_EQ(report.total_bytes, 6u * 200u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.out_of_order, 0u);
    EXPECT_EQ(reporter_totals().records, 6);
}

TEST(ServerUdpBatch, CoalescedReadWithAShorterLastSegmentCountsEachDatagram) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    // The test needs receive offload on the server socket and segmentation offload on the client,
    // or it is skipped.
    if (udpbatch_gro_enable(s) < 0 || !udpbatch_gso_available(c)) {
        close(c);
        close(s);
        GTEST_SKIP() << "no UDP segmentation or receive offload here";
    }
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    st->extra_flags |= EXT_LINE_RATE;
    // One offload send of datagrams 1 to 4: three of 200 bytes, the last 120.
    std::vector<uint8_t> all;
    for (int64_t i = 1; i <= 4; ++i) {
        const std::vector<uint8_t> d = datagram(i, i == 4 ? 120 : 200);
        all.insert(all.end(), d.begin(), d.end());
    }
    iovec iov{all.data(), all.size()};
    // Aligned for cmsghdr and sized for one UDP_SEGMENT value.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // Segments of 200 split the 720 bytes into 200, 200, 200 and 120. With receive offload the
    // server may read them back as one coalesced buffer.
    const uint16_t segment = 200;
    memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    ASSERT_EQ(sendmsg(c, &m, 0), ssize_t(all.size()));
    UdpServerReport report{};
    {
        ServerRun run(st, &Server::RunUDP);
        ASSERT_TRUE(finish_udp(c, 5, &report));
    }
    close(c);
    EXPECT_EQ(report.datagrams, 5u);
    // 3 × 200 + 120 from the offload send, plus finish_udp's 200-byte final.
    EXPECT_EQ(report.total_bytes, 3u * 200u + 120u + 200u);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.out_of_order, 0u);
    const endpoint_test::Totals t = reporter_totals();
    EXPECT_EQ(t.records, 5);
    EXPECT_EQ(t.max_packet_id, 5);
    // Datagrams 2 to 4 came in the read of datagram 1.
    EXPECT_EQ(t.coalesced, 3);
}

TEST(ServerUdp, NoServerReportWithoutTheFinalExchange) {
    reporter_start();
    int c, s;
    ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
    thread_Settings *st = server_settings(true, 1470);
    st->sock = s;
    // With this flag the server ends on the final without answering.
    st->test_flags |= TEST_NO_UDP_FIN;
    {
        ServerRun run(st, &Server::RunUDP);
        const std::vector<uint8_t> fin = datagram(-1, 100);
        send(c, fin.data(), fin.size(), 0);
    }
    pollfd p{c, POLLIN, 0};
    // No reply within 300 ms means no server report was sent.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(c);
}

}  // namespace
