// The client's set-up: the buffer, the path to the server (classic or NAT),
// the socket options and the test header.
#include "quarvel/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/exit_status.h"
#include "common/pattern.h"
#include "common/signals.h"
#include "common/sockaddr.h"
#include "common/sockopt.h"
#include "common/thread.h"
#include "common/warn.h"
#include "quarvel/client_wire.h"
#include "quarvel/interrupt.h"
#include "quarvel/launch.h"
#include "quarvel/notice.h"
#include "quarvel/peers.h"
#include "quarvel/return_test.h"
#include "quarvel/sockaddr_settings.h"
#include "quarvel/sockopt_settings.h"

namespace {

// Room for the UDP datagram header followed by the whole test header, so that
// writing the header never runs past a short buffer (-l 36 -b ...).
constexpr int kMinBufferBytes = static_cast<int>(kDatagramHeaderBytes + kTestHeaderBytes);

// A return stream's connect looks at the control connection this often.
constexpr int kConnectPoll_ms = 100;
// A dual or tradeoff client looks this often whether its return test is over.
constexpr long kReturnHoldPoll_ms = 50;
// The longest a dual or tradeoff client waits for its own listener.
constexpr int64_t kListenerWait_ms = 2000;
// A plain TCP client waits for the server's close after its last write for
// two round trips and this, at most kServerEndMax_ms: a refusal's notice
// comes within a round trip of the header.
constexpr int64_t kServerEndSlack_ms = 20;
constexpr int64_t kServerEndMax_ms = 1000;

bool is_udp(const thread_Settings *settings) {
    return (settings->option_flags & OPT_UDP) != 0;
}

// A server's return stream connects only while the peer keeps the test's
// connection open, and gives up after the test's connect wait: a peer that
// drops the connection attempt must not hold the stream for the kernel's
// whole retry time. 0, or -1 with errno.
int connect_return_stream(int sock, const sockaddr *peer, socklen_t peer_len, ReturnTest *test) {
    if (!return_test_going(test, true)) {
        errno = ECONNABORTED;
        return -1;
    }
    if (!setsock_blocking(sock, false)) return connect(sock, peer, peer_len);
    int rc = connect(sock, peer, peer_len);
    if (rc < 0 && errno == EINPROGRESS) {
        const int64_t give_up_ms = clock_mono_ms() + test->connect_wait_ms;
        for (;;) {
            pollfd p{sock, POLLOUT, 0};
            const int ready = poll(&p, 1, kConnectPoll_ms);
            if (ready > 0) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len);
                rc = error == 0 ? 0 : -1;
                errno = error;
                break;
            }
            if (ready < 0 && errno != EINTR) break;
            if (!return_test_going(test)) {
                errno = ECONNABORTED;
                break;
            }
            if (clock_mono_ms() > give_up_ms) {
                errno = ETIMEDOUT;
                break;
            }
        }
    }
    const int saved = errno;
    setsock_blocking(sock, true);
    errno = saved;
    return rc;
}

void copy_out(const SockAddrRequest &req, sockaddr_storage *address, uint32_t *length, bool peer) {
    *address = peer ? req.peer : req.local;
    *length = peer ? req.peer_len : req.local_len;
}

}  // namespace

Client::Client(thread_Settings *settings) : settings_(settings), group_(settings->sum_report) {
    start_time_ = clock_wall_now();
    last_packet_time_ = start_time_;
    const int size = std::max(settings->buf_len, kMinBufferBytes);
    buf_ = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!buf_) {
        WARN("Out of Memory!!\n");
        stop();
        return;
    }
    pattern(buf_, size);

    if ((settings->option_flags & OPT_FILE_INPUT) &&
        !Extractor_Open((settings->option_flags & OPT_STDIN) != 0, settings->input_file,
                        settings->buf_len, &input_)) {
        settings->option_flags &= ~OPT_FILE_INPUT;
    }

    Connect();
    if (stopped_) return;
    constructed_ = true;

    if (settings->option_flags & OPT_REPORT_SETTINGS) {
        ReportSettings(settings);
        if (settings->sum_report && !(settings->option_flags & OPT_NO_MCAST_REPORT)) {
            UpdateMultiAddresses(settings);
        }
    }
}

