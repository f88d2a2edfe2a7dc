/*
 * Builds, queues and frees the report objects that stream threads hand to a reporter thread. Each
 * Init function allocates a zeroed report, usually wrapped in a ReportNode, takes a private
 * SettingsSnapshot of the thread's settings through common_copy, and picks handler functions from
 * the settings' flags. PostReport appends a node to a mutex-guarded FIFO and signals the
 * reporter's condition. Data reports own a packet ring that ReportPacket fills and EndJob closes
 * with a final record, before any full-duplex stop barrier. Group and full-duplex SumReports are
 * shared by reference count, and a full-duplex sum is freed by the second direction to call
 * FullDuplexLeave.
 */
#include "toril/reporting/report.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/warn.h"

// Wakeup condition for the reporter and the mutex that guards the pending list below; create_ring
// also hands this same condition to every packet ring it makes.
ReportCondition ReportCond = {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
// Head and tail of a singly linked FIFO of posted nodes; PostReport appends at the tail under
// ReportCond.mutex, and both are null while the queue is empty.
ReportNode *ReportPendingHead = nullptr;
ReportNode *ReportPendingTail = nullptr;
// Last transfer id handed out; setTransferID pre-increments it under transferid_mutex, so the
// first id is 1 and zero keeps meaning unassigned.
int transferid_counter = 0;
pthread_mutex_t transferid_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The reset values are crossed on purpose: max starts at the smallest value and min at the
// largest, so the first sample recorded replaces both.
constexpr double kMmmResetMax = 1.1754943508222875e-38;  // smallest normal float
constexpr double kMmmResetMin = 3.4028234663852886e38;   // largest float

// Allocation failure of a report object ends the calling thread.
void out_of_memory(thread_Settings *settings) {
    WARN("Out of Memory!!\n");
    thread_stop(settings);
}

template <typename T>
T *alloc_zeroed(thread_Settings *settings) {
    auto *object = static_cast<T *>(calloc(1, sizeof(T)));
    // The caller still gets nullptr back after the thread is stopped, so each Init function checks
    // it and unwinds what it already allocated.
    if (!object) out_of_memory(settings);
    return object;
}

// A copy of text, or nullptr for none; false when the copy failed.
bool copy_text(const char *text, char **into) {
    *into = nullptr;
    // A null source is not a failure: the field stays nullptr and the chain in common_copy goes on
    // to the next string.
    if (!text) return true;
    *into = strdup(text);
    return *into != nullptr;
}

// A mutex that may still be held: unlock it and destroy it again.
void destroy_mutex(pthread_mutex_t *mutex) {
    // pthread_mutex_destroy reports EBUSY for a locked mutex; one unlock and one more destroy
    // follow, with no further retry.
    if (pthread_mutex_destroy(mutex) == EBUSY) {
        pthread_mutex_unlock(mutex);
        pthread_mutex_destroy(mutex);
    }
}

// Example: 2,500,000 usec splits into 2 s and 500,000 usec.
void split_interval(uint32_t usec, Timestamp *into) {
    into->tv_sec = usec / 1000000;
    into->tv_usec = usec % 1000000;
}

void set_time_interval(const thread_Settings *settings, StreamStats *stats) {
    split_interval(settings->interval_usec, &stats->intervalTime);
    // significant_partial is a quarter of the interval in seconds: an interval of 1,000,000 usec
    // gives 0.25.
    stats->significant_partial = settings->interval_usec / 1e6 * 0.25;
}

// Each predicate below tests one flag bit, except is_csv, which compares the report mode, and
// is_frame_interval.
bool is_udp(const thread_Settings *s) {
    return s->option_flags & OPT_UDP;
}
bool is_csv(const thread_Settings *s) {
    return s->report_mode == kReport_CSV;
}
bool is_enhanced(const thread_Settings *s) {
    return s->option_flags & OPT_ENHANCED;
}
bool is_sum_only(const thread_Settings *s) {
    return s->test_flags & TEST_SUM_ONLY;
}
bool is_isoch(const thread_Settings *s) {
    return s->test_flags & TEST_ISOCH;
}
bool is_triptimes(const thread_Settings *s) {
    return s->test_flags & TEST_TRIP_TIMES;
}
bool is_fullduplex(const thread_Settings *s) {
    return s->test_flags & TEST_FULL_DUPLEX;
}
bool is_bounceback(const thread_Settings *s) {
    return s->extra_flags & EXT_BOUNCEBACK;
}
bool is_burst(const thread_Settings *s) {
    return s->extra_flags & EXT_BURST;
}
bool is_histogram(const thread_Settings *s) {
    return s->test_flags & TEST_HISTOGRAM;
}
bool is_single_threaded(const thread_Settings *s) {
    return s->option_flags & OPT_SINGLE_UDP;
}
bool is_frame_interval(const thread_Settings *s) {
    // Frame intervals are chosen by either the interval mode or the separate test flag.
    return s->interval_mode == kInterval_Frames || (s->test_flags & TEST_FRAME_INTERVAL);
}

// --- Handler selection of a stream ---

void handlers_server_udp(const thread_Settings *s, IndividualReport *r) {
    // Branches are tested in order and the first match wins, so CSV beats sum-only, and trip times
    // with isoch beats trip times alone; a null output handler means no per-stream output handler.
    r->packet_handler_post_report = reporter_handle_packet_server_udp;
    r->transfer_protocol_handler = reporter_transfer_protocol_server_udp;
    OutputHandler &out = r->info.output_handler;
    if (is_frame_interval(s) && is_isoch(s)) {
        // Replaces the time-interval handler InitIndividualReport may have set, and clears output
        // even when CSV is requested, since this branch is tested first.
        r->transfer_interval_handler = reporter_condprint_frame_interval_report_server_udp;
        out = nullptr;
    } else if (is_csv(s)) {
        out = udp_output_basic_csv;
    } else if (is_sum_only(s)) {
        out = nullptr;
    } else if (is_triptimes(s) && is_isoch(s)) {
        out = udp_output_read_triptime_isoch;
    } else if (is_triptimes(s) || is_enhanced(s)) {
        out = udp_output_read_triptime;
    } else {
        out = udp_output_read;
    }
}

void handlers_server_tcp(const thread_Settings *s, IndividualReport *r) {
    r->packet_handler_post_report = reporter_handle_packet_server_tcp;
    r->transfer_protocol_handler = reporter_transfer_protocol_server_tcp;
    OutputHandler &out = r->info.output_handler;
    if (is_burst(s)) {
        // Burst and frame-interval modes move the packet handler from the post-report slot into
        // the pre-report slot and install their own interval handler; both are tested before CSV,
        // so they win over it.
        r->packet_handler_pre_report = reporter_handle_packet_server_tcp;
        r->packet_handler_post_report = nullptr;
        r->transfer_interval_handler = reporter_condprint_burst_interval_report_server_tcp;
        out = tcp_output_burst_read;
    } else if (is_frame_interval(s)) {
        r->packet_handler_pre_report = reporter_handle_packet_server_tcp;
        r->packet_handler_post_report = nullptr;
        r->transfer_interval_handler = reporter_condprint_frame_interval_report_server_tcp;
        out = tcp_output_frame_read_triptime;
    } else if (is_csv(s)) {
        out = tcp_output_basic_csv;
    } else if (is_bounceback(s)) {
        // Bounceback replaces both the packet and protocol handlers set at the top, not only the
        // output.
        r->packet_handler_post_report = reporter_handle_packet_bb_server;
        r->transfer_protocol_handler = reporter_transfer_protocol_server_bb_tcp;
        out = tcp_output_write;
    } else if (is_sum_only(s)) {
        out = nullptr;
    } else if (is_triptimes(s) && is_isoch(s)) {
        out = tcp_output_read_enhanced_isoch;
    } else if (is_triptimes(s)) {
        out = tcp_output_read_triptime;
    } else if (is_enhanced(s)) {
        out = tcp_output_read_enhanced;
    } else {
        out = tcp_output_read;
    }
}

void handlers_client_udp(const thread_Settings *s, IndividualReport *r) {
    r->packet_handler_post_report = reporter_handle_packet_client;
    r->transfer_protocol_handler = reporter_transfer_protocol_client_udp;
    OutputHandler &out = r->info.output_handler;
    if (is_csv(s)) {
        // A sender knows no jitter, loss or reordering: its line has none
        // (zeros there read as a loss-free path). The server's figures come
        // in the relayed report's line.
        out = tcp_output_basic_csv;
    } else if (is_sum_only(s)) {
        out = nullptr;
    } else if (is_isoch(s)) {
        // Isoch is tested before enhanced, so a stream with both gets the isoch output.
        out = udp_output_write_enhanced_isoch;
    } else if (is_enhanced(s)) {
        out = udp_output_write_enhanced;
    } else {
        out = udp_output_write;
    }
}

void handlers_client_tcp(const thread_Settings *s, IndividualReport *r) {
    r->packet_handler_post_report = reporter_handle_packet_client;
    r->transfer_protocol_handler = reporter_transfer_protocol_client_tcp;
    OutputHandler &out = r->info.output_handler;
    if (is_csv(s)) {
        out = tcp_output_basic_csv;
    } else if (is_sum_only(s)) {
        out = nullptr;
    } else if (is_bounceback(s)) {
        r->packet_handler_post_report = reporter_handle_packet_bb_client;
        r->transfer_protocol_handler = reporter_transfer_protocol_client_bb_tcp;
        out = tcp_output_write_bb;
    } else if (is_isoch(s)) {
        out = tcp_output_write_enhanced_isoch;
    } else if (s->extra_flags & EXT_WRITE_TIMES) {
        // Write times take precedence over plain enhanced output but yield to isoch.
        out = tcp_output_write_enhanced_write;
    } else if (is_enhanced(s)) {
        out = tcp_output_write_enhanced;
    } else {
        out = tcp_output_write;
    }
}

Histogram *make_histogram(const thread_Settings *s, const char *name) {
    // The range runs from 0 to 10 to the power histogram_units: units 6 gives an upper bound of
    // 1,000,000.
    return histogram_init(s->histogram_bins, s->histogram_binwidth, 0.0f,
                          static_cast<float>(std::pow(10.0, s->histogram_units)),
                          s->histogram_ci_lower, s->histogram_ci_upper, s->transfer_id, name);
}

void create_histograms(thread_Settings *s, IndividualReport *r) {
    StreamStats &info = r->info;
    if (s->thread_mode == kMode_Server) {
        // Example: a buf_len of 131072 gives a binsize of 16384.
        info.read.binsize = s->buf_len / 8;
        if (is_histogram(s)) {
            // UDP with trip times gets T8; isoch, or TCP with trip times, gets F8; a UDP isoch
            // stream with trip times gets both.
            if (is_udp(s) && is_triptimes(s)) info.transit_histogram = make_histogram(s, "T8");
            if (is_isoch(s) || (!is_udp(s) && is_triptimes(s)))
                info.framelatency_histogram = make_histogram(s, "F8");
        }
        // Servers return here, so the client-only histograms below are never made for them.
        return;
    }
    if (!is_udp(s) && is_histogram(s)) {
        // Write times take precedence over write prefetch, so at most one of W8 and S8 is made.
        if (s->extra_flags & EXT_WRITE_TIMES)
            info.write_histogram = make_histogram(s, "W8");
        else if (s->extra_flags & EXT_WRITE_PREFETCH)
            info.transit_histogram = make_histogram(s, "S8");
    }
    if (is_bounceback(s)) {
        // Bounceback always gets its histogram, even without the histogram flag, and writes the
        // same fixed values into the thread's settings; this report's snapshot was copied earlier
        // in InitIndividualReport and keeps the old ones.
        s->histogram_units = 6;
        s->histogram_bins = 100000;
        s->histogram_binwidth = 100;
        s->histogram_ci_lower = 5;
        s->histogram_ci_upper = 95;
        info.bbrtt_histogram =
            histogram_init(100000, 100, 0.0f, 1000000.0f, 5, 95, s->transfer_id, "BB8");
    }
}

PacketRing *create_ring(const thread_Settings *s) {
    // Single-threaded rings get a fixed slot count and no per-thread wait condition or mutex.
    if (is_single_threaded(s))
        return packetring_init(kPacketRingSingleThreadedSlots, &ReportCond.await, nullptr, nullptr);
    uint32_t count = kPacketRingDefaultSlots;
    // Example: 1 is raised to 2, 64 stays 64, and zero or a negative count keeps the default
    // without printing.
    if (s->num_report_structs > 0) {
        // One slot always stays free: a ring of one slot could never take a record.
        count = s->num_report_structs < 2 ? 2 : static_cast<uint32_t>(s->num_report_structs);
        printf("[%3d] NUM_REPORT_STRUCTS override from %d to %d\n", s->sock,
               static_cast<int>(kPacketRingDefaultSlots), static_cast<int>(count));
    }
    auto *settings = const_cast<thread_Settings *>(s);
    // The ring gets the addresses of the thread's own await condition and mutex, which needs the
    // non-const settings pointer.
    return packetring_init(count, &ReportCond.await, &settings->await.cond, &settings->await.mutex);
}

void free_stream_histograms(StreamStats *info) {
    // All four pointers are passed, including those calloc left null because no histogram was
    // made.
    histogram_delete(info->transit_histogram);
    histogram_delete(info->framelatency_histogram);
    histogram_delete(info->bbrtt_histogram);
    histogram_delete(info->write_histogram);
}

ReportNode *make_node(thread_Settings *settings, int32_t type, void *payload) {
    auto *node = alloc_zeroed<ReportNode>(settings);
    if (!node) return nullptr;
    node->type = type;
    // The node records the report mode in force when it was created.
    node->style = settings->report_mode;
    node->this_report = payload;
    return node;
}

void free_data_report(IndividualReport *r) {
    if (r->packetring) {
        const SettingsSnapshot *c = r->info.common;
        const bool moved_bytes = r->info.TotalBytes > 0 || r->info.cntBytes > 0;
        // The CPU-bound warning needs a snapshot, some bytes moved, a report that ran, no
        // single-threaded UDP, an interval mode, and at most 2 reporter-thread suspensions.
        if (c && moved_bytes && !r->never_ran && !(c->option_flags & OPT_SINGLE_UDP) &&
            c->interval_mode != kInterval_None && r->reporter_thread_suspends <= 2) {
            printf(
                "WARN: this test may have been CPU bound (%d) (or may not be detecting the "
                "underlying network devices)\n",
                r->reporter_thread_suspends);
        }
        // The ring is freed only if one was made; the histograms and snapshot are freed either
        // way.
        packetring_free(r->packetring);
    }
    free_stream_histograms(&r->info);
    free_common_copy(r->info.common);
    free(r);
}

}  // namespace

