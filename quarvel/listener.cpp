// quarvel's listener, its client list and the single-threaded UDP server.
#include "quarvel/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "common/exit_status.h"
#include "common/signals.h"
#include "common/sockaddr.h"
#include "common/sockopt.h"
#include "common/thread.h"
#include "common/warn.h"
#include "quarvel/challenge.h"
#include "quarvel/hello.h"
#include "quarvel/launch.h"
#include "quarvel/notice.h"
#include "quarvel/peers.h"
#include "quarvel/reporter.h"
#include "quarvel/return_test.h"
#include "quarvel/server.h"
#include "quarvel/sockaddr_settings.h"
#include "quarvel/sockopt_settings.h"

// Runs the server side's listening thread. A Listener binds the test port in its constructor and
// waits for new tests: a TCP connection followed by its test header, or a UDP first datagram. Each
// new test gets a server record, which is handed to a thread of its own. Every test's peer is kept
// in the clients list under clients_mutex, and entries from one host share a group sum report. A
// limited listener first passes each test through peer admission, the UDP challenge and the
// return-test limits; a header asking for a return test also yields a reverse client record,
// chained to the server or started at once. TCP runs in a poll loop that reads headers beside
// accepting, UDP and NAT go through Accept, and the single-threaded UDP mode serves every client's
// datagrams in one loop under clients_mutex.
Toril_ListEntry *clients = nullptr;
// Guards clients and the peers kept in it; accept_udp and take_test take it briefly,
// UDPSingleServer holds it across its whole loop.
pthread_mutex_t clients_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Connections whose header is still arriving, in all, per test the server
// may run: beyond it the one waiting longest is closed.
constexpr size_t kWaitingPerTest = 4;
// Connections taken from the backlog in one pass of the listener.
constexpr int kAcceptBurst = 64;
// The longest wait of the listener's loop, so that it sees a signal's flag.
constexpr int kListenerWake_ms = 1000;
// The largest UDP datagram a return test can send.
constexpr int32_t kUdpDatagramMax = 65507;
// A client's own listener gives up on the return test this long after the
// client's last stream has ended (the server starts a tradeoff test's return
// half once its own half is over, a UDP one after its final exchange).
constexpr int kReturnWait_s = 5;
// Its wait for a connection wakes this often to look at the client's streams.
constexpr int kReturnPoll_ms = 100;
// Longest peer text of a reverse client's host.
constexpr size_t kHostTextMax = 47;

// The address of host (with port), as the settings' family asks for.
sockaddr_storage resolve(const thread_Settings *settings, const char *host, uint16_t port) {
    // A client-side request, so SockAddr_remoteAddr fills req.peer from host and port; that
    // address is returned by value.
    SockAddrRequest req;
    req.is_client = true;
    req.ipv6 = (settings->option_flags & OPT_IPV6) != 0;
    req.host = host;
    req.port = port;
    SockAddr_remoteAddr(req, SockAddr_setHostname);
    return req.peer;
}

}  // namespace

// --- Client list ---

void Toril_pushback(Toril_ListEntry *entry, Toril_ListEntry **list) {
    // Pushes at the head, not the tail, so the searches below find the newest entry first; costs
    // one step whatever the list's length.
    entry->next = *list;
    *list = entry;
}

// The first entry whose address SockAddr_are_Equal matches, or nullptr for an empty list or no
// match.
Toril_ListEntry *Toril_present(const sockaddr_storage *address, Toril_ListEntry *list) {
    for (; list; list = list->next)
        if (SockAddr_are_Equal(address, &list->address)) return list;
    return nullptr;
}

// Like Toril_present but compares hosts only (SockAddr_Hostare_Equal), so any stream from a host
// finds that host's group.
Toril_ListEntry *Toril_hostpresent(const sockaddr_storage *address, Toril_ListEntry *list) {
    for (; list; list = list->next)
        if (SockAddr_Hostare_Equal(address, &list->address)) return list;
    return nullptr;
}

// Walks the links rather than the entries, so the head and an inner entry are unlinked alike; only
// the first match goes, and its group hold is released with it.
void Toril_delete(const sockaddr_storage *address, Toril_ListEntry **list) {
    for (Toril_ListEntry **link = list; *link; link = &(*link)->next) {
        if (SockAddr_are_Equal(address, &(*link)->address)) {
            Toril_ListEntry *gone = *link;
            *link = gone->next;
            ReleaseMulti(gone->group);
            delete gone;
            return;
        }
    }
}

// Empties the list, releasing each entry's group hold; *list is nullptr afterwards.
void Toril_destroy(Toril_ListEntry **list) {
    while (*list) {
        Toril_ListEntry *gone = *list;
        *list = gone->next;
        ReleaseMulti(gone->group);
        delete gone;
    }
}

// Empties the process-wide client list, releasing every group hold.
void listener_process_cleanup() {
    Toril_destroy(&clients);
}

// --- Reverse client ---

void Settings_GenerateClientSettings(const thread_Settings *server, thread_Settings **client,
                                     const uint8_t *header, int header_len) {
    *client = nullptr;
    // A null header or one without its flags word asks for nothing: *client stays nullptr.
    if (!header || header_len < 4) return;
    const uint32_t flags = get_be32(header);
    // Only a header with HDR_RUN_NOW_FLAG asks for a return test.
    if (!(flags & HDR_RUN_NOW_FLAG)) return;
    // Bytes 28 to 35 are not read: the rate word is the last one needed.
    if (header_len < 28) {
        // Below 28 bytes the rate word is missing, so no reverse test is built.
        fprintf(stderr, "WARNING: test header of %d bytes is too short for a reverse test.\n",
                header_len);
        return;
    }
    // Big-endian 32-bit words at fixed offsets: threads at 4, port at 8, buffer length at 12,
    // window at 16, amount at 20 and rate at 24.
    const int32_t threads = static_cast<int32_t>(get_be32(header + 4));
    const uint32_t port = get_be32(header + 8);
    const int32_t buf_len = static_cast<int32_t>(get_be32(header + 12));
    const int32_t window = static_cast<int32_t>(get_be32(header + 16));
    const uint32_t amount = get_be32(header + 20);
    const uint32_t rate = get_be32(header + 24);
    // Refused without a copy: no threads, a port outside 1 to 65535, or a negative buffer length.
    // Window, amount and rate are left to Settings_LimitReturnTest.
    if (threads < 1 || port == 0 || port > 65535 || buf_len < 0) {
        fprintf(stderr,
                "WARNING: test header refused (threads %d, port %u, buffer length %d): no "
                "reverse test.\n",
                threads, port, buf_len);
        return;
    }

    thread_Settings *copy = nullptr;
    Settings_Copy(server, &copy);
    copy->option_flags |= OPT_COMPAT;
    // The copy must not share the server's socket or reports, which stay with the server thread.
    copy->sock = -1;
    copy->report = nullptr;
    copy->sum_report = nullptr;
    copy->port = static_cast<uint16_t>(port);
    copy->threads = threads;
    // A buffer length of 0 keeps the server's own.
    if (buf_len != 0) copy->buf_len = buf_len;
    copy->window_size = window;
    // A rate the server's operator set wins over the header's rate.
    if (!(server->option_flags & OPT_RATE_SET)) {
        copy->rate = rate;
        copy->rate_units = (flags & HDR_RATE_PPS) ? kRate_PPS : kRate_BW;
    }
    // A set high bit marks a negated time. Example: 0xFFFFFC18 is -1000 as int32, so the amount
    // becomes 1000 in time mode, which is 10 s in the hundredths that Settings_LimitReturnTest
    // converts to ms. Otherwise the amount is taken as is.
    if (amount & 0x80000000u) {
        copy->option_flags |= OPT_TIME_MODE;
        copy->amount = static_cast<uint64_t>(-static_cast<int64_t>(static_cast<int32_t>(amount)));
    } else {
        copy->option_flags &= ~OPT_TIME_MODE;
        copy->amount = amount;
    }
    // The server's input and output files are not inherited, so the reverse client reads neither a
    // file nor stdin.
    free(copy->input_file);
    copy->input_file = nullptr;
    free(copy->output_file);
    copy->output_file = nullptr;
    copy->option_flags &= ~(OPT_FILE_INPUT | OPT_STDIN);
    // The reverse test connects to the client as it is seen: no NAT endpoint.
    free(copy->nat_client_ip);
    copy->nat_client_ip = nullptr;
    copy->nat_mode = 0;
    // HDR_DUALTEST chooses the dual test; any other request is a tradeoff test.
    copy->test_mode = (flags & HDR_DUALTEST) ? kTest_DualTest : kTest_TradeOff;
    copy->thread_mode = kMode_Client;
    // The reverse client's host is the server's peer as address text, cut to kHostTextMax
    // characters and always terminated.
    char text[kHostTextMax + 1] = {};
    SockAddr_getHostAddress(&server->peer, text, sizeof(text));
    text[kHostTextMax] = '\0';
    free(copy->host);
    copy->host = strdup(text);
    *client = copy;
}