Client::~Client() {
    if (!started_) LeaveBarrier(group_);
    if (sock_ >= 0 && abort_) {
        const linger reset = {1, 0};
        setsockopt(sock_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    if (sock_ >= 0 && close(sock_) < 0) WARN_ERRNO("close");
    if (listen_sock_ >= 0) close(listen_sock_);
    Extractor_Destroy(&input_);
    free(buf_);
}

void Client::stop() {
    stopped_ = true;
    // The record goes with the thread; the Client's destructor (run by the
    // unwinding) touches only what the Client owns.
    settings_->sock = -1;
    if (constructed_) thread_stop(settings_);
}

void Client::Connect() {
    thread_Settings *s = settings_;
    if (s->nat_mode && s->client_local_port == 0) {
        printf("Please provide -a (Client Local Port) when using -e or -E option");
        fflush(stdout);
        exit(kExitUsage);
    }

    // The peer: resolved from host; in NAT mode only its family (host is empty).
    SockAddrRequest req = SockAddr_request(s);
    SockAddr_remoteAddr(req, SockAddr_setHostname);
    copy_out(req, &s->peer, &s->peer_len, true);

    const int family = SockAddr_isIPv6(&s->peer) ? AF_INET6 : AF_INET;
    sock_ = socket(family, is_udp(s) ? SOCK_DGRAM : SOCK_STREAM, 0);
    s->sock = sock_;
    if (sock_ < 0) WARN_ERRNO("socket");
    SetSocketOptions(s, sock_);
    int one = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    req = SockAddr_request(s);
    // The local address in the family of the socket, which the peer's
    // address chose (an IPv6 literal without -V included).
    req.ipv6 = family == AF_INET6;
    SockAddr_localAddr(req, SockAddr_setHostname);
    copy_out(req, &s->local, &s->local_len, false);
    bool bind_it = s->local_host != nullptr;
    if (!bind_it && s->client_local_port != 0) {
        SockAddr_setPort(&s->local, s->client_local_port);
        bind_it = true;
    }
    if (bind_it && bind(sock_, reinterpret_cast<sockaddr *>(&s->local), s->local_len) < 0) {
        WARN_ERRNO("bind");
    }

    if (s->nat_mode) {
        printf("Waiting for incoming connection\n");
        fflush(stdout);
        nflag_c = 1;
        if (is_udp(s)) {
            // The hello's source is the path the NAT opened for us.
            sockaddr_storage from = {};
            socklen_t from_len = sizeof from;
            const ssize_t got = recvfrom(sock_, s->hello_message, kHelloMessageMax, 0,
                                         reinterpret_cast<sockaddr *>(&from), &from_len);
            if (got < 0) {
                nflag_c = 0;
                WARN_ERRNO("recvfrom");
                exit_status_network_failure(FailureOf::kClient);
                stop();
                return;
            }
            s->hello_message_len = static_cast<int32_t>(got);
            s->hello_message[got] = '\0';
            s->peer = from;
            s->peer_len = from_len;
        } else {
            if (listen(sock_, 5) < 0) WARN_ERRNO("listen");
            sockaddr_storage from = {};
            socklen_t from_len = sizeof from;
            const int accepted = accept(sock_, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (accepted < 0) {
                nflag_c = 0;
                WARN_ERRNO("accept");
                exit_status_network_failure(FailureOf::kClient);
                // Without the server's connection there is nothing to test over.
                stop();
                return;
            }
            listen_sock_ = sock_;
            sock_ = accepted;
            s->sock = sock_;
        }
        nflag_c = 0;
    }

    if (!(s->nat_mode && !is_udp(s))) {
        const int rc = s->return_test && !is_udp(s)
                           ? connect_return_stream(sock_, reinterpret_cast<sockaddr *>(&s->peer),
                                                   s->peer_len, s->return_test)
                           : connect(sock_, reinterpret_cast<sockaddr *>(&s->peer), s->peer_len);
        if (rc < 0 && errno == ECONNABORTED && s->return_test) {
            // The peer closed the test's connection: its return test ends.
            char host[64];
            peers_host_text(s->peer, host, sizeof(host));
            peers_line("ended return test to %s: its test's connection closed", host);
            stop();
            return;
        }
        if (rc < 0) {
            WARN_ERRNO_PEER("connect", &s->peer, false);
            exit_status_network_failure(FailureOf::kClient);
            stop();
            return;
        }
    }

    socklen_t len = sizeof s->local;
    getsockname(sock_, reinterpret_cast<sockaddr *>(&s->local), &len);
    s->local_len = len;
    len = sizeof s->peer;
    getpeername(sock_, reinterpret_cast<sockaddr *>(&s->peer), &len);
    s->peer_len = len;
}

void Client::InitiateServer() {
    if (stopped_ || (settings_->option_flags & OPT_COMPAT)) return;
    if (is_udp(settings_)) {
        client_encode_test_header(settings_,
                                  reinterpret_cast<uint8_t *>(buf_) + kDatagramHeaderBytes);
        return;
    }
    client_encode_test_header(settings_, reinterpret_cast<uint8_t *>(buf_));
    if (send(sock_, buf_, kTestHeaderBytes, MSG_NOSIGNAL) < 0) WARN_ERRNO("write1");
}

void client_spawn(thread_Settings *settings) {
    // Counted until the thread leaves, also by thread_stop's unwinding.
    struct StreamCount {
        bool counted = true;
        StreamCount() { client_stream_started(); }
        ~StreamCount() { end(); }
        void end() {
            if (counted) client_stream_ended();
            counted = false;
        }
    } counted;
    // A server's return stream lets go of its return test, also when a
    // fatal step ends the thread (which destroys the record first).
    struct ReturnHold {
        ReturnTest *test;
        ~ReturnHold() { return_test_release(test); }
    } held{settings->return_test};
    Client client(settings);
    // Stopped while being built: end the thread now that the Client is whole,
    // so the unwinding runs its destructor.
    if (!client.running()) thread_stop(settings);
    // A dual or tradeoff test: our own listener for the return test first.
    if (settings->test_mode != kTest_Normal && !(settings->option_flags & OPT_COMPAT))
        return_side_await_listening(kListenerWait_ms);
    client.InitiateServer();
    client.Run();
    client.AwaitServerEnd();
    // Our own half is over; the return test may still be on its way.
    counted.end();
    client.HoldForReturnTest();
}

void Client::HoldForReturnTest() {
    thread_Settings *s = settings_;
    if (stopped_ || is_udp(s) || s->test_mode == kTest_Normal || (s->option_flags & OPT_COMPAT))
        return;
    // The server sees our end of data but keeps running the return test
    // while this connection stays open. Its one byte stays unread, so that
    // closing the socket resets the connection at once; notices, which come
    // before it, are taken.
    shutdown(sock_, SHUT_WR);
    take_tcp_notices();
    while (return_side_busy() && sInterupted.load() == 0) {
        const timespec pause = {0, kReturnHoldPoll_ms * 1000 * 1000};
        nanosleep(&pause, nullptr);
        take_tcp_notices();
    }
}

void Client::AwaitServerEnd() {
    thread_Settings *s = settings_;
    if (stopped_ || is_udp(s) || s->test_mode != kTest_Normal || s->return_test ||
        (s->option_flags & OPT_COMPAT) || sInterupted.load() != 0)
        return;
    // A server that refused the test told us so before it closed; on a
    // short test that can come after our last write.
    shutdown(sock_, SHUT_WR);
    tcp_info info{};
    socklen_t info_len = sizeof(info);
    int64_t rtt_ms = 0;
    if (getsockopt(sock_, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0)
        rtt_ms = info.tcpi_rtt / 1000;
    const int64_t until_ms =
        clock_mono_ms() + std::min<int64_t>(2 * rtt_ms + kServerEndSlack_ms, kServerEndMax_ms);
    for (;;) {
        take_tcp_notices();
        const int64_t left_ms = until_ms - clock_mono_ms();
        if (left_ms <= 0) return;
        pollfd readable = {sock_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left_ms)) <= 0) return;
        uint8_t head[kNoticeBytes];
        const ssize_t got = recv(sock_, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
        if (got <= 0) return;  // the server's end, or a reset
        if (notice_may_start(head, static_cast<size_t>(got))) {
            // A notice, taken on the next pass, or the rest of one on its way.
            if (got < static_cast<ssize_t>(kNoticeBytes)) {
                const timespec pause = {0, 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        // Bytes that are no notice: read past them to the server's end.
        (void)!recv(sock_, head, static_cast<size_t>(got), MSG_DONTWAIT);
    }
}

bool Client::take_notice(const uint8_t *data, size_t len) {
    Notice notice{};
    if (notice_decode(data, len, &notice) != NoticeDecode::kOk) return false;
    char text[256];
    notice_text(notice, text, sizeof(text));
    fflush(stdout);
    fprintf(stderr, "[%3d] %s\n", sock_, text);
    if (notice_refuses(notice)) exit_status_network_failure(FailureOf::kClient);
    if (notice.what == NoticeWhat::kReturnRefused) return_side_refused();
    if (notice.what == NoticeWhat::kTestRefused || notice.what == NoticeWhat::kTestEnded)
        notice_stop_ = true;
    return true;
}

bool Client::take_tcp_notices() {
    bool took = false;
    for (;;) {
        uint8_t bytes[kNoticeBytes];
        const ssize_t got = recv(sock_, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
        if (got < static_cast<ssize_t>(kNoticeBytes)) return took;
        Notice notice{};
        if (notice_decode(bytes, sizeof(bytes), &notice) != NoticeDecode::kOk) return took;
        (void)!recv(sock_, bytes, sizeof(bytes), MSG_DONTWAIT);
        take_notice(bytes, sizeof(bytes));
        took = true;
    }
}