void reporter_reset_mmm(MeanMinMax *mmm) {
    mmm->max = kMmmResetMax;
    mmm->min = kMmmResetMin;
    mmm->sum = 0;
    mmm->mean = 0;
    mmm->m2 = 0;
    mmm->last_delta = 0;
    mmm->cnt = 0;
}

// Scalars are copied by value and every string is duplicated, so the snapshot owns its text and
// free_common_copy releases it independently of the thread's settings.
SettingsSnapshot *common_copy(const thread_Settings *settings) {
    auto *nonconst = const_cast<thread_Settings *>(settings);
    auto *c = alloc_zeroed<SettingsSnapshot>(nonconst);
    if (!c) return nullptr;
    const thread_Settings &s = *settings;
    c->thread_mode = s.thread_mode;
    c->report_mode = s.report_mode;
    c->option_flags = s.option_flags;
    c->test_flags = s.test_flags;
    c->extra_flags = s.extra_flags;
    c->threads = s.threads;
    c->tos = s.tos;
    c->override_tos = s.override_tos;
    c->port = s.port;
    c->port_last = s.port_last;
    c->listen_port = s.listen_port;
    c->bind_port = s.bind_port;
    c->rate = s.rate;
    c->rate_units = s.rate_units;
    c->burst_size = s.burst_size;
    c->format = s.format;
    c->ttl = s.ttl;
    c->buf_len = s.buf_len;
    c->mss = s.mss;
    c->window_size = s.window_size;
    // The requested window starts equal to the current window; InitConnectionReport writes it
    // again from the settings.
    c->window_size_requested = s.window_size;
    c->fq_rate = s.fq_rate;
    c->histogram_bins = s.histogram_bins;
    c->histogram_binwidth = s.histogram_binwidth;
    c->histogram_units = s.histogram_units;
    c->histogram_ci_lower = s.histogram_ci_lower;
    c->histogram_ci_upper = s.histogram_ci_upper;
    c->frame_rate = s.frame_rate;
    c->isoch_mean = s.isoch_mean;
    c->variance = s.variance;
    c->burst_ipg = s.burst_ipg;
    c->interval_mode = s.interval_mode;
    c->interval_usec = s.interval_usec;
    c->amount = s.amount;
    c->peer = s.peer;
    c->peer_len = s.peer_len;
    c->local = s.local;
    c->local_len = s.local_len;
    c->transfer_id = s.transfer_id;
    c->near_congest_weight = s.near_congest_weight;
    c->permit_key_timeout = s.permit_key_timeout;
    c->bounceback_size = s.bounceback_size;
    c->bounceback_hold = s.bounceback_hold;
    c->bounceback_count = s.bounceback_count;
    c->write_prefetch = s.write_prefetch;
    c->sock = s.sock;
    c->udp_sock = s.udp_sock;
    // The && chain stops at the first failed strdup; later fields are still null from calloc, so
    // free_common_copy frees only what was copied.
    const bool ok =
        copy_text(s.host, &c->host) && copy_text(s.local_host, &c->local_host) &&
        copy_text(s.output_file, &c->output_file) && copy_text(s.bind_device, &c->bind_device) &&
        copy_text(s.host_device, &c->host_device) && copy_text(s.ssm_source, &c->ssm_source) &&
        copy_text(s.hidden_text, &c->hidden_text) &&
        copy_text(s.congestion_algo, &c->congestion_algo) &&
        copy_text(s.transfer_id_text, &c->transfer_id_text) &&
        copy_text(s.permit_key, &c->permit_key);
    if (!ok) {
        free_common_copy(c);
        out_of_memory(nonconst);
        return nullptr;
    }
    return c;
}