bool Settings_LimitReturnTest(thread_Settings *client, const ServerLimits &limits,
                              std::vector<Notice> *notices) {
    // The host text is used only in the log lines, and is empty when the record names none.
    const char *host = client->host ? client->host : "";
    // Notices are recorded only when the caller passed a vector; values of 0 or below are counted
    // as 0.
    const auto tell = [notices](NoticeWhat what, NoticeLimit limit, double asked, double allowed) {
        if (!notices) return;
        const auto count = [](double v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
        notices->push_back(Notice{what, limit, count(asked), count(allowed)});
    };
    // Too many streams refuses the whole return test; every later limit only trims it.
    if (client->threads > limits.max_streams) {
        peers_line("refused return test to %s: %d streams asked, %d allowed", host, client->threads,
                   limits.max_streams);
        tell(NoticeWhat::kReturnRefused, NoticeLimit::kMaxStreams, client->threads,
             limits.max_streams);
        return false;
    }
    const bool udp = (client->option_flags & OPT_UDP) != 0;
    // UDP is also capped at one datagram. Example: a 1,000,000-byte limit gives 65507 for UDP and
    // stays 1,000,000 for TCP.
    const int64_t buffer_max =
        udp ? std::min<int64_t>(limits.max_buffer_bytes, kUdpDatagramMax) : limits.max_buffer_bytes;
    if (client->buf_len > buffer_max) {
        peers_line("trimmed return test to %s: buffer of %d bytes asked, %lld allowed", host,
                   client->buf_len, static_cast<long long>(buffer_max));
        tell(NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxBuffer, client->buf_len,
             static_cast<double>(buffer_max));
        client->buf_len = static_cast<int32_t>(buffer_max);
    }
    if (client->window_size > limits.max_buffer_bytes) {
        peers_line("trimmed return test to %s: window of %d bytes asked, %lld allowed", host,
                   client->window_size, static_cast<long long>(limits.max_buffer_bytes));
        tell(NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxWindow, client->window_size,
             static_cast<double>(limits.max_buffer_bytes));
        client->window_size = static_cast<int32_t>(limits.max_buffer_bytes);
    }
    // amount is in hundredths of a second and the limit in ms. Example: 1000 hundredths is 10000
    // ms; against a 5000 ms limit the amount becomes 500.
    if ((client->option_flags & OPT_TIME_MODE) &&
        static_cast<double>(client->amount) * 10 > static_cast<double>(limits.max_test_time_ms)) {
        peers_line("trimmed return test to %s: %.2f seconds asked, %.2f allowed", host,
                   static_cast<double>(client->amount) / 100,
                   static_cast<double>(limits.max_test_time_ms) / 1000);
        tell(NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxTestTime,
             static_cast<double>(client->amount) * 10,
             static_cast<double>(limits.max_test_time_ms));
        client->amount = static_cast<uint64_t>(limits.max_test_time_ms / 10);
    }
    // Each stream sends its share of the highest rate. A TCP test is paced
    // by its own congestion control: held to the rate only when the operator
    // gave one (then also a TCP test that names no rate).
    if (!udp && !limits.max_send_rate_given) return true;
    // Example: 100,000,000 bps over 4 streams gives 25,000,000 each. The floor of 1 keeps a tiny
    // limit from yielding a zero rate.
    const uint64_t share_bps =
        std::max<uint64_t>(limits.max_send_rate_bps / static_cast<uint64_t>(client->threads), 1);
    // A packet rate is turned into bits using the packet size. Example: buf_len 1470 gives 11760
    // bits per packet.
    const double bits_per_unit = client->rate_units == kRate_PPS
                                     ? static_cast<double>(std::max(client->buf_len, 1)) * 8
                                     : 1.0;
    const double asked_bps = static_cast<double>(client->rate) * bits_per_unit;
    // A TCP test that names no rate is given its full share, in bits per second.
    if (!udp && client->rate == 0) {
        client->rate_units = kRate_BW;
        client->rate = share_bps;
    } else if (asked_bps > static_cast<double>(share_bps)) {
        peers_line(
            "trimmed return test to %s: %.0f bits/sec asked for each of %d streams, "
            "%llu allowed",
            host, asked_bps, client->threads, static_cast<unsigned long long>(share_bps));
        tell(NoticeWhat::kReturnTrimmed, NoticeLimit::kMaxSendRate, asked_bps,
             static_cast<double>(share_bps));
        // Example: 5000 pps at 11760 bits is 58,800,000 bps, above a 25,000,000 share, so the rate
        // becomes 25,000,000 / 11760 = 2125 pps, never below 1.
        client->rate = client->rate_units == kRate_PPS
                           ? std::max<uint64_t>(static_cast<uint64_t>(share_bps / bits_per_unit), 1)
                           : share_bps;
    }
    return true;
}

// --- Listener ---

Listener::Listener(thread_Settings *record)
    : accepts_left(record->threads),
      settings(record),
      buf(nullptr),
      buf_size(0),
      server(nullptr),
      end_time{},
      start_time(clock_wall_now()),
      host_restricted(false),
      started_ms(clock_mono_ms()),
      peer_host{} {
    // The buffer is at least kUdpHeaderBytes + kTestHeaderBytes, so a TCP test header or a UDP
    // number plus header fits even with a small -l.
    buf_size = settings->buf_len > kUdpHeaderBytes + kTestHeaderBytes
                   ? settings->buf_len
                   : kUdpHeaderBytes + kTestHeaderBytes;
    // With nothrow, a failed allocation leaves buf null and Run then returns at once.
    buf = new (std::nothrow) uint8_t[buf_size]();
    // No socket until Listen succeeds; after a failed bind it stays -1 and stopped is set.
    settings->sock = -1;
    Listen();
    // Signals the client's return side once the bind has been tried, whether or not it worked, so
    // return_side_await_listening can end.
    if (settings->connect_back) return_side_listening();
    // Without a socket there are no settings to tell (the window size would
    // be made up).
    if (!stopped) ReportSettings(settings);
}

// Closes a listening socket the listener still holds. A socket handed to a test has already been
// replaced or set to -1, so it is not closed here.
Listener::~Listener() {
    if (settings->sock >= 0) {
        if (close(settings->sock) < 0) WARN_ERRNO("close");
        set_sock(-1);
    }
    delete[] buf;
}

// In NAT mode the hello sender uses the listening socket, so every change of socket is passed on
// to it.
void Listener::set_sock(int sock) {
    settings->sock = sock;
    if (settings->nat_mode) hello_set_socket(sock);
}

// A daemon ignores the time limit.
bool Listener::timed() const {
    return (settings->option_flags & OPT_TIME_SET) && !(settings->option_flags & OPT_DAEMON);
}

void Listener::Listen() {
    // NAT mode cannot work without the client's local port to reach, so the process ends with a
    // usage error.
    if (settings->nat_mode && settings->client_local_port == 0) {
        printf("Please provide -a (Client Local Port) when using -e or -E option");
        fflush(stdout);
        exit(kExitUsage);
    }
    SockAddrRequest req = SockAddr_request(settings);
    req.is_client = false;  // the listening socket takes the test port
    // A NAT server reaches its client from the listening socket: the socket
    // takes the family of the client's address (an IPv6 literal without -V,
    // an IPv4 literal with it).
    if (settings->nat_mode && settings->nat_client_ip)
        req.ipv6 = resolve(settings, settings->nat_client_ip, 0).ss_family == AF_INET6;
    // The chosen local address is stored back into the record, for the bind below and for reports.
    SockAddr_localAddr(req, SockAddr_setHostname);
    settings->local = req.local;
    settings->local_len = req.local_len;

    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    // The socket's family follows the local address just chosen.
    const int sock = socket(settings->local.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (sock < 0) {
        WARN_ERRNO("socket");
        exit(kExitNetwork);
    }
    SetSocketOptions(settings, sock);
    const int on = 1;
    const int off = 0;
    // A unicast UDP listener holds its port alone: bound without address
    // reuse, it refuses a port another server has and keeps later ones out.
    // Its own tests keep the sockets it handed them (hand_over_udp_socket),
    // so a listening socket made anew binds beside them with reuse for as
    // long as the bind takes.
    const bool claims = claims_udp_port();
    // A claiming UDP listener binds its first socket without SO_REUSEADDR, so a port already in
    // use fails. Once port_claimed is set, later sockets bind with reuse beside the sockets their
    // tests kept.
    if (!claims || port_claimed) setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (udp && settings->share_port) setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    const int bind_rc =
        bind(sock, reinterpret_cast<const sockaddr *>(&settings->local), settings->local_len);
    // The claim is kept by turning reuse off again on the bound socket.
    if (claims && bind_rc == 0) {
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off));
        port_claimed = true;
    }
    // A failed bind ends only this listener, recording a network failure in the exit status; the
    // process goes on.
    if (bind_rc < 0) {
        WARN_ERRNO("bind");
        close(sock);
        set_sock(-1);
        stopped = true;  // the listener thread ends: it has nothing to listen on
        exit_status_network_failure(FailureOf::kListener);
        return;
    }
    set_sock(sock);
    if (settings->port == 0) {
        // -p 0: the record takes the port the system chose, so the settings
        // line names it and a later bind takes it again.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &len) == 0) {
            settings->port = SockAddr_getPort(&bound);
            SockAddr_setPort(&settings->local, settings->port);
        }
    }
    // A NAT TCP listener never listens: it connects out from this socket in accept_nat_tcp. The
    // backlog is 5.
    if (!udp && !settings->nat_mode && listen(sock, 5) < 0) WARN_ERRNO("listen");
    // A multicast address is joined after the bind, on the bound socket.
    if (SockAddr_isMulticast(&settings->local)) McastJoin();
}

