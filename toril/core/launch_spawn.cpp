// The thread bodies of the client, server and listener roles.
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/delay.h"
#include "common/exit_status.h"
#include "common/signals.h"
#include "common/thread.h"
#include "common/warn.h"
#include "toril/core/active_hosts.h"
#include "toril/core/deadline.h"
#include "toril/core/server_limits.h"
#include "toril/core/launch.h"
#include "toril/core/sockaddr_settings.h"
#include "toril/endpoints/client.h"
#include "toril/endpoints/listener.h"
#include "toril/endpoints/server.h"
#include "toril/reporting/report.h"

namespace {

bool parallel(const thread_Settings *record) {
    return record->threads > 1;
}

bool sum_only(const thread_Settings *record) {
    return (record->test_flags & TEST_SUM_ONLY) != 0;
}

// Parallel streams start together unless told not to wait after connecting.
void start_barrier(const thread_Settings *record) {
    if (parallel(record) && !(record->test_flags & TEST_NO_CONNECT_SYNC) &&
        !(record->option_flags & OPT_COMPAT)) {
        Client::BarrierClient(record->transmit_barrier);
    }
}

// The receiving half of a reverse or full-duplex stream needs the connected
// socket. Without one the stream ends here with the warning (by returning,
// so the Client still owns a valid record while it goes).
bool receiving_possible(int sock) {
    if (sock > 0) return true;
    WARN("Reverse test failed to start per thread settings or socket problem");
    return false;
}

// A direction of a full-duplex test whose stream never ended a report with
// the sum (refused, failed before its traffic, or a connect-back test that
// is not full duplex itself) still holds its share of the sum.
void leave_fullduplex_unended(thread_Settings *record) {
    SumReport *fd = record->fullduplex_report;
    if (!fd || !fd->info.common || !(fd->info.common->test_flags & TEST_FULL_DUPLEX)) return;
    record->fullduplex_report = nullptr;
    FullDuplexLeave(fd);
}

// A stream that never connected is a failed start: the process ends non-zero
// (in a client process; a server's connection back to a peer is that peer's).
bool connected_or_noted(bool connected) {
    if (!connected) exit_status_network_failure(FailureOf::kClient);
    return connected;
}

void run_if_synched(Client &client) {
    if (client.StartSynch() == 0) client.Run();
}

// How long a refused connection takes to show on the control connection: a
// few round trips of it, at least a tenth of a second.
int control_probe_ms(int control_sock) {
    TcpStats stats{};
    gettcpinfo(control_sock, &stats);
    const int64_t rtt_ms = stats.rtt_us / 1000;
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(3 * rtt_ms, 100), 2000));
}

// Runs the sending side of a peer's test under its own deadline (and, for a
// connection back, while the peer's control connection stays open).
void run_watched(Client &client, thread_Settings *record) {
    if (!record->admission) {
        run_if_synched(client);
        return;
    }
    const int64_t deadline_us = Limits_Deadline_us(record, clock_mono_us());
    // A test whose peer stopped reading ends after the idle time.
    const auto idle_us = static_cast<int64_t>(server_limits().idle_timeout_s * 1e6);
    const int watch =
        deadline_watch(client.socket(), deadline_us, record->control_sock, SHUT_RDWR, idle_us);
    run_if_synched(client);
    deadline_unwatch(watch);
}

// A client started inside a server for the return direction.
void server_reverse_client(Client &client, thread_Settings *record) {
    if (record->test_mode != kTest_Normal) {
        // The old dual and tradeoff tests connect back to the client: only
        // while its control connection is open (UDP: it answered the
        // challenge), unless the operator allowed unverified peers.
        if (record->control_sock >= 0 &&
            !deadline_control_alive(record->control_sock, control_probe_ms(record->control_sock))) {
            Limits_Refused(record->peer, "connection back asked, control connection closed");
            return;
        }
        record->option_flags |= OPT_COMPAT;
        setTransferID(record, true);
        memset(&record->peer, 0, sizeof record->peer);
        SockAddr_remoteAddr(record);
        record->option_flags |= OPT_REPORT_SETTINGS;
        record->option_flags &= ~OPT_NO_SETTINGS_REPORT;
        if (!connected_or_noted(client.my_connect(true))) return;
        Toril_push_host(record);
        run_watched(client, record);
        return;
    }
    setTransferID(record, true);
    run_watched(client, record);
}

// Sleeps until a test's start time in short steps, so that a stop ends the
// wait (the start lies at most --max-start-delay ahead on a server).
void sleep_until_start(const thread_Settings *record) {
    for (;;) {
        if (sInterupted.load() == SIGINT || sInterupted.load() == SIGTERM) return;
        const int64_t left_us =
            clock_diff_us({record->txstart_sec, record->txstart_usec}, clock_wall_now());
        if (left_us <= 0) return;
        const int64_t step_us = std::min<int64_t>(left_us, 100000);
        timespec step{static_cast<time_t>(step_us / 1000000),
                      static_cast<long>((step_us % 1000000) * 1000)};
        nanosleep(&step, nullptr);
    }
}