void free_common_copy(SettingsSnapshot *c) {
    if (!c) return;
    free(c->host);
    free(c->local_host);
    free(c->output_file);
    free(c->bind_device);
    free(c->host_device);
    free(c->ssm_source);
    free(c->hidden_text);
    free(c->congestion_algo);
    free(c->transfer_id_text);
    free(c->permit_key);
    free(c);
}

// Returns at once if a label exists, so a second call keeps the first label even when reverse
// differs.
void setTransferID(thread_Settings *settings, bool reverse) {
    if (settings->transfer_id_text) return;
    // Zero means no id yet; a nonzero id set beforehand is kept and only formatted.
    if (settings->transfer_id == 0) {
        pthread_mutex_lock(&transferid_mutex);
        settings->transfer_id = ++transferid_counter;
        pthread_mutex_unlock(&transferid_mutex);
    }
    const int id = settings->transfer_id;
    // Keyed labels need both the permit-key flag and a permit_key whose first character is
    // nonzero.
    const bool keyed = (settings->test_flags & TEST_PERMIT_KEY) && settings->permit_key[0];
    const char *format;
    // Examples: id 7 gives "[  7] " forward and "[ *7] " reversed; id 12 reversed gives "[*12] ";
    // keyed with key k and id 3 reversed gives "[k(*3)] ".
    if (keyed)
        format = reverse ? "[%s(*%d)] " : "[%s(%d)] ";
    else if (!reverse)
        format = "[%3d] ";
    else
        format = id < 10 ? "[ *%d] " : "[*%d] ";
    // The first snprintf with a null buffer only measures; len+1 bytes leave room for the
    // terminator, and the second call writes with the same arguments.
    const int len = keyed ? snprintf(nullptr, 0, format, settings->permit_key, id)
                          : snprintf(nullptr, 0, format, id);
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!text) {
        out_of_memory(settings);
        return;
    }
    if (keyed)
        snprintf(text, static_cast<size_t>(len) + 1, format, settings->permit_key, id);
    else
        snprintf(text, static_cast<size_t>(len) + 1, format, id);
    // The settings now own the malloc'd label.
    settings->transfer_id_text = text;
}