// Only unicast UDP without share_port claims its port alone.
bool Listener::claims_udp_port() const {
    return (settings->option_flags & OPT_UDP) && !settings->share_port &&
           !SockAddr_isMulticast(&settings->local);
}

// Called once a UDP test has been handed the listening socket, which accept_udp connected to its
// peer. That socket gets SO_REUSEADDR and a new listening socket is bound beside it.
void Listener::hand_over_udp_socket() {
    // The test's socket lets the next listening socket bind beside it.
    const int on = 1;
    if (settings->sock >= 0) setsockopt(settings->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    set_sock(-1);
    Listen();
}

// Joins the bound group address on the default interface (index 0 or INADDR_ANY); a failed join is
// only warned about.
void Listener::McastJoin() {
    int rc;
    if (settings->local.ss_family == AF_INET6) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = *SockAddr_get_in6_addr(&settings->local);
        request.ipv6mr_interface = 0;
        rc = setsockopt(settings->sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request));
    } else {
        ip_mreq request{};
        request.imr_multiaddr = *SockAddr_get_in_addr(&settings->local);
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        rc = setsockopt(settings->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
    }
    if (rc < 0) WARN_ERRNO("multicast join");
}

// Each test gets a fresh copy of the listener's settings; reports are cleared because the test
// makes its own.
void Listener::new_server_record() {
    Settings_Copy(settings, &server);
    server->thread_mode = kMode_Server;
    server->report = nullptr;
    server->sum_report = nullptr;
}

// Waits for data for the listener's time. Example: amount 1000 polls for 10000 ms; the cap
// INT32_MAX / 10 keeps the ms within int. False on timeout, error or no socket.
bool Listener::wait_readable(int sock) {
    if (sock < 0) return false;
    // The listener's time, in hundredths of a second. poll, not select: the
    // descriptor may lie beyond what an fd_set can name.
    const uint64_t hundredths = std::min<uint64_t>(settings->amount, INT32_MAX / 10);
    pollfd readable{sock, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(hundredths * 10)) > 0;
}

