// Report objects and the ring: the side of the reporter that traffic threads
// call.
#include "quarvel/reporter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/sockaddr.h"
#include "common/thread.h"
#include "common/warn.h"
#include "quarvel/reporter_private.h"

DataReport *ReportRoot = nullptr;
// Traffic threads signal ReportCond each time they wait for the reporter, so a reporter sleeping
// on it still drains a ring they are blocked on.
ReportCondition ReportCond = {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
ReportCondition ReportDoneCond = {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

namespace {

// How long a waiting traffic thread sleeps before it looks again, should a
// wake-up have gone to another waiter.
constexpr int64_t kDoneWait_us = 10 * 1000;

// Every allocation failure in this file comes through here: a warning, then thread_stop on the
// calling thread, before the caller returns null or nothing.
void out_of_memory(thread_Settings *settings) {
    WARN("Out of Memory!!\n");
    thread_stop(settings);
}

// Waits on ReportDoneCond until done() holds, waking the reporter each time.
template <typename Done>
void wait_for_reporter(Done done) {
    // When the condition already holds, the mutex is never taken.
    if (done()) return;
    pthread_mutex_lock(&ReportDoneCond.mutex);
    while (!done()) {
        // The reporter is signalled on every round, because done() only changes once the reporter
        // makes progress.
        pthread_cond_signal(&ReportCond.cond);
        const timespec until = clock_wall_deadline(kDoneWait_us);
        // Each sleep is capped at kDoneWait_us (10 ms), so a broadcast that lands between the
        // check and the wait, or goes to another waiter, costs at most one round. The result is
        // ignored because the loop checks done() again.
        pthread_cond_timedwait(&ReportDoneCond.cond, &ReportDoneCond.mutex, &until);
    }
    pthread_mutex_unlock(&ReportDoneCond.mutex);
}

// Null host strings become empty std::string values, so the report keeps no pointers into settings
// that may be gone before printing.
void copy_settings(ReportedSettings *into, const thread_Settings *from) {
    into->host = from->host ? from->host : "";
    into->local_host = from->local_host ? from->local_host : "";
    into->option_flags = from->option_flags;
    into->report_mode = from->report_mode;
    into->format = from->format;
    into->buf_len = from->buf_len;
    into->mss = from->mss;
    into->window_size = from->window_size;
    into->thread_mode = from->thread_mode;
    into->ttl = from->ttl;
    into->rate = from->rate;
    into->rate_units = from->rate_units;
    into->port = from->port;
    into->sock = from->sock;
    into->interval = from->interval;
}

// In this file it is used only for reports that print a connection line, a banner or server
// statistics.
void copy_addresses(ReportedSettings *into, const thread_Settings *from) {
    into->peer = from->peer;
    into->peer_len = from->peer_len;
    into->local = from->local;
    into->local_len = from->local_len;
}

// Splits seconds into whole seconds and truncated microseconds: 2.5 gives {2, 500000}. Zero or a
// negative value gives {0, 0}, which means no interval lines.
Timestamp interval_of(double interval_s) {
    Timestamp span = {0, 0};
    if (interval_s > 0) {
        span.tv_sec = static_cast<int64_t>(interval_s);
        span.tv_usec = static_cast<int64_t>((interval_s - static_cast<double>(span.tv_sec)) * 1e6);
    }
    return span;
}

// A report with its fields at their starting values; null when memory ran out.
DataReport *new_report(const thread_Settings *settings, bool with_ring) {
    // With nothrow new a failure comes back as null rather than a throw, and the caller handles
    // out of memory.
    auto *report = new (std::nothrow) DataReport();
    if (!report) return nullptr;
    if (with_ring) {
        // Only data reports get a ring.
        report->ring = new (std::nothrow) PacketReport[kReportRingSlots];
        if (!report->ring) {
            // If the ring cannot be allocated, the report is freed so that nothing leaks.
            delete report;
            return nullptr;
        }
    }
    // The consumer starts at the last slot and the producer at 0, so the ring starts empty. The
    // producer may write slots 0 to 9998 before slot 9999 equals consumer_index and it has to
    // wait: at most 9999 records are pending.
    report->consumer_index.store(kReportRingSlots - 1, std::memory_order_relaxed);
    report->producer_index.store(0, std::memory_order_relaxed);
    copy_settings(&report->settings, settings);
    // The socket number is the transfer id; sums set group_id instead.
    report->info.transfer_id = settings->sock;
    report->info.format = settings->format;
    report->info.enhanced = (settings->option_flags & OPT_ENHANCED) ? 1 : 0;
    report->group_id = -1;
    return report;
}

void start_report(DataReport *report, const thread_Settings *settings) {
    GroupReport *group = report->group;
    const bool no_sum = (settings->option_flags & OPT_NO_MCAST_REPORT) != 0;
    // A grouped client takes the barrier's start time, and BarrierClient sets next_time itself, so
    // nothing more is done here.
    if (group && settings->thread_mode == kMode_Client) {
        BarrierClient(report);
        return;
    }
    // A server's test starts when it does: the tests of one host join its
    // group at any time (a second test can come while the first still waits
    // out its final exchange), and the group's first start would stretch a
    // later test's time. [SUM] slots meet by the times within each test.
    report->start_time = clock_wall_now();
    // Each joining server test adds one to count under the lock, and only the first one fixes the
    // group's start_time.
    if (group && !no_sum) {
        pthread_mutex_lock(&group->lock);
        group->count++;
        if (!group->start_set) {
            group->start_time = report->start_time;
            group->start_set = true;
        }
        pthread_mutex_unlock(&group->lock);
    }
    // The first boundary comes one interval after the start; with a zero interval next_time equals
    // start_time.
    report->next_time = clock_add(report->start_time, report->interval);
}

// Group sums cover several connections, so their addresses are given port 0.
void set_port_zero(sockaddr_storage *address) {
    SockAddr_setPort(address, 0);
}

// A whole part and its millionths, as the server report carries values.
double be_split(const uint8_t *bytes) {
    // Reads two signed big-endian 32-bit words: 3 and 250000 give 3.25.
    return static_cast<double>(get_be32s(bytes)) + static_cast<double>(get_be32s(bytes + 4)) / 1e6;
}

}  // namespace

// The group reference is dropped first, which may free the group. delete[] on the null ring of a
// one-shot report does nothing.
void reporter_free(DataReport *report) {
    if (!report) return;
    ReleaseMulti(report->group);
    delete[] report->ring;
    delete report;
}

DataReport *InitReport(thread_Settings *settings) {
    const uint32_t flags = settings->option_flags;
    if (flags & OPT_NO_DATA_REPORT) {
        if (flags & OPT_NO_CONN_REPORT) return nullptr;
        // Only the connection line; the thread's records go nowhere.
        DataReport *conn = new_report(settings, false);
        if (!conn) {
            out_of_memory(settings);
            return nullptr;
        }
        // A one-shot report: it is posted but never returned, so the caller's later ReportPacket
        // calls get null and do nothing.
        conn->kinds = REPORT_CONNECTION;
        copy_addresses(&conn->settings, settings);
        conn->start_time = clock_wall_now();
        reporter_post(conn);
        return nullptr;
    }

    DataReport *report = new_report(settings, true);
    if (!report) {
        out_of_memory(settings);
        return nullptr;
    }
    report->kinds = REPORT_DATA;
    // HoldMulti adds the reference that reporter_free later releases; with a null group both do
    // nothing.
    report->group = settings->sum_report;
    if (report->group) report->group_id = report->group->group_id;
    HoldMulti(report->group);
    report->interval = interval_of(settings->interval);
    if (settings->thread_mode == kMode_Server) {
        // A read never exceeds buf_len; a tiny buffer still gets bins one byte wide.
        report->info.bin_width =
            settings->buf_len / kReadBins > 0 ? settings->buf_len / kReadBins : 1;
    }
    if (flags & OPT_UDP) {
        // The first datagram then has a previous time to measure from.
        report->prev_packet_time = clock_wall_now();
        report->info.udp_role = settings->thread_mode;
    } else {
        report->info.tcp_role = settings->thread_mode;
    }
    if (!(flags & OPT_NO_CONN_REPORT)) {
        report->kinds |= REPORT_CONNECTION;
        copy_addresses(&report->settings, settings);
    }
    // A grouped client blocks here at the barrier, so its report is posted only after every client
    // has arrived.
    start_report(report, settings);
    reporter_post(report);
    return report;
}

GroupReport *InitMulti(thread_Settings *settings, int32_t group_id) {
    // A single-thread client gets no group; a server always gets one.
    if (settings->threads < 2 && settings->thread_mode != kMode_Server) return nullptr;
    auto *group = new (std::nothrow) GroupReport();
    if (!group) {
        out_of_memory(settings);
        return nullptr;
    }
    group->group_id = group_id;
    // count starts at settings->threads; on a server, start_report adds one for each test that
    // joins.
    group->count = settings->threads;
    pthread_mutex_init(&group->lock, nullptr);
    pthread_cond_init(&group->cond, nullptr);
    // Every slot starts free (-1) and carries the group's id.
    for (GroupSlot &slot : group->slots) {
        slot.start = -1;
        slot.info.transfer_id = group_id;
    }
    // Without sums the group serves only as the start barrier.
    if (settings->option_flags & OPT_NO_MCAST_REPORT) return group;

    DataReport *sum = new_report(settings, false);
    if (!sum) {
        // FreeMulti is called directly, because no member holds a reference yet.
        FreeMulti(group);
        out_of_memory(settings);
        return nullptr;
    }
    sum->kinds = REPORT_DATA;
    sum->info.transfer_id = group_id;
    sum->interval = interval_of(settings->interval);
    if (!(settings->option_flags & OPT_NO_CONN_REPORT)) {
        sum->kinds |= REPORT_CONNECTION;
        copy_addresses(&sum->settings, settings);
        set_port_zero(&sum->settings.peer);
        set_port_zero(&sum->settings.local);
    }
    group->sum = sum;
    return group;
}

// This frees the sum report and the group whatever refs says.
void FreeMulti(GroupReport *group) {
    if (!group) return;
    reporter_free(group->sum);
    pthread_mutex_destroy(&group->lock);
    pthread_cond_destroy(&group->cond);
    delete group;
}

void HoldMulti(GroupReport *group) {
    if (group) group->refs.fetch_add(1);
}

void ReleaseMulti(GroupReport *group) {
    // fetch_sub returns the previous value, so 1 means this call dropped the last reference. refs
    // starts at 1, the maker's.
    if (group && group->refs.fetch_sub(1) == 1) FreeMulti(group);
}

void UpdateMultiAddresses(thread_Settings *settings) {
    GroupReport *group = settings->sum_report;
    if (!group || !group->sum || (settings->option_flags & OPT_NO_MCAST_REPORT)) return;
    pthread_mutex_lock(&group->lock);
    // Each caller overwrites the same sum addresses, so the last one to call wins.
    copy_addresses(&group->sum->settings, settings);
    set_port_zero(&group->sum->settings.peer);
    set_port_zero(&group->sum->settings.local);
    pthread_mutex_unlock(&group->lock);
}

void BarrierClient(DataReport *report) {
    GroupReport *group = report->group;
    // Arrivals are counted apart from the member count, which the reporter
    // reads to know when a [SUM] line is complete.
    pthread_mutex_lock(&group->lock);
    // The arrival that brings arrived up to count sets the start and wakes the rest: with count 3,
    // the third arrival does it.
    group->arrived++;
    if (group->arrived >= group->count) {
        group->start_time = clock_wall_now();
        group->start_set = true;
        pthread_cond_broadcast(&group->cond);
    }
    while (!group->start_set) pthread_cond_wait(&group->cond, &group->lock);
    report->start_time = group->start_time;
    pthread_mutex_unlock(&group->lock);
    report->next_time = clock_add(report->start_time, report->interval);
}

void LeaveBarrier(GroupReport *group) {
    if (!group) return;
    pthread_mutex_lock(&group->lock);
    // Example: count is 3, two clients have arrived, and the third fails. count drops to 2,
    // arrived (2) now reaches it, so the two waiting clients are released. count never goes below
    // 0.
    if (group->count > 0) group->count--;
    if (!group->start_set && group->count > 0 && group->arrived >= group->count) {
        group->start_time = clock_wall_now();
        group->start_set = true;
        pthread_cond_broadcast(&group->cond);
    }
    pthread_mutex_unlock(&group->lock);
}

void ReportPacket(DataReport *report, const PacketReport *record) {
    if (!report || !report->ring) return;
    const int32_t slot = report->producer_index.load(std::memory_order_relaxed);
    // A slot of -1 means EndReport has already run.
    if (slot < 0) return;  // already given up
    // Slot consumer_index is the one the reporter has just finished; writing
    // it would make a full ring look empty, so the producer waits instead.
    wait_for_reporter(
        [&] { return report->consumer_index.load(std::memory_order_acquire) != slot; });
    report->ring[slot] = *record;
    // The release store publishes the copied slot to the reporter; the modulo wraps slot 9999 back
    // to 0.
    report->producer_index.store((slot + 1) % kReportRingSlots, std::memory_order_release);
}

void CloseReport(DataReport *report, const PacketReport *record) {
    if (!report) return;
    PacketReport closing = *record;
    // Number -1 marks the closing record, and length 0 adds no bytes.
    closing.number = -1;
    closing.length = 0;
    ReportPacket(report, &closing);
}

void EndReport(DataReport *report) {
    if (!report) return;
    // Once the reporter has processed the closing record, producer_index -1 lets it free the
    // report on its next pass. The signal makes that pass happen; the caller must not use report
    // after this.
    wait_for_reporter([&] { return report->consumer_index.load(std::memory_order_acquire) < 0; });
    report->producer_index.store(-1, std::memory_order_release);
    pthread_cond_signal(&ReportCond.cond);
}

const TransferInfo *GetReport(DataReport *report) {
    if (!report) return nullptr;
    wait_for_reporter([&] { return report->consumer_index.load(std::memory_order_acquire) < 0; });
    // The pointer is into the report itself, so it becomes invalid once the reporter frees the
    // report.
    return &report->info;
}

void ReportSettings(thread_Settings *settings) {
    if (settings->option_flags & OPT_NO_SETTINGS_REPORT) return;
    DataReport *report = new_report(settings, false);
    if (!report) {
        out_of_memory(settings);
        return;
    }
    report->kinds = REPORT_SETTINGS;
    copy_addresses(&report->settings, settings);
    report->settings.actual_window =
        getsock_tcp_windowsize(settings->sock, settings->thread_mode == kMode_Client);
    reporter_post(report);
}

void ReportServerUDP(thread_Settings *settings, const uint8_t *report, size_t length) {
    // The length check comes before any read up to offset 100.
    if (!report || length < kServerReportBytes) return;
    // The top bit of the flags word must be set.
    if (!(get_be32(report) & 0x80000000u)) return;
    if (settings->option_flags & OPT_NO_SERVER_REPORT) return;
    DataReport *server = new_report(settings, false);
    if (!server) {
        out_of_memory(settings);
        return;
    }
    server->kinds = REPORT_SERVER_STATS;
    copy_addresses(&server->settings, settings);

    // Offsets from the flags word; the table is that of the server report.
    TransferInfo &info = server->info;
    info.bytes = static_cast<int64_t>(get_be64(report + 4));
    info.start_time = 0;
    // The values cover the whole test, so the start is 0 and the end is the server's elapsed time.
    info.end_time = be_split(report + 12);
    info.lost = get_be32s(report + 20);
    info.out_of_order = get_be32s(report + 24);
    info.datagrams = get_be32s(report + 28);
    info.jitter = be_split(report + 32);
    TransitStats &transit = info.transit;
    transit.min = be_split(report + 40);
    transit.max = be_split(report + 48);
    transit.sum = be_split(report + 56);
    transit.mean = be_split(report + 64);
    transit.m2 = be_split(report + 72);
    // A saturated M2 may come whole as a 64-bit count after the report.
    if (length >= kServerReportWideM2 + 8 && get_be32s(report + 72) == INT32_MAX) {
        const uint64_t wide = get_be64(report + kServerReportWideM2);
        if (wide != 0) transit.m2 = static_cast<double>(wide);
    }
    transit.deviation = be_split(report + 80);
    transit.count = get_be32s(report + 88);
    // The server report carries no last transit, so the minimum stands in for it.
    transit.last = transit.min;
    // Both transit fields then hold the same whole-test values.
    info.total_transit = transit;
    info.packets = get_be32s(report + 92);
    info.gap_sum = get_be32s(report + 96);
    info.udp_role = kRole_Receiver;
    // The values cover the whole test.
    info.final = 1;
    reporter_post(server);
}