// Returns the new count; reference_maxcount keeps the highest count ever reached, which later
// decrements leave unchanged.
int IncrSumReportRefCounter(SumReport *sum) {
    pthread_mutex_lock(&sum->reference_mutex);
    const int count = ++sum->reference_count;
    if (count > sum->reference_maxcount) sum->reference_maxcount = count;
    pthread_mutex_unlock(&sum->reference_mutex);
    return count;
}

// Returns the remaining count and does not free the sum when it reaches zero.
int DecrSumReportRefCounter(SumReport *sum) {
    pthread_mutex_lock(&sum->reference_mutex);
    const int count = --sum->reference_count;
    pthread_mutex_unlock(&sum->reference_mutex);
    return count;
}

void SetSumHandlers(const thread_Settings *s, SumReport *sum) {
    // Within each mode, sum-only wins over full-duplex, which wins over enhanced; the server TCP
    // full-duplex and plain cases share tcp_output_sum_read.
    const bool udp = is_udp(s), enh = is_enhanced(s), fd = is_fullduplex(s);
    OutputHandler out;
    if (s->thread_mode == kMode_Server && udp) {
        sum->transfer_protocol_sum_handler = reporter_transfer_protocol_sum_server_udp;
        out = is_sum_only(s) ? udp_output_sumcnt_enhanced
              : fd           ? udp_output_fullduplex_sum
              : enh          ? udp_output_sum_read_enhanced
                             : udp_output_sum_read;
    } else if (s->thread_mode == kMode_Server) {
        sum->transfer_protocol_sum_handler = reporter_transfer_protocol_sum_server_tcp;
        out = is_sum_only(s) ? (enh ? tcp_output_sumcnt_read_enhanced : tcp_output_sumcnt_read)
              : fd           ? tcp_output_sum_read
              : enh          ? tcp_output_sum_read_enhanced
                             : tcp_output_sum_read;
    } else if (s->thread_mode == kMode_Client && udp) {
        sum->transfer_protocol_sum_handler = reporter_transfer_protocol_sum_client_udp;
        // Client UDP sum-only gets the enhanced count output only when the test is not
        // full-duplex.
        out = is_sum_only(s) ? ((enh && !fd) ? udp_output_sumcnt_write_enhanced : udp_output_sumcnt)
              : fd           ? udp_output_fullduplex_sum
              : enh          ? udp_output_sum_write_enhanced
                             : udp_output_sum_write;
    } else if (s->thread_mode == kMode_Client) {
        sum->transfer_protocol_sum_handler = reporter_transfer_protocol_sum_client_tcp;
        out = is_sum_only(s) ? (enh ? tcp_output_sumcnt_write_enhanced : tcp_output_sumcnt_write)
              : fd           ? tcp_output_fullduplex_sum
              : enh          ? tcp_output_sum_write_enhanced
                             : tcp_output_sum_write;
    } else {
        // An unknown thread mode stops the thread and returns before any output handler is set,
        // leaving both handlers null from calloc.
        WARN("SetSumReport");
        thread_stop(const_cast<thread_Settings *>(s));
        return;
    }
    // A sum line in CSV has the fields of its members' lines and the sum's
    // id; one over both directions of full-duplex tests has no receiver's.
    if (is_csv(s))
        out = s->thread_mode == kMode_Server && udp && !fd ? udp_output_sum_read_csv
                                                           : tcp_output_sum_csv;
    // The chosen output, or the CSV override, is stored only here, after all branches.
    sum->info.output_handler = out;
}