// Wakes every kReturnPoll_ms to check for an interrupt, a refusal and the grace time. Returns true
// once the socket is readable; EINTR simply polls again.
bool Listener::wait_return_test() {
    for (;;) {
        if (sInterupted.load() != 0 || return_side_was_refused()) return false;
        pollfd p{settings->sock, POLLIN, 0};
        const int ready = poll(&p, 1, kReturnPoll_ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        // Quiet time counts from started_ms at the earliest, so a listener started after the
        // streams ended still waits the full kReturnWait_s.
        if (client_streams_quiet_ms(started_ms) > kReturnWait_s * 1000) {
            fprintf(stderr, "WARNING: no return test came within %d seconds after the test.\n",
                    kReturnWait_s);
            return false;
        }
    }
}

// Acts only with OPT_SINGLE_CLIENT and an empty client list: the first client's host becomes the
// only host served. When accepts_left runs out, thread_release_nonterm(0) is called and one accept
// is kept. Callers hold clients_mutex.
bool Listener::single_client_check(const thread_Settings *record) {
    if (!(settings->option_flags & OPT_SINGLE_CLIENT) || clients) return false;
    peer_host = record->peer;
    host_restricted = true;
    if (--accepts_left <= 0) {
        thread_release_nonterm(0);
        accepts_left = 1;
    }
    return true;
}

bool Listener::host_rejected(thread_Settings *record) {
    // Hosts are compared, not ports, so further streams of the served host pass.
    return host_restricted && !SockAddr_Hostare_Equal(&record->peer, &peer_host);
}

// The record is kept in the entry only when asked, as in single UDP mode where no thread owns it.
// A host's first entry makes the group's sum report; later entries take a hold on it. Returns true
// for a new group. The caller holds clients_mutex.
bool Listener::add_client(thread_Settings *record, bool keep_record) {
    auto *entry =
        new Toril_ListEntry{record->peer, nullptr, keep_record ? record : nullptr, nullptr};
    Toril_ListEntry *same_host = Toril_hostpresent(&record->peer, clients);
    const bool new_group = same_host == nullptr;
    if (same_host) {
        entry->group = same_host->group;
        HoldMulti(entry->group);
        record->sum_report = same_host->group;
    } else {
        record->threads = 0;
        record->sum_report = group_create(record);
        entry->group = record->sum_report;
    }
    Toril_pushback(entry, &clients);
    return new_group;
}

// Reads until kTestHeaderBytes have come or header_timeout_ms runs out, and stops early on EOF, an
// error or a signal's flag. Each poll lasts at most kListenerWake_ms so the flag is seen. Returns
// the bytes received, possibly short.
int Listener::read_tcp_header(int sock) {
    int got = 0;
    const int64_t deadline_ms = clock_mono_ms() + settings->limits.header_timeout_ms;
    while (got < kTestHeaderBytes) {
        const int64_t left_ms = deadline_ms - clock_mono_ms();
        if (left_ms <= 0) break;
        pollfd p{sock, POLLIN, 0};
        const int ready =
            poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, kListenerWake_ms)));
        if (ready < 0 && errno == EINTR) {
            if (sInterupted.load() != 0) break;
            continue;
        }
        if (ready < 0) break;
        if (ready == 0) {
            if (sInterupted.load() != 0) break;
            continue;
        }
        const ssize_t n = recv(sock, buf + got, static_cast<size_t>(kTestHeaderBytes - got), 0);
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    if (got > 0 && got < kTestHeaderBytes)
        fprintf(stderr, "WARNING: test header cut short after %d bytes.\n", got);
    return got;
}

bool Listener::limited() const {
    // A client's own listener takes only the return test it asked for.
    return !settings->connect_back;
}

void Listener::start_reverse(thread_Settings *record, const uint8_t *header, int header_len,
                             bool single_udp) {
    // Compat and multicast listeners read no headers and start no reverse tests.
    if (settings->option_flags & (OPT_COMPAT | OPT_MULTICAST)) return;
    thread_Settings *reverse = nullptr;
    Settings_GenerateClientSettings(record, &reverse, header, header_len);
    if (!reverse) return;
    // In this mode a tradeoff test would need someone to start it after the server, and nothing
    // does that.
    if (single_udp && reverse->test_mode == kTest_TradeOff) {
        // Nothing in this mode would ever start it; it would only be kept.
        Settings_Destroy(reverse);
        return;
    }
    // A client's own listener skips every limit; others check the limits first, then peer
    // admission.
    if (limited()) {
        const bool udp = (settings->option_flags & OPT_UDP) != 0;
        // UDP: the request came in a datagram of its own header and the test header.
        const size_t answered_len = static_cast<size_t>(header_len) + kUdpHeaderBytes;
        std::vector<Notice> notices;
        // A refusal from either check is added to the notices, which are told before the decision
        // takes effect.
        bool admitted = Settings_LimitReturnTest(reverse, settings->limits, &notices);
        if (admitted) {
            Notice why{};
            admitted = peers_admit_return(record->peer, reverse->threads, settings->limits, &why);
            if (!admitted) notices.push_back(why);
        }
        tell(record, notices, answered_len);
        if (!admitted) {
            Settings_Destroy(reverse);
            return;
        }
        // TCP: the connection the request came on is the control connection
        // (none with --unverified-peers: the return test runs whether the
        // requester stays or not, as older servers ran it).
        const bool control = !udp && !settings->limits.unverified_peers;
        // The control socket is handed over so the return test runs only while the requester's
        // connection stays open.
        ReturnTest *test = return_test_create(record->peer, reverse->threads,
                                              control ? record->sock : -1, settings->limits);
        if (!test) {
            // Without a return test, the admission taken by peers_admit_return is given back.
            peers_end_return(record->peer, reverse->threads);
            Settings_Destroy(reverse);
            return;
        }
        reverse->return_test = test;
        record->return_test = test;
    }
    // client_init builds the group's sum report and chains every stream of the reverse client.
    client_init(reverse);
    // A group of return streams goes with its return test.
    if (reverse->return_test) reverse->return_test->group = reverse->sum_report;
    // In single UDP mode the reverse client starts now. A dual test runs beside the server as its
    // run_next; a tradeoff test runs as run_after, once the server has ended.
    if (single_udp) {
        thread_start(reverse);
    } else if (reverse->test_mode == kTest_DualTest) {
        record->run_next = reverse;
    } else {
        record->run_after = reverse;
    }
}

// The 28-byte minimum matches Settings_GenerateClientSettings, so a request it would refuse draws
// no challenge.
bool Listener::wants_return(const uint8_t *header, int header_len) const {
    if (settings->option_flags & (OPT_COMPAT | OPT_MULTICAST)) return false;
    // A header cut before its rate word asks for nothing it could get.
    return header_len >= 28 && (get_be32(header) & HDR_RUN_NOW_FLAG) != 0;
}