// The client sends only the test header; a copy on this socket receives.
void reverse_client(Client &client, thread_Settings *record) {
    SockAddr_remoteAddr(record);
    const bool connected = connected_or_noted(client.my_connect(true));
    start_barrier(record);
    if (!connected || !receiving_possible(client.socket())) return;
    // No receiving half for a test that no server answered.
    if (client.StartHeader() < 0) return;
    thread_Settings *copy = nullptr;
    Settings_Copy(record, &copy, false);
    setTransferID(copy, true);
    client.StartSynch();
    copy->test_flags |= TEST_REVERSE | TEST_NO_UDP_FIN;
    copy->sock = client.socket();
    copy->thread_mode = kMode_Server;
    if (parallel(record) || sum_only(record)) Toril_push_host_joining(copy);
    thread_start(copy);
    // This client's own report goes with the Client; the copy reports.
}

void fullduplex_client(Client &client, thread_Settings *record) {
    SockAddr_remoteAddr(record);
    if (!(record->extra_flags & EXT_BOUNCEBACK))
        record->fullduplex_report = InitSumReport(record, -1, true);
    thread_Settings *copy = nullptr;
    Settings_Copy(record, &copy, false);
    const bool grouped =
        parallel(record) || sum_only(record) || !(record->option_flags & OPT_ENHANCED);
    // Joining: the sum is held for each stream until its report holds it, so
    // that a stream that ends at once (refused) cannot free the sum before
    // a slower one made its report.
    if (grouped) {
        Toril_push_host_joining(record);
        Toril_push_host_joining(copy);
    }
    setTransferID(copy, true);
    // Nothing started on the copy: it, its host entry and the full-duplex sum
    // go now (and the record's entry when the record does not run either).
    auto drop_copy = [&](bool record_runs) {
        if (grouped) {
            Toril_remove_host(copy);
            if (!record_runs) Toril_remove_host(record);
        }
        Settings_Destroy(copy);
        FreeSumReport(record->fullduplex_report);
        record->fullduplex_report = nullptr;
    };
    const bool connected = connected_or_noted(client.my_connect(true));
    start_barrier(record);
    if (!connected) {
        drop_copy(false);
        return;
    }
    const int sock = client.socket();
    // The copy was made before the connect: it takes the addresses the
    // connect settled, as a reverse test's copy does, for its report lines.
    copy->local = record->local;
    copy->local_len = record->local_len;
    copy->peer = record->peer;
    copy->peer_len = record->peer_len;
    if (record->fullduplex_report && record->fullduplex_report->info.common)
        record->fullduplex_report->info.common->sock = sock;
    if (!receiving_possible(sock)) {
        drop_copy(true);
        return;
    }
    // The header goes before the receiving half starts: a UDP test that no
    // server answers starts neither half (and with -X the acknowledgement is
    // the client's alone to read).
    if (client.StartHeader() < 0) {
        drop_copy(false);
        return;
    }
    copy->sum_report = record->sum_report;
    copy->fullduplex_report = record->fullduplex_report;
    copy->test_flags |= TEST_REVERSE;
    copy->thread_mode = kMode_Server;
    copy->sock = sock;
    if (copy->option_flags & OPT_TIME_MODE) copy->amount += 200;
    thread_start(copy);
    run_if_synched(client);
}

void plain_client(Client &client, thread_Settings *record) {
    SockAddr_remoteAddr(record);
    const bool connected = connected_or_noted(client.my_connect(true));
    start_barrier(record);
    if (!connected) return;
    if (parallel(record) || sum_only(record)) Toril_push_host_joining(record);
    run_if_synched(client);
}

}  // namespace

void client_spawn(thread_Settings *record) {
    thread_setscheduler(record);
    // This client reads the server's notices (refusals, trims) and says so
    // in its test header; a server's own sending side reads none.
    if (!(record->test_flags & TEST_SERVER_REVERSE)) record->extra_flags |= EXT_NOTICES;
    setTransferID(record, (record->test_flags & TEST_SERVER_REVERSE) != 0);
    Client client(record);
    if (client.stopped()) return;
    ready_flag_wait(&reporter_state);
    if (record->test_flags & TEST_CONNECT_ONLY) {
        client.ConnectPeriodic();
    } else if (record->test_flags & TEST_SERVER_REVERSE) {
        server_reverse_client(client, record);
    } else if ((record->test_flags & TEST_REVERSE) && !(record->test_flags & TEST_FULL_DUPLEX)) {
        reverse_client(client, record);
    } else if (record->test_flags & TEST_FULL_DUPLEX) {
        fullduplex_client(client, record);
    } else {
        plain_client(client, record);
    }
    leave_fullduplex_unended(record);
}

void server_spawn(thread_Settings *record) {
    thread_setscheduler(record);
    Server server(record);
    if (record->test_flags & TEST_TXSTART) sleep_until_start(record);
    if (record->option_flags & OPT_UDP) {
        server.RunUDP();
    } else if (record->extra_flags & EXT_BOUNCEBACK) {
        server.RunBounceBackTCP();
    } else {
        server.RunTCP();
    }
    leave_fullduplex_unended(record);
}

void listener_spawn(thread_Settings *record) {
    record->option_flags |= OPT_REPORT_SETTINGS;
    // A server's tests are woken at their deadlines by one watchdog thread.
    if (!(record->option_flags & OPT_COMPAT)) deadline_start();
    Listener listener(record);
    listener.Run();
}