void SetFullDuplexHandlers(const thread_Settings *s, SumReport *sum) {
    const bool udp = is_udp(s);
    sum->transfer_protocol_sum_handler =
        udp ? reporter_transfer_protocol_fullduplex_udp : reporter_transfer_protocol_fullduplex_tcp;
    // CSV and sum-only full-duplex sums get no output handler; otherwise enhanced selects the
    // enhanced pair.
    if (is_csv(s) || is_sum_only(s))
        sum->info.output_handler = nullptr;
    else if (is_enhanced(s))
        sum->info.output_handler =
            udp ? udp_output_fullduplex_enhanced : tcp_output_fullduplex_enhanced;
    else
        sum->info.output_handler = udp ? udp_output_fullduplex : tcp_output_fullduplex;
}

SumReport *InitSumReport(thread_Settings *settings, int sum_id, bool fullduplex) {
    auto *sum = alloc_zeroed<SumReport>(settings);
    if (!sum) return nullptr;
    // The reference mutex is initialised before the snapshot, so the failure path below can
    // destroy it.
    pthread_mutex_init(&sum->reference_mutex, nullptr);
    sum->info.common = common_copy(settings);
    if (!sum->info.common) {
        pthread_mutex_destroy(&sum->reference_mutex);
        free(sum);
        return nullptr;
    }
    sum->info.sumID = sum_id;
    // Without time intervals intervalTime stays zero from calloc.
    if (settings->interval_mode == kInterval_Time) set_time_interval(settings, &sum->info);
    // The barrier is always made ready: EndJob passes it on either leg, and
    // an uninitialised mutex there would be undefined behaviour.
    pthread_mutex_init(&sum->fullduplex_barrier.lock, nullptr);
    pthread_cond_init(&sum->fullduplex_barrier.await, nullptr);
    sum->fullduplex_barrier.count = 0;
    // Default barrier timeout is 3 s, raised only for UDP time-mode tests.
    sum->fullduplex_barrier.timeout_s = 3;
    if (is_udp(settings) && (settings->option_flags & OPT_TIME_MODE)) {
        // Example: an amount of 1000 gives 11, which replaces 3; an amount of 200 gives 3 and
        // keeps the default; very large amounts clamp to INT32_MAX.
        const uint64_t timeout_s = settings->amount / 100 + 1;
        if (timeout_s > 3)
            sum->fullduplex_barrier.timeout_s =
                timeout_s > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_s);
    }
    if (!fullduplex) {
        SetSumHandlers(settings, sum);
    } else {
        SetFullDuplexHandlers(settings, sum);
        if (settings->test_flags & TEST_SERVER_REVERSE) {
            // Server-reverse full-duplex sums start at the trip start time, with the first
            // interval end one interval later; without time intervals nextTime equals startTime.
            sum->info.startTime = {settings->trip_start_sec, settings->trip_start_usec};
            sum->info.nextTime = sum->info.startTime;
            sum->info.nextTime = clock_add(sum->info.nextTime, sum->info.intervalTime);
        }
    }
    return sum;
}