bool Listener::challenge_first(const thread_Settings *record, int len) {
    const int32_t number = static_cast<int32_t>(get_be32(buf));
    const int header_len = len - kUdpHeaderBytes;
    uint64_t cookie = 0;
    // A first datagram carrying the answer magic and a cookie valid now for this peer passes at
    // once.
    if (static_cast<uint32_t>(number) == kAnswerMagic &&
        answer_decode(buf, static_cast<size_t>(len), &cookie) == ChallengeDecode::kOk &&
        challenge_verify(record->peer, cookie, clock_mono_ms())) {
        return false;  // it has shown that it receives
    }
    // Only a limited listener that would start a return test challenges; every other datagram
    // passes.
    if (!limited() || settings->limits.unverified_peers) return false;
    if (!wants_return(buf + kUdpHeaderBytes, header_len)) return false;
    // Nothing is kept: the answer brings the request back with the cookie.
    uint8_t challenge[kChallengeBytes];
    // The challenge goes back to the sender's address and the datagram is dropped; returns true
    // for a dropped datagram.
    challenge_encode(challenge_cookie(record->peer, clock_mono_ms()), challenge);
    (void)!sendto(settings->sock, challenge, sizeof(challenge), 0,
                  reinterpret_cast<const sockaddr *>(&record->peer),
                  SockAddr_get_sizeof_sockaddr(&record->peer));
    return true;
}

// The connection is admitted first, then a test slot. If the slot fails, the connection is
// released again. An own listener admits everything with slot 0.
bool Listener::admit(thread_Settings *record, int len) {
    record->peer_slot = 0;
    if (!limited()) return true;
    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    Notice why{};
    bool admitted = peers_admit_connection(record->peer, settings->limits, &why);
    if (admitted) {
        record->peer_slot = peers_admit_test(record->peer, settings->limits, udp, &why);
        if (!record->peer_slot) {
            peers_release_connection(record->peer);
            admitted = false;
        }
    }
    // Each refused datagram of the test is answered alike, no larger than it.
    if (!admitted && udp && len > kUdpHeaderBytes &&
        reads_notices(buf + kUdpHeaderBytes, len - kUdpHeaderBytes))
        notice_send_udp(settings->sock, record->peer, static_cast<size_t>(len), why);
    // True only when both the connection and a test slot were admitted.
    return admitted;
}

bool Listener::reads_notices(const uint8_t *header, int header_len) const {
    if (settings->option_flags & (OPT_COMPAT | OPT_MULTICAST)) return false;
    // HDR_NOTICES in the flags word marks a client that reads notices.
    return header && header_len >= 4 && (get_be32(header) & HDR_NOTICES) != 0;
}

void Listener::tell(const thread_Settings *record, const std::vector<Notice> &notices,
                    size_t answered_len) const {
    // Only clients that read notices are told anything; each UDP notice is limited to answered_len
    // bytes.
    if (!record->reads_notices) return;
    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    for (const Notice &notice : notices) {
        if (udp) {
            notice_send_udp(record->sock, record->peer, answered_len, notice);
        } else {
            notice_send_tcp(record->sock, notice);
        }
    }
}

void Listener::unadmit(thread_Settings *record) {
    // Slot 0 means nothing was admitted, so there is nothing to release.
    if (!record->peer_slot) return;
    peers_end_test(record->peer, record->peer_slot);
    peers_release_connection(record->peer);
    record->peer_slot = 0;
}

// Reads a first datagram. True when a new test took the listening socket; false when the datagram
// started nothing, in which case the caller keeps looping. A hard receive error sets stopped.
bool Listener::accept_udp(thread_Settings *record) {
    socklen_t peer_len = sizeof(sockaddr_storage);
    const ssize_t n = recvfrom(settings->sock, buf, static_cast<size_t>(settings->buf_len), 0,
                               reinterpret_cast<sockaddr *>(&record->peer), &peer_len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        WARN_ERRNO("recvfrom");
        stopped = true;
        return false;
    }
    first_len = static_cast<int>(n);
    record->peer_len = sizeof(sockaddr_storage);
    // A datagram without its number starts nothing.
    if (n < kUdpHeaderBytes) return false;
    // Another host while only one is served: dropped, the socket stays.
    if (host_rejected(record)) return false;
    pthread_mutex_lock(&clients_mutex);
    // A datagram from a peer already in the list belongs to that running test.
    const bool running = Toril_present(&record->peer, clients) != nullptr;
    pthread_mutex_unlock(&clients_mutex);
    // A negative number marks a test's final datagram and starts nothing.
    if (running || static_cast<int32_t>(get_be32(buf)) < 0) return false;
    if (challenge_first(record, first_len)) return false;
    if (!admit(record, first_len)) return false;
    pthread_mutex_lock(&clients_mutex);
    // The listening socket itself is connected to the peer and becomes the test's socket;
    // take_test then binds a new listening socket.
    record->sock = settings->sock;
    bool taken = true;
    if (connect(record->sock, reinterpret_cast<const sockaddr *>(&record->peer),
                SockAddr_get_sizeof_sockaddr(&record->peer)) < 0) {
        // A sender the server has no route back to (a forged address, for
        // one) costs only its datagram: the listener goes on.
        peers_line("connect UDP failed: %s", strerror(errno));
        record->sock = -1;
        taken = false;
    }
    pthread_mutex_unlock(&clients_mutex);
    // A test not taken gives back the admission it had.
    if (!taken) unadmit(record);
    return taken;
}

// The server connects from its listening socket to the client's NAT endpoint, retrying each second
// until the connect succeeds or a signal's flag is set.
bool Listener::accept_nat_tcp(thread_Settings *record) {
    record->sock = settings->sock;
    record->peer = peer_host;
    record->peer_len = SockAddr_get_sizeof_sockaddr(&peer_host);
    record->local = settings->local;
    record->local_len = settings->local_len;
    for (;;) {
        sleep(1);
        if (sInterupted.load() != 0) {
            record->sock = -1;
            return false;
        }
        if (connect(record->sock, reinterpret_cast<const sockaddr *>(&record->peer),
                    record->peer_len) == 0)
            break;
        WARN_ERRNO("connect");
    }
    // The listening socket is the test connection now; the server closes it.
    set_sock(-1);
    SendTCP.store(1);
    return true;
}

// Fills record with the next test's socket, peer and local address. It returns with record->sock
// at -1 when the time ran out, the listener stopped or a signal came.
void Listener::Accept(thread_Settings *record) {
    record->sock = -1;
    record->peer_len = sizeof(sockaddr_storage);
    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    int64_t deadline_ms = 0;
    // The deadline is amount hundredths times 10 in ms. The socket is made non-blocking so accept
    // and recvfrom cannot hang past it.
    if (timed()) {
        deadline_ms = clock_mono_ms() + static_cast<int64_t>(settings->amount) * 10;
        if (!setsock_blocking(settings->sock, false))
            fprintf(stderr, "%s failed\n", "Failed setting socket to non-blocking mode");
    }
    for (;;) {
        if (stopped) return;
        // A NAT TCP listener has handed its socket to the test and only waits.
        if (settings->sock < 0 && (udp || !settings->nat_mode)) return;
        // An own listener waits here until its return test arrives, and gives up on refusal or
        // silence.
        if (settings->connect_back && !wait_return_test()) return;
        if (timed()) {
            if (clock_mono_ms() > deadline_ms) return;
            if (!wait_readable(settings->sock)) return;
        }
        if (udp) {
            if (accept_udp(record)) break;
            if (stopped || sInterupted.load() != 0) return;
            continue;
        }
        if (SendTCP.load() == 2) return;
        if (settings->nat_mode) {
            if (SendTCP.load() == 0) {
                if (!accept_nat_tcp(record)) return;
                break;
            }
            while (SendTCP.load() != 2) sleep(1);
            // Here the socket already carries the NAT test; the listener only waits for that test
            // to end.
            return;
        }
        socklen_t len = sizeof(sockaddr_storage);
        const int sock = accept(settings->sock, reinterpret_cast<sockaddr *>(&record->peer), &len);
        if (sock >= 0) {
            record->sock = sock;
            record->peer_len = len;
            break;
        }
        if (errno == EINTR) return;
        // Out of descriptors and the like: do not spin on the failing accept.
        if (errno != EAGAIN && errno != EWOULDBLOCK) usleep(10000);
    }
    // The test's socket is blocking for the server thread.
    if (!setsock_blocking(record->sock, true))
        fprintf(stderr, "%s failed\n", "Failed setting socket to blocking mode");
    socklen_t local_len = sizeof(sockaddr_storage);
    getsockname(record->sock, reinterpret_cast<sockaddr *>(&record->local), &local_len);
    record->local_len = local_len;
}

