// The reporter stand-in and the socket helpers of the endpoint tests.
#include "tests/toril/endpoints/server_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "toril/reporting/report.h"

namespace endpoint_test {

namespace {

// totals_mutex guards totals, which the detached reporter thread (run, drain) writes and the test
// thread (reporter_start, reporter_totals) resets and reads.
std::mutex totals_mutex;
Totals totals;
// Lets reporter_start launch the reporter thread only once per process.
std::once_flag started;

// Empties each active report's packet ring, adding its records to the totals. The index advances
// only when nothing was erased, because erase shifts the next report into slot i.
void drain(std::vector<IndividualReport *> *active) {
    for (size_t i = 0; i < active->size();) {
        IndividualReport *r = (*active)[i];
        bool done = false;
        while (PacketRecord *rec = packetring_dequeue(r->packetring)) {
            std::lock_guard<std::mutex> lock(totals_mutex);
            // A negative packetID marks a report's final record, and the loop stops there.
            if (rec->packetID < 0) {
                done = true;
                break;
            }
            // This is counted before the empty check, so an empty record with a length error still
            // counts as an error.
            if (rec->l2errors & L2LENERR) ++totals.l2_length_errors;
            // Empty records, and records whose packetLen is zero or negative, add to neither bytes
            // nor records.
            if (rec->emptyreport || rec->packetLen <= 0) continue;
            totals.bytes += rec->packetLen;
            ++totals.records;
            if (rec->coalesced) ++totals.coalesced;
            if (rec->packetID > totals.max_packet_id) totals.max_packet_id = rec->packetID;
            r->info.TotalBytes += rec->packetLen;
            if (rec->packetID > r->info.PacketID) r->info.PacketID = rec->packetID;
            r->info.packetTime = rec->packetTime;
        }
        if (done) {
            {
                std::lock_guard<std::mutex> lock(totals_mutex);
                ++totals.finals;
            }
            active->erase(active->begin() + static_cast<long>(i));
            // As the reporter does: the last member of a group frees its sum.
            SumReport *group = r->GroupSumReport;
            // The pointer is cleared before the count is dropped, so r never holds a group that
            // may have been freed.
            r->GroupSumReport = nullptr;
            if (group && DecrSumReportRefCounter(group) == 0) FreeSumReport(group);
            // This is the last step for r, after its totals and group reference are settled.
            packetring_set_consumer_done(r->packetring);
            continue;
        }
        ++i;
    }
}

void run() {
    std::vector<IndividualReport *> active;
    for (;;) {
        pthread_mutex_lock(&ReportCond.mutex);
        ReportNode *list = ReportPendingHead;
        // Resetting both head and tail makes the next poster start a new list.
        ReportPendingHead = nullptr;
        ReportPendingTail = nullptr;
        pthread_mutex_unlock(&ReportCond.mutex);
        while (list) {
            ReportNode *next = list->next;
            // Data reports stay in active across passes until their final record. Every other node
            // is counted if it is a connection or settings report, then freed.
            if (list->type == DATA_REPORT) {
                active.push_back(static_cast<IndividualReport *>(list->this_report));
            } else {
                {
                    std::lock_guard<std::mutex> lock(totals_mutex);
                    if (list->type == CONNECTION_REPORT) ++totals.connection_reports;
                    if (list->type == SETTINGS_REPORT) ++totals.settings_reports;
                }
                FreeReport(list);
            }
            list = next;
        }
        drain(&active);
        // A 1 ms pause between passes makes this a polling loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

void reporter_start() {
    // Later calls only reset totals. The thread keeps running, along with any reports still in its
    // active list.
    std::call_once(started, [] { std::thread(run).detach(); });
    std::lock_guard<std::mutex> lock(totals_mutex);
    totals = Totals{};
}

Totals reporter_totals() {
    std::lock_guard<std::mutex> lock(totals_mutex);
    // The copy is taken under the lock, so all fields come from one moment.
    return totals;
}

// Polls every 5 ms. With limit_ms at 0 or below, the deadline has already passed, so it returns
// false without checking.
bool reporter_wait_finals(int64_t n, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reporter_totals().finals >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

thread_Settings *server_settings(bool udp, int32_t buf_len) {
    thread_Settings base;
    Settings_Initialize(&base);
    base.buf_len = buf_len;
    if (udp) base.option_flags |= OPT_UDP;
    base.option_flags &= ~OPT_TIME_MODE;
    base.thread_mode = kMode_Server;
    thread_Settings *copy = nullptr;
    // Hands back the record that Settings_Copy produced; base is local and goes out of scope.
    Settings_Copy(&base, &copy, true);
    return copy;
}

namespace {

// Port 0 lets the kernel choose a free port at bind.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

bool tcp_pair(int *client, int *server) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    // getsockname writes the chosen port back into a, so connect reaches this listener.
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(l, 1) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        close(l);
        return false;
    }
    *client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(l);
        close(*client);
        return false;
    }
    *server = accept(l, nullptr, nullptr);
    // Only the connected pair is left; the listener is closed after the single accept.
    close(l);
    return *server >= 0;
}

bool udp_pair(int *client, int *server) {
    *client = socket(AF_INET, SOCK_DGRAM, 0);
    *server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    sockaddr_in b = loopback(0);
    socklen_t len = sizeof(a);
    if (bind(*client, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 ||
        bind(*server, reinterpret_cast<sockaddr *>(&b), sizeof(b)) < 0)
        return false;
    // Reads back the kernel-chosen ports. len is reset before the second call because getsockname
    // overwrites it.
    getsockname(*client, reinterpret_cast<sockaddr *>(&a), &len);
    len = sizeof(b);
    getsockname(*server, reinterpret_cast<sockaddr *>(&b), &len);
    // Each socket is connected to the other, so plain send and recv work, and each one accepts
    // datagrams only from its peer.
    return connect(*client, reinterpret_cast<sockaddr *>(&b), sizeof(b)) == 0 &&
           connect(*server, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
}

}  // namespace endpoint_test