ReportNode *InitIndividualReport(thread_Settings *settings) {
    // Order matters: node, sum references, snapshot, ring, interval handler, then the mode
    // handlers (which may replace the interval handler), and histograms last.
    auto *r = alloc_zeroed<IndividualReport>(settings);
    if (!r) return nullptr;
    ReportNode *node = make_node(settings, DATA_REPORT, r);
    if (!node) {
        free(r);
        return nullptr;
    }
    // Every report that points at the group sum holds one reference on it.
    if (settings->sum_report) {
        IncrSumReportRefCounter(settings->sum_report);
        r->GroupSumReport = settings->sum_report;
    }
    // A full-duplex sum is linked only when the full-duplex flag is set, even if the settings
    // carry one.
    if (is_fullduplex(settings) && settings->fullduplex_report) {
        IncrSumReportRefCounter(settings->fullduplex_report);
        r->FullDuplexReport = settings->fullduplex_report;
    }
    r->info.common = common_copy(settings);
    if (!r->info.common) {
        free(node);
        free(r);
        return nullptr;
    }
    r->final_printed = 0;
    r->burst_inprogress = 0;
    r->sample_tcpinfo = 0;
    r->packetring = create_ring(settings);
    // Both transit trackers start with crossed min and max so their first sample sets them.
    reporter_reset_mmm(&r->info.transit);
    reporter_reset_mmm(&r->info.total_transit);
    if (settings->interval_mode == kInterval_Time) {
        set_time_interval(settings, &r->info);
        // Set before the mode handlers so the frame-interval and burst branches can override it.
        r->transfer_interval_handler = reporter_condprint_time_interval_report;
    }
    const bool udp = is_udp(settings);
    switch (settings->thread_mode) {
        case kMode_Server:
            (udp ? handlers_server_udp : handlers_server_tcp)(settings, r);
            break;
        case kMode_Client:
            (udp ? handlers_client_udp : handlers_client_tcp)(settings, r);
            break;
        default:
            WARN("InitIndividualReport\n");
            // The references taken above are returned before FreeReport releases the report, ring,
            // snapshot and node, and the thread is stopped.
            if (r->GroupSumReport) DecrSumReportRefCounter(r->GroupSumReport);
            if (r->FullDuplexReport) DecrSumReportRefCounter(r->FullDuplexReport);
            FreeReport(node);
            thread_stop(settings);
            return nullptr;
    }
    create_histograms(settings, r);
    return node;
}

ReportNode *InitConnectionReport(thread_Settings *settings) {
    auto *r = alloc_zeroed<ConnectionReport>(settings);
    if (!r) return nullptr;
    ReportNode *node = make_node(settings, CONNECTION_REPORT, r);
    if (!node) {
        free(r);
        return nullptr;
    }
    r->common = common_copy(settings);
    if (!r->common) {
        free(node);
        free(r);
        return nullptr;
    }
    r->tcpinitstats = settings->connect_stats;
    reporter_peerversion(r, settings->peer_version_hi, settings->peer_version_lo);
    // Enhanced transmit-start time takes precedence over the trip start time; with neither, the
    // epoch stays zero.
    if (is_enhanced(settings) && (settings->test_flags & TEST_TXSTART))
        r->epochStartTime = {settings->txstart_sec, settings->txstart_usec};
    else if (is_triptimes(settings))
        r->epochStartTime = {settings->trip_start_sec, settings->trip_start_usec};
    reporter_reset_mmm(&r->connect_times);
    // Socket window queries run only for a positive socket descriptor.
    if (settings->sock > 0) {
        r->winsize = getsock_tcp_windowsize(settings->sock, settings->thread_mode == kMode_Client);
        // Read for its warning only; the clamp is not reported.
        if (settings->extra_flags & EXT_RX_WINCLAMP) getsock_tcp_windowclamp(settings->sock);
    }
    r->common->window_size_requested = settings->window_size;
    r->txholdbacktime = {settings->txdelay_sec, settings->txdelay_usec};
    if (is_burst(settings)) r->common->frame_rate = settings->frame_rate;
    return node;
}

ConnectionReport *InitConnectOnlyReport(thread_Settings *settings) {
    // Unlike the other Init functions this returns the bare report with no node, so it is released
    // with FreeConnectionReport rather than FreeReport.
    auto *r = alloc_zeroed<ConnectionReport>(settings);
    if (!r) return nullptr;
    r->common = common_copy(settings);
    if (!r->common) {
        free(r);
        return nullptr;
    }
    r->txholdbacktime = {settings->txdelay_sec, settings->txdelay_usec};
    reporter_reset_mmm(&r->connect_times);
    return r;
}