bool Listener::take_test(const uint8_t *header, int header_len, bool udp) {
    pthread_mutex_lock(&clients_mutex);
    single_client_check(server);
    // A rejected host's socket is closed; for UDP a new listening socket is bound, since the old
    // one was connected to that peer.
    if (host_rejected(server)) {
        pthread_mutex_unlock(&clients_mutex);
        unadmit(server);
        close(server->sock);
        server->sock = -1;
        if (udp) {
            set_sock(-1);
            Listen();
        }
        return false;
    }
    // The header's HDR_NOTICES flag is recorded on the server record.
    server->reads_notices = reads_notices(header, header_len);
    // The header's thread count covers every stream of the client, so
    // only the stream that opens the host's group starts the return test.
    const bool first_of_group = add_client(server, false);
    pthread_mutex_unlock(&clients_mutex);
    if (first_of_group && header) start_reverse(server, header, header_len, false);
    // The return side is entered before thread_start, so it counts as busy from the moment the
    // thread exists.
    if (server->connect_back) return_side_enter();
    thread_start(server);
    // The record now belongs to its thread.
    server = nullptr;
    if (udp) hand_over_udp_socket();
    // Under OPT_SINGLE_CLIENT the count is kept by single_client_check instead.
    if (!(settings->option_flags & OPT_SINGLE_CLIENT)) accepts_left--;
    new_server_record();
    return true;
}

// With a null why the connection is closed silently. Its admitted connection is released where the
// listener is limited.
void Listener::drop_waiting(size_t index, const char *why) {
    WaitingHeader &w = waiting[index];
    if (why) {
        char host[64];
        peers_host_text(w.peer, host, sizeof(host));
        peers_line("closed connection from %s: %s", host, why);
    }
    close(w.fd);
    if (limited()) peers_release_connection(w.peer);
    // Erasing shifts the later entries down, so callers walk the list from the back.
    waiting.erase(waiting.begin() + static_cast<long>(index));
}

// Takes the connection into the server record. The connection was admitted in accept_tcp_burst;
// its test slot is admitted here.
void Listener::begin_tcp_test(int fd, const sockaddr_storage &peer, socklen_t peer_len,
                              const uint8_t *header, int header_len) {
    server->sock = fd;
    server->peer = peer;
    server->peer_len = peer_len;
    if (!setsock_blocking(fd, true))
        fprintf(stderr, "%s failed\n", "Failed setting socket to blocking mode");
    socklen_t local_len = sizeof(sockaddr_storage);
    getsockname(fd, reinterpret_cast<sockaddr *>(&server->local), &local_len);
    server->local_len = local_len;
    server->peer_slot = 0;
    if (limited()) {
        Notice why{};
        server->peer_slot = peers_admit_test(peer, settings->limits, false, &why);
        if (!server->peer_slot) {
            peers_release_connection(peer);
            // A connection closed at once: its notice costs nobody anything.
            notice_send_tcp(fd, why);
            close(fd);
            server->sock = -1;
            return;
        }
    }
    // A short header still starts a test, with a warning.
    if (header_len > 0 && header_len < kTestHeaderBytes)
        fprintf(stderr, "WARNING: test header cut short after %d bytes.\n", header_len);
    take_test(header, header_len, false);
}

// Accepts up to kAcceptBurst pending connections per pass, as non-blocking sockets. Each is
// admitted, then either parked in waiting for its header or begun at once.
void Listener::accept_tcp_burst() {
    const bool reads_header = !(settings->option_flags & (OPT_COMPAT | OPT_MULTICAST));
    // Example: max_tests 8 allows 32 waiting connections; a max_tests of 0 still allows 4.
    const size_t waiting_max =
        kWaitingPerTest * static_cast<size_t>(std::max(settings->limits.max_tests, 1));
    for (int i = 0; i < kAcceptBurst; ++i) {
        if (settings->threads != 0 && accepts_left <= 0) return;
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof(peer);
        const int fd = accept4(settings->sock, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors and the like: the backlog waits a moment
            // rather than the loop spinning on it.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                usleep(10000);
            return;
        }
        // The probe record exists only to carry the peer into host_rejected.
        thread_Settings probe{};
        probe.peer = peer;
        if (host_rejected(&probe)) {
            close(fd);
            continue;
        }
        Notice why{};
        if (limited() && !peers_admit_connection(peer, settings->limits, &why)) {
            notice_send_tcp(fd, why);
            close(fd);
            continue;
        }
        // Without a header to wait for, the test begins now.
        if (!reads_header) {
            begin_tcp_test(fd, peer, peer_len, nullptr, 0);
            continue;
        }
        // waiting is appended in order of arrival, so index 0 is the connection that has waited
        // longest.
        if (waiting.size() >= waiting_max)
            drop_waiting(0, "too many connections wait for a header");
        WaitingHeader w{};
        w.fd = fd;
        w.peer = peer;
        w.peer_len = peer_len;
        // Each connection gets its own header deadline, counted from its accept.
        w.deadline_ms = clock_mono_ms() + settings->limits.header_timeout_ms;
        waiting.push_back(w);
    }
}

// Reads whatever is available. A part of a header waits for more; a complete header, or EOF before
// one, begins the test with what came.
void Listener::read_waiting(size_t index) {
    WaitingHeader &w = waiting[index];
    const ssize_t n =
        recv(w.fd, w.header + w.got, static_cast<size_t>(kTestHeaderBytes - w.got), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        drop_waiting(index, nullptr);  // reset before its header: nothing to test
        return;
    }
    w.got += static_cast<int>(n);
    if (n > 0 && w.got < kTestHeaderBytes) return;
    // The whole header, or the end of a test shorter than one.
    const WaitingHeader taken = w;
    // taken is a copy made before the erase, since w refers into the vector that the erase shifts.
    waiting.erase(waiting.begin() + static_cast<long>(index));
    begin_tcp_test(taken.fd, taken.peer, taken.peer_len, taken.header, taken.got);
}

// The TCP poll loop. It ends on a signal, on stop, when the socket is gone, when accepts_left runs
// out, at the idle time limit, or, for an own listener, on refusal or silence.
void Listener::run_tcp() {
    setsock_blocking(settings->sock, false);
    int64_t wait_from_ms = clock_mono_ms();
    std::vector<pollfd> fds;
    while (sInterupted.load() == 0 && !stopped && settings->sock >= 0 &&
           (settings->threads == 0 || accepts_left > 0)) {
        const int64_t now_ms = clock_mono_ms();
        // Example: amount 1000 allows 10000 ms since wait_from_ms. That mark is reset each time a
        // test is taken, so the limit measures idle time.
        const int64_t timed_left_ms =
            static_cast<int64_t>(settings->amount) * 10 - (now_ms - wait_from_ms);
        if (timed() && timed_left_ms < 0) break;
        // An own listener ends early only when no header is still on its way.
        if (settings->connect_back && waiting.empty() && return_side_was_refused()) break;
        if (settings->connect_back && waiting.empty() &&
            client_streams_quiet_ms(started_ms) > kReturnWait_s * 1000) {
            fprintf(stderr, "WARNING: no return test came within %d seconds after the test.\n",
                    kReturnWait_s);
            break;
        }
        // Headers that did not come in time: their connections go.
        for (size_t i = waiting.size(); i-- > 0;) {
            // Overdue headers are dropped from the back, so the indices still to visit stay valid.
            if (waiting[i].deadline_ms <= now_ms) {
                char why[96];
                snprintf(why, sizeof(why), "no test header within %.1f seconds",
                         static_cast<double>(settings->limits.header_timeout_ms) / 1000);
                drop_waiting(i, why);
            }
        }
        // The poll wakes in time for the nearest header deadline and for the time limit, and never
        // waits less than 1 ms.
        int64_t wait_ms = settings->connect_back ? kReturnPoll_ms : kListenerWake_ms;
        if (timed()) wait_ms = std::min<int64_t>(wait_ms, std::max<int64_t>(timed_left_ms, 1));
        fds.clear();
        fds.push_back(pollfd{settings->sock, POLLIN, 0});
        for (const WaitingHeader &w : waiting) {
            fds.push_back(pollfd{w.fd, POLLIN, 0});
            wait_ms = std::min<int64_t>(wait_ms, std::max<int64_t>(w.deadline_ms - now_ms, 1));
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            WARN_ERRNO("poll");
            break;
        }
        if (ready == 0) continue;
        // accepts_left is recorded so a taken test can be noticed after this pass.
        const size_t tests_before = static_cast<size_t>(accepts_left);
        // From the back, so that a connection that leaves the list does not
        // move one still to be read.
        for (size_t i = waiting.size(); i-- > 0;) {
            // fds[i + 1] belongs to waiting[i], because fds was built in the same order and
            // read_waiting removes entries only at i or below.
            if (fds[i + 1].revents) read_waiting(i);
            if (settings->threads != 0 && accepts_left <= 0) break;
        }
        // New connections are accepted only after the reads, because accept_tcp_burst may drop
        // index 0 and append entries, which would misalign fds.
        if (fds[0].revents & POLLIN) accept_tcp_burst();
        // Taking a test restarts the idle clock.
        if (static_cast<size_t>(accepts_left) != tests_before) wait_from_ms = clock_mono_ms();
    }
    while (!waiting.empty()) drop_waiting(waiting.size() - 1, nullptr);
}

// Returns at once without a buffer or a bound socket. Otherwise it chooses the single UDP loop,
// the TCP poll loop, or Accept for UDP and NAT.
void Listener::Run() {
    if (!buf || stopped) return;
    if (settings->option_flags & OPT_SINGLE_UDP) {
        UDPSingleServer();
        return;
    }
    const bool udp = (settings->option_flags & OPT_UDP) != 0;
    if (settings->host) {
        // A host given to the server restricts tests to that host.
        peer_host = resolve(settings, settings->host, settings->port);
        host_restricted = true;
    }
    new_server_record();
    // In NAT mode the only peer is the client's advertised address and local port; a UDP NAT
    // listener also starts sending hellos there.
    if (settings->nat_mode) {
        free(settings->host);
        settings->host = settings->nat_client_ip ? strdup(settings->nat_client_ip) : nullptr;
        peer_host = resolve(settings, settings->host, settings->client_local_port);
        host_restricted = true;
        if (udp) {
            printf("\nCreating new thread to send packet.....\n");
            fflush(stdout);
            PrintHello1();
        }
    }
    if (!udp && !settings->nat_mode) {
        // Headers are read beside the accepting, so a connection that sends
        // nothing holds only itself.
        run_tcp();
        // The spare server record made above was never handed out, so it is destroyed here.
        Settings_Destroy(server);
        server = nullptr;
        return;
    }
    do {
        Accept(server);
        if (SendTCP.load() == 2) {
            // A NAT server runs one test; the process ends with a signal.
            for (;;) pause();
        }
        if (server->sock < 0) break;
        const int interrupt = sInterupted.load();
        // SIGALRM only wakes the listener and is cleared; any other signal ends the loop and
        // releases this test's admission.
        if (interrupt == SIGALRM) {
            sInterupted.store(0);
        } else if (interrupt != 0) {
            unadmit(server);
            close(server->sock);
            if (udp) set_sock(-1);
            break;
        }
        if (udp) {
            // The first datagram is still in buf; its test header follows the datagram number
            // header.
            take_test(buf + kUdpHeaderBytes, first_len - kUdpHeaderBytes, true);
            continue;
        }
        // NAT TCP: the one connection the server made itself.
        int got = 0;
        // The one NAT TCP connection is admitted only after its header has been read.
        if (!(settings->option_flags & (OPT_COMPAT | OPT_MULTICAST)))
            got = read_tcp_header(server->sock);
        if (!admit(server)) {
            close(server->sock);
            server->sock = -1;
            continue;
        }
        take_test(buf, got, false);
    } while (sInterupted.load() == 0 && (settings->threads == 0 || accepts_left > 0));
    Settings_Destroy(server);
    server = nullptr;
}

// The hello target is the client's NAT address and local port; hello_start begins sending to it.
void Listener::PrintHello1() {
    SockAddr_zeroAddress(&settings->hello_peer);
    SockAddr_setHostname(settings->nat_client_ip, &settings->hello_peer,
                         (settings->option_flags & OPT_IPV6) != 0);
    SockAddr_setPort(&settings->hello_peer, settings->client_local_port);
    settings->hello_peer_len = sizeof(sockaddr_storage);
    hello_start(settings->hello_peer, SockAddr_get_sizeof_sockaddr(&settings->hello_peer));
}