ReportNode *InitSettingsReport(thread_Settings *settings) {
    auto *r = alloc_zeroed<SettingsReport>(settings);
    if (!r) return nullptr;
    ReportNode *node = make_node(settings, SETTINGS_REPORT, r);
    if (!node) {
        free(r);
        return nullptr;
    }
    r->common = common_copy(settings);
    if (!r->common) {
        free(node);
        free(r);
        return nullptr;
    }
    r->peer = settings->peer;
    r->size_peer = settings->peer_len;
    r->local = settings->local;
    r->size_local = settings->local_len;
    r->win_requested = settings->window_size;
    r->isoch_fps = settings->frame_rate;
    // Both isoch figures are divided by 8: a mean of 800000 gives 100000.
    r->isoch_mean_bytes = settings->isoch_mean / 8;
    r->isoch_variance_bytes = settings->variance / 8;
    // Example: a burst_ipg of 0.5 gives 500.
    r->isoch_ipg_us = static_cast<uint32_t>(settings->burst_ipg * 1000);
    // The guard avoids dividing by zero; 60 frames per second give a period of 16666 us.
    if (settings->frame_rate > 0)
        r->isoch_period_us = static_cast<uint32_t>(1 / settings->frame_rate * 1000000);
    // TCP only; an explicitly set MSS wins over querying the socket, and UDP keeps 0 from calloc.
    if (!is_udp(settings)) {
        if (settings->test_flags & TEST_MSS_SET)
            r->mss = settings->mss;
        else if (settings->option_flags & OPT_PRINT_MSS)
            r->mss = getsock_tcp_mss(settings->sock);
    }
    return node;
}

ReportNode *InitServerRelayUDPReport(thread_Settings *settings, const UdpServerReport *server) {
    auto *r = alloc_zeroed<ServerRelayReport>(settings);
    if (!r) return nullptr;
    ReportNode *node = make_node(settings, SERVER_RELAY_REPORT, r);
    if (!node) {
        free(r);
        return nullptr;
    }
    r->common = common_copy(settings);
    if (!r->common) {
        free(node);
        free(r);
        return nullptr;
    }
    StreamStats &info = r->info;
    // info.common is the same snapshot as r->common, so FreeReport frees it once, through
    // r->common only.
    info.common = r->common;
    const auto bytes = static_cast<int64_t>(server->total_bytes);
    // Interval and total counters are set alike, and the interval runs from 0 to the server's end
    // time.
    info.cntBytes = info.TotalBytes = bytes;
    info.iStart = 0;
    info.iEnd = server->end_time_s;
    const auto lost = static_cast<int64_t>(server->lost);
    const auto out_of_order = static_cast<int64_t>(server->out_of_order);
    const auto datagrams = static_cast<int64_t>(server->datagrams);
    // The server counts every gap in the sequence as lost and a datagram
    // that fills one later as out of order; its own line prints the
    // difference, and so does the client's copy.
    info.TotalErrors = lost;
    int64_t shown_lost = 0;
    // Example: 10 lost and 3 out of order shows 7; 2 lost and 5 out of order would be negative and
    // shows 0, as does any overflow.
    if (__builtin_sub_overflow(lost, out_of_order, &shown_lost) || shown_lost < 0) shown_lost = 0;
    info.cntError = shown_lost;
    info.cntOutofOrder = info.TotalOutofOrder = out_of_order;
    info.cntDatagrams = info.TotalDatagrams = datagrams;
    info.jitter = server->jitter_s;
    reporter_reset_mmm(&info.transit);
    if (server->enhanced) {
        // The enhanced flag is changed on this report's own snapshot, never on the thread's
        // settings.
        r->common->option_flags |= OPT_ENHANCED;
        info.transit.min = server->transit_min_s;
        info.transit.max = server->transit_max_s;
        info.transit.sum = server->transit_sum_s;
        info.transit.mean = server->transit_mean_s;
        info.transit.m2 = server->transit_m2_s2;
        info.transit.last_delta = server->transit_variance_term;
        info.transit.cnt = server->transit_count;
        // The datagram rate word is a truncated rate; the server's line
        // counts the datagrams that arrived over the test's time, which the
        // report's counts give exactly: every arrival either moved the
        // highest number on or was out of order.
        int64_t arrived = 0;
        // Example: 100 datagrams, 10 lost and 3 out of order give 93 arrivals; a negative or
        // overflowing result becomes 0.
        if (__builtin_sub_overflow(datagrams, lost, &arrived) ||
            __builtin_add_overflow(arrived, out_of_order, &arrived) || arrived < 0)
            arrived = 0;
        info.cntIPG = arrived;
        // With IPGsum holding the end time, the pair gives arrivals over the test's seconds, for
        // example 93 over 10 s.
        info.IPGsum = server->end_time_s;
    } else {
        r->common->option_flags &= ~OPT_ENHANCED;
    }
    // Copied after the enhanced fill or reset, so both trackers hold the same figures.
    info.total_transit = info.transit;
    r->peer = settings->peer;
    r->size_peer = settings->peer_len;
    r->local = settings->local;
    r->size_local = settings->local_len;
    return node;
}

void PostReport(ReportNode *node) {
    // A null node is ignored; next is cleared so the new tail ends the list.
    if (!node) return;
    node->next = nullptr;
    pthread_mutex_lock(&ReportCond.mutex);
    if (ReportPendingTail)
        ReportPendingTail->next = node;
    else
        ReportPendingHead = node;
    ReportPendingTail = node;
    pthread_mutex_unlock(&ReportCond.mutex);
    // The signal is sent after the unlock, once the node is already reachable from the list.
    pthread_cond_signal(&ReportCond.await);
}

int ReportPacket(IndividualReport *report, PacketRecord *record) {
    // Marked invalid on every record, so a record taken without TCP sampling carries no stale
    // statistics.
    record->tcpstats.valid = 0;
    if (report->sample_tcpinfo) {
        gettcpinfo(report->info.common->sock, &record->tcpstats);
        // Once a packet passes the next sample time, that time moves on by exactly one interval.
        if (clock_after(record->packetTime, report->info.nextTCPSampleTime))
            report->info.nextTCPSampleTime =
                clock_add(report->info.nextTCPSampleTime, report->info.intervalTime);
    }
    packetring_enqueue(report->packetring, record);
    if (report->info.common->option_flags & OPT_SINGLE_UDP)
        reporter_process_transfer_report(report);
    return 0;
}

int EndJob(ReportNode *node, PacketRecord *last) {
    auto *report = static_cast<IndividualReport *>(node->this_report);
    if (report->sample_tcpinfo) gettcpinfo(report->info.common->sock, &last->tcpstats);
    PacketRecord final_record{};
    // The final record has packetID -1 and the last packet's length and time.
    final_record.packetID = -1;
    final_record.packetLen = last->packetLen;
    final_record.packetTime = last->packetTime;
    // Cleared before the final record is queued, so the wait below cannot return on a done flag
    // left from earlier.
    packetring_clear_consumer_done(report->packetring);
    if (!(report->info.common->option_flags & OPT_SINGLE_UDP)) {
        ReportPacket(report, &final_record);
        packetring_await_consumer_done(report->packetring);
    } else {
        // Single-threaded mode queues and processes the final record itself, with nothing to wait
        // for.
        packetring_enqueue(report->packetring, &final_record);
        reporter_process_transfer_report(report);
    }

    SumReport *fd = report->FullDuplexReport;
    // Returns 1 when there is no full-duplex sum or its snapshot lacks the full-duplex flag.
    if (!fd || !(fd->info.common->test_flags & TEST_FULL_DUPLEX)) return 1;
    const int barrier = fullduplex_stop_barrier(&fd->fullduplex_barrier);
    // Cleared before leaving, because FullDuplexLeave may free the sum.
    report->FullDuplexReport = nullptr;
    FullDuplexLeave(fd);
    // A negative barrier result gives 0; any other result gives 1.
    return barrier < 0 ? 0 : 1;
}

void FullDuplexSetRefused(SumReport *fd) {
    // refused is read and written under the reference mutex, shared with the reference counts.
    pthread_mutex_lock(&fd->reference_mutex);
    fd->refused = 1;
    pthread_mutex_unlock(&fd->reference_mutex);
}

bool FullDuplexRefused(SumReport *fd) {
    pthread_mutex_lock(&fd->reference_mutex);
    const bool refused = fd->refused != 0;
    pthread_mutex_unlock(&fd->reference_mutex);
    return refused;
}

void FullDuplexLeave(SumReport *fd) {
    if (!fd) return;
    // The sum is freed by whichever direction leaves last: the first to
    // return from the stop barrier may still be inside its wait when the
    // other one returns, and after a timeout the partner comes later still.
    pthread_mutex_lock(&fd->reference_mutex);
    // The first direction brings the count to 1 and returns; the second brings it to 2 and tears
    // down the barrier and the sum.
    const bool last_out = ++fd->fullduplex_leavers == 2;
    pthread_mutex_unlock(&fd->reference_mutex);
    if (last_out) {
        pthread_cond_destroy(&fd->fullduplex_barrier.await);
        // The barrier's condition and mutex are destroyed here, because FreeSumReport destroys
        // only the reference mutex.
        destroy_mutex(&fd->fullduplex_barrier.lock);
        FreeSumReport(fd);
    }
}

void FreeReport(ReportNode *node) {
    if (!node) return;
    switch (node->type) {
        case DATA_REPORT:
            free_data_report(static_cast<IndividualReport *>(node->this_report));
            break;
        case SETTINGS_REPORT: {
            auto *r = static_cast<SettingsReport *>(node->this_report);
            free_common_copy(r->common);
            free(r);
            break;
        }
        case CONNECTION_REPORT:
            FreeConnectionReport(static_cast<ConnectionReport *>(node->this_report));
            break;
        case SERVER_RELAY_REPORT: {
            auto *r = static_cast<ServerRelayReport *>(node->this_report);
            free_common_copy(r->common);
            free(r);
            break;
        }
        default:
            // An unknown type is printed in hex, its payload is left alone, and the node is still
            // freed.
            fprintf(stderr, "Invalid report type in free (%x)\n", node->type);
            break;
    }
    free(node);
}

void FreeSumReport(SumReport *sum) {
    if (!sum) return;
    // The reference mutex may still be held; destroy_mutex unlocks it and destroys it again.
    destroy_mutex(&sum->reference_mutex);
    free_common_copy(sum->info.common);
    free(sum);
}

void FreeConnectionReport(ConnectionReport *report) {
    if (!report) return;
    free_common_copy(report->common);
    free(report);
}