// Reports need a real local address. A wildcard bind would show none, so a connected UDP probe
// finds the source address the system would use towards this peer, and the listener's port is put
// on it.
void Listener::local_address_towards(thread_Settings *record) const {
    record->local = settings->local;
    record->local_len = settings->local_len;
    if (!SockAddr_isZeroAddress(&settings->local)) return;
    // Bound to the wildcard address: the address the system sends to this
    // peer from, as a connected socket would have it.
    const int probe = socket(record->peer.ss_family, SOCK_DGRAM, 0);
    if (probe < 0) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    if (connect(probe, reinterpret_cast<const sockaddr *>(&record->peer),
                SockAddr_get_sizeof_sockaddr(&record->peer)) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr *>(&from), &from_len) == 0) {
        SockAddr_setPort(&from, SockAddr_getPort(&settings->local));
        record->local = from;
        record->local_len = from_len;
    }
    close(probe);
}

// Ends the process: it sets the interrupt flag, closes the socket, stops the hellos, and unlocks
// clients_mutex, which the UDPSingleServer loop holds.
void Listener::single_udp_exit() {
    sInterupted.store(1);
    if (settings->sock >= 0) close(settings->sock);
    set_sock(-1);
    SendUDP.store(1);
    pthread_mutex_unlock(&clients_mutex);
    fflush(nullptr);
    exit(0);
}

// Serves every UDP client in this thread. Packets from known peers are counted into their reports,
// final datagrams close a test and are echoed back, and a new peer's first datagram creates a kept
// record and its report.
void Listener::UDPSingleServer() {
    if (settings->nat_mode) PrintHello1();
    const bool is_timed = timed();
    const int64_t deadline_ms = clock_mono_ms() + static_cast<int64_t>(settings->amount) * 10;
    if (settings->host) {
        peer_host = resolve(settings, settings->host, settings->port);
        host_restricted = true;
    }
    new_server_record();
    // Held for the whole loop; every way out unlocks it or exits the process.
    pthread_mutex_lock(&clients_mutex);
    while (sInterupted.load() == 0) {
        if (settings->sock < 0) break;
        if (is_timed && (clock_mono_ms() > deadline_ms || !wait_readable(settings->sock)))
            single_udp_exit();
        server->peer_len = sizeof(sockaddr_storage);
        socklen_t peer_len = sizeof(sockaddr_storage);
        const ssize_t n = recvfrom(settings->sock, buf, static_cast<size_t>(settings->buf_len), 0,
                                   reinterpret_cast<sockaddr *>(&server->peer), &peer_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            WARN_ERRNO("recvfrom");
            if (settings->nat_mode) continue;
            break;
        }
        server->peer_len = peer_len;
        // Shorter than the number header: not a test's datagram.
        if (n < kUdpHeaderBytes) continue;  // no datagram number: not a test's datagram
        Toril_ListEntry *known = Toril_present(&server->peer, clients);
        PacketReport record{};
        record.number = static_cast<int32_t>(get_be32(buf));
        record.length = n;
        // The sent time comes from words 4 and 8, read as signed seconds and microseconds.
        record.sent_time.tv_sec = static_cast<time_t>(static_cast<int32_t>(get_be32(buf + 4)));
        record.sent_time.tv_usec =
            static_cast<suseconds_t>(static_cast<int32_t>(get_be32(buf + 8)));
        record.packet_time = clock_wall_now();

        if (record.number < 0) {
            if (known && known->record) {
                thread_Settings *test = known->record;
                // The final number is made positive again, e.g. -5 becomes 5; INT32_MIN has no
                // positive value and becomes INT32_MAX.
                record.number = record.number == INT32_MIN ? INT32_MAX : -record.number;
                ReportPacket(test->report, &record);
                CloseReport(test->report, &record);
                // A final datagram long enough to carry a server report has the short report
                // filled in from the transfer info.
                if (n >= kServerReportFullBytes + 1) {
                    if (const TransferInfo *info = GetReport(test->report))
                        server_report_fill_short(buf, *info);
                }
                EndReport(test->report);
                test->report = nullptr;
                // The entry, its admission, its return test and its kept record all go together.
                Toril_delete(&server->peer, &clients);
                unadmit(test);
                return_test_release(test->return_test);
                test->return_test = nullptr;
                Settings_Destroy(test);
            } else if (n >= kServerReportFullBytes + 1) {
                // A long final datagram from an unknown sender is echoed back with its flags word
                // zeroed.
                memset(buf + kServerReportFlagsOffset, 0, 4);
            }
            // In NAT mode the hellos stop with the first final datagram, and the process then
            // waits for a signal.
            if (settings->nat_mode) SendUDP.store(1);
            // No longer than the datagram it answers.
            sendto(settings->sock, buf, static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr *>(&server->peer), server->peer_len);
            if (settings->nat_mode) {
                pthread_mutex_unlock(&clients_mutex);
                for (;;) pause();
            }
            continue;
        }
        // A known peer's datagram is only counted; the first one also marks the test as started
        // with peers.
        if (known) {
            if (known->record) {
                // Its sender goes on: no newer test pushes it out now.
                if (!known->started && known->record->peer_slot)
                    peers_test_started(known->record->peer_slot);
                known->started = true;
                ReportPacket(known->record->report, &record);
            }
            continue;
        }

        // A new client; its first datagram carries the header and is not counted.
        if (host_rejected(server) || challenge_first(server, static_cast<int>(n))) continue;
        // Only an admitted new peer goes on; a refused one was already answered by admit.
        if (!admit(server, static_cast<int>(n))) continue;
        // groupID is lowered under groupCond, the lock group_create also takes.
        pthread_mutex_lock(&groupCond);
        --groupID;
        pthread_mutex_unlock(&groupCond);
        // The one socket stays unconnected: it receives every client's
        // datagrams, and answers go out with sendto.
        server->sock = settings->sock;
        // The socket stays unconnected, so the record's local address is found by a probe rather
        // than by getsockname.
        local_address_towards(server);
        if (sInterupted.load() != 0) single_udp_exit();
        single_client_check(server);
        server->reads_notices =
            reads_notices(buf + kUdpHeaderBytes, static_cast<int>(n) - kUdpHeaderBytes);
        if (add_client(server, true)) {
            start_reverse(server, buf + kUdpHeaderBytes, static_cast<int>(n) - kUdpHeaderBytes,
                          true);
        }
        // No thread owns this test, so its report is made here; the record lives in its clients
        // entry until its final datagram.
        server->report = InitReport(server);
        if (!(settings->option_flags & OPT_SINGLE_CLIENT)) accepts_left--;
        // The record now belongs to its clients entry.
        server = nullptr;
        new_server_record();
        // A set thread count ends the loop once every accept is used.
        if (settings->threads != 0 && accepts_left <= 0) break;
    }
    if (sInterupted.load() != 0) single_udp_exit();
    pthread_mutex_unlock(&clients_mutex);
    Settings_Destroy(server);
    server = nullptr;
}

// The Listener is scoped so that its destructor closes the listening socket before the return side
// is left.
void listener_spawn(thread_Settings *settings) {
    const bool return_side = settings->connect_back != 0;
    {
        Listener listener(settings);
        listener.Run();
    }
    if (return_side) return_side_leave();
}
