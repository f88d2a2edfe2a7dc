// Report objects: transfer ids, sum reference counts, the settings snapshot,
// handler and ring choices, the CPU-bound warning and the hand-off calls.
#include "common/clock.h"
#include "toril/reporting/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release records through Settings_Destroy, which also frees the strings the tests
// strdup into them.
struct SettingsDeleter {
    void operator()(thread_Settings *s) const { Settings_Destroy(s); }
};
using SettingsPtr = std::unique_ptr<thread_Settings, SettingsDeleter>;

// A record as the launch code hands one to a thread: a copy of the global
// record, with its own wait pair.
SettingsPtr make_settings(ThreadMode mode, uint32_t option_flags = 0, uint32_t test_flags = 0,
                          uint32_t extra_flags = 0) {
    // A default global record lives on the stack only as the source for the copy. The returned
    // record is a separate heap copy.
    thread_Settings global;
    Settings_Initialize(&global);
    thread_Settings *copy = nullptr;
    // The final true is the form that the later Settings_Copy(..., false) calls do not use.
    // Records from here carry their own wait pair, per the comment above.
    Settings_Copy(&global, &copy, true);
    copy->thread_mode = mode;
    copy->option_flags |= option_flags;
    copy->test_flags |= test_flags;
    copy->extra_flags |= extra_flags;
    // A fixed descriptor value. No socket is opened, so nothing here reads real buffer sizes.
    copy->sock = 7;
    return SettingsPtr(copy);
}

// FreeReport dispatches on the node's type, so one deleter covers data and one-shot reports.
struct NodeDeleter {
    void operator()(ReportNode *n) const { FreeReport(n); }
};
using NodePtr = std::unique_ptr<ReportNode, NodeDeleter>;

// Valid only for DATA_REPORT nodes from InitIndividualReport.
IndividualReport *data_of(ReportNode *node) {
    return static_cast<IndividualReport *>(node->this_report);
}

// Taken under transferid_mutex, like the allocator. The next record that needs a number then gets
// 1.
void reset_transfer_ids() {
    pthread_mutex_lock(&transferid_mutex);
    transferid_counter = 0;
    pthread_mutex_unlock(&transferid_mutex);
}

// --- Transfer ids ---

TEST(TransferId, TextsByIdReverseAndPermitKey) {
    const struct {
        int32_t preset_id;
        bool reverse;
        const char *key;
        const char *text;
    } cases[] = {
        {0, false, nullptr, "[  1] "},     {5, false, nullptr, "[  5] "},
        {1234, false, nullptr, "[1234] "}, {9, true, nullptr, "[ *9] "},
        {10, true, nullptr, "[*10] "},     {5, false, "abc", "[abc(5)] "},
        {5, true, "abc", "[abc(*5)] "},    {5, false, "", "[  5] "},
    };
    for (const auto &c : cases) {
        // The reset makes the row with preset 0 always see 1, whatever ran before.
        reset_transfer_ids();
        SettingsPtr s = make_settings(kMode_Client);
        s->transfer_id = c.preset_id;
        if (c.key) {
            s->test_flags |= TEST_PERMIT_KEY;
            // snprintf keeps the key within the fixed permit_key array.
            snprintf(s->permit_key, sizeof s->permit_key, "%s", c.key);
        }
        setTransferID(s.get(), c.reverse);
        // ASSERT stops the row so STREQ never reads a null text.
        ASSERT_NE(s->transfer_id_text, nullptr);
        EXPECT_STREQ(s->transfer_id_text, c.text) << c.preset_id << " " << c.reverse;
        EXPECT_EQ(strlen(s->transfer_id_text) + 1, std::string(c.text).size() + 1);
    }
}

TEST(TransferId, SecondCallChangesNothingAndCopiesStartWithout) {
    reset_transfer_ids();
    SettingsPtr s = make_settings(kMode_Client);
    // The first call both assigns the number and builds the text.
    setTransferID(s.get(), false);
    const char *first = s->transfer_id_text;
    // Once a text exists, later calls keep it and its pointer, even with reverse set.
    setTransferID(s.get(), true);
    EXPECT_EQ(s->transfer_id_text, first);
    EXPECT_STREQ(s->transfer_id_text, "[  1] ");
    EXPECT_EQ(s->transfer_id, 1);

    // The reverse leg keeps the number and gets its own text.
    thread_Settings *copy = nullptr;
    // A copy made with false starts with no text. The reverse leg can then build "[ *1] " from the
    // same number without touching the original's buffer.
    Settings_Copy(s.get(), &copy, false);
    SettingsPtr reverse_leg(copy);
    EXPECT_EQ(reverse_leg->transfer_id_text, nullptr);
    setTransferID(reverse_leg.get(), true);
    EXPECT_STREQ(reverse_leg->transfer_id_text, "[ *1] ");
    EXPECT_STREQ(s->transfer_id_text, "[  1] ");
}

TEST(TransferIdThreads, ConcurrentStreamsGetDistinctIds) {
    reset_transfer_ids();
    // If ids were not handed out under the mutex, two threads could read the same counter value
    // and the distinctness check below would fail.
    constexpr int kThreads = 8;
    std::vector<SettingsPtr> records;
    for (int i = 0; i < kThreads; ++i) records.push_back(make_settings(kMode_Client));
    std::vector<std::thread> threads;
    for (auto &r : records) threads.emplace_back([&r] { setTransferID(r.get(), false); });
    for (auto &t : threads) t.join();
    // Indexed by id, so slot 0 is unused and ids 1..kThreads each have a slot.
    std::vector<bool> seen(kThreads + 1, false);
    for (auto &r : records) {
        ASSERT_GE(r->transfer_id, 1);
        ASSERT_LE(r->transfer_id, kThreads);
        EXPECT_FALSE(seen[r->transfer_id]) << r->transfer_id;
        seen[r->transfer_id] = true;
    }
}

// --- Sum reports ---

TEST(SumReport, ReferenceCountsAndMaximum) {
    SettingsPtr s = make_settings(kMode_Server);
    SumReport *sum = InitSumReport(s.get(), 4, false);
    ASSERT_NE(sum, nullptr);
    // A new sum starts with no members. Each increment returns the count after the change.
    EXPECT_EQ(sum->reference_count, 0);
    EXPECT_EQ(sum->info.sumID, 4);
    EXPECT_EQ(IncrSumReportRefCounter(sum), 1);
    EXPECT_EQ(IncrSumReportRefCounter(sum), 2);
    EXPECT_EQ(DecrSumReportRefCounter(sum), 1);
    EXPECT_EQ(IncrSumReportRefCounter(sum), 2);
    // reference_maxcount records the peak; decrements never lower it.
    EXPECT_EQ(sum->reference_maxcount, 2);
    EXPECT_EQ(DecrSumReportRefCounter(sum), 1);
    EXPECT_EQ(DecrSumReportRefCounter(sum), 0);
    EXPECT_EQ(sum->reference_maxcount, 2);
    // Freed by the test at count zero, since no stream references it.
    FreeSumReport(sum);
}

TEST(SumReport, StreamsJoinTheirGroupAndFullDuplexSums) {
    SettingsPtr s = make_settings(kMode_Client, 0, TEST_FULL_DUPLEX);
    SumReport *group = InitSumReport(s.get(), 0, false);
    // -1 with fullduplex true builds the full-duplex sum, separate from the group sum.
    SumReport *fd = InitSumReport(s.get(), -1, true);
    // InitIndividualReport reads these two pointers, so they must be set before the streams are
    // made.
    s->sum_report = group;
    s->fullduplex_report = fd;
    NodePtr a(InitIndividualReport(s.get()));
    NodePtr b(InitIndividualReport(s.get()));
    // Each stream built from s increments both sums once, so two streams give counts of 2.
    EXPECT_EQ(group->reference_count, 2);
    EXPECT_EQ(group->reference_maxcount, 2);
    EXPECT_EQ(fd->reference_count, 2);
    EXPECT_EQ(data_of(a.get())->GroupSumReport, group);
    EXPECT_EQ(data_of(b.get())->FullDuplexReport, fd);
    // Freeing a stream leaves the sums to their own counts.
    a.reset();
    b.reset();
    EXPECT_EQ(group->reference_count, 2);
    // Both sums stay alive after the streams are freed, so the test releases them itself.
    FreeSumReport(group);
    FreeSumReport(fd);
}

TEST(SumReportThreads, ConcurrentJoinAndLeave) {
    SettingsPtr s = make_settings(kMode_Server);
    SumReport *sum = InitSumReport(s.get(), 1, false);
    // 20000 paired increments and decrements per thread. A lost update would leave a non-zero
    // count.
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([sum] {
            for (int i = 0; i < kRounds; ++i) {
                IncrSumReportRefCounter(sum);
                DecrSumReportRefCounter(sum);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(sum->reference_count, 0);
    EXPECT_GE(sum->reference_maxcount, 1);
    // The peak can never exceed the number of threads, since each holds at most one reference at a
    // time.
    EXPECT_LE(sum->reference_maxcount, kThreads);
    FreeSumReport(sum);
}

TEST(SumReport, Handlers) {
    const struct {
        ThreadMode mode;
        uint32_t options, tests;
        ReportMode style;
        bool fullduplex;
        SumTransferHandler handler;
        OutputHandler output;
    } cases[] = {
        {kMode_Server, OPT_UDP, 0, kReport_Default, false,
         reporter_transfer_protocol_sum_server_udp, udp_output_sum_read},
        {kMode_Server, OPT_UDP, TEST_SUM_ONLY | TEST_FULL_DUPLEX, kReport_Default, false,
         reporter_transfer_protocol_sum_server_udp, udp_output_sumcnt_enhanced},
        {kMode_Server, OPT_UDP | OPT_ENHANCED, TEST_FULL_DUPLEX, kReport_Default, false,
         reporter_transfer_protocol_sum_server_udp, udp_output_fullduplex_sum},
        {kMode_Server, OPT_ENHANCED, TEST_SUM_ONLY, kReport_Default, false,
         reporter_transfer_protocol_sum_server_tcp, tcp_output_sumcnt_read_enhanced},
        {kMode_Server, OPT_ENHANCED, 0, kReport_Default, false,
         reporter_transfer_protocol_sum_server_tcp, tcp_output_sum_read_enhanced},
        {kMode_Client, OPT_UDP | OPT_ENHANCED, TEST_SUM_ONLY, kReport_Default, false,
         reporter_transfer_protocol_sum_client_udp, udp_output_sumcnt_write_enhanced},
        {kMode_Client, OPT_UDP | OPT_ENHANCED, TEST_SUM_ONLY | TEST_FULL_DUPLEX, kReport_Default,
         false, reporter_transfer_protocol_sum_client_udp, udp_output_sumcnt},
        {kMode_Client, 0, 0, kReport_Default, false, reporter_transfer_protocol_sum_client_tcp,
         tcp_output_sum_read},
        {kMode_Client, 0, TEST_SUM_ONLY, kReport_Default, false,
         reporter_transfer_protocol_sum_client_tcp, tcp_output_sumcnt_read},
        // CSV sums: a receiver's fields on a UDP server, the basic ones elsewhere.
        {kMode_Client, 0, 0, kReport_CSV, false, reporter_transfer_protocol_sum_client_tcp,
         tcp_output_sum_csv},
        {kMode_Client, OPT_UDP, 0, kReport_CSV, false, reporter_transfer_protocol_sum_client_udp,
         tcp_output_sum_csv},
        {kMode_Server, OPT_UDP, 0, kReport_CSV, false, reporter_transfer_protocol_sum_server_udp,
         udp_output_sum_read_csv},
        {kMode_Server, OPT_UDP, TEST_FULL_DUPLEX, kReport_CSV, false,
         reporter_transfer_protocol_sum_server_udp, tcp_output_sum_csv},
        {kMode_Server, 0, 0, kReport_CSV, false, reporter_transfer_protocol_sum_server_tcp,
         tcp_output_sum_csv},
        {kMode_Client, 0, TEST_FULL_DUPLEX, kReport_Default, true,
         reporter_transfer_protocol_fullduplex_tcp, tcp_output_fullduplex},
        {kMode_Server, OPT_UDP | OPT_ENHANCED, TEST_FULL_DUPLEX, kReport_Default, true,
         reporter_transfer_protocol_fullduplex_udp, udp_output_fullduplex_enhanced},
        {kMode_Client, 0, TEST_FULL_DUPLEX | TEST_SUM_ONLY, kReport_Default, true,
         reporter_transfer_protocol_fullduplex_tcp, nullptr},
    };
    // Row numbers label failures because the table rows carry no names.
    int row = 0;
    for (const auto &c : cases) {
        SettingsPtr s = make_settings(c.mode, c.options, c.tests);
        s->report_mode = c.style;
        // Sum id 0 is enough here, since only the handler choice is checked.
        SumReport *sum = InitSumReport(s.get(), 0, c.fullduplex);
        EXPECT_EQ(sum->transfer_protocol_sum_handler, c.handler) << "row " << row;
        EXPECT_EQ(sum->info.output_handler, c.output) << "row " << row;
        FreeSumReport(sum);
        ++row;
    }
}

TEST(SumReport, IntervalAndBarrierTimeout) {
    SettingsPtr s = make_settings(kMode_Client, OPT_UDP, TEST_FULL_DUPLEX);
    s->interval_mode = kInterval_Time;
    // 1500000 us splits into 1 s and 500000 us in the sum's intervalTime.
    s->interval_usec = 1500000;
    // With the ten-second test the full-duplex barrier waits 11 s.
    s->amount = 1000;  // ten seconds
    SumReport *sum = InitSumReport(s.get(), -1, true);
    EXPECT_EQ(sum->info.intervalTime.tv_sec, 1);
    EXPECT_EQ(sum->info.intervalTime.tv_usec, 500000);
    EXPECT_DOUBLE_EQ(sum->info.significant_partial, 0.375);
    // The three lines above show the 1.5 s interval split into seconds and microseconds, and 0.375
    // as the significant partial.
    EXPECT_EQ(sum->fullduplex_barrier.timeout_s, 11);
    FreeSumReport(sum);

    s->amount = 100;  // one second: the minimum of three applies
    sum = InitSumReport(s.get(), -1, true);
    EXPECT_EQ(sum->fullduplex_barrier.timeout_s, 3);
    FreeSumReport(sum);

    // The server's sending leg starts its clock at the test's start time.
    s->test_flags |= TEST_SERVER_REVERSE;
    s->trip_start_sec = 1000;
    s->trip_start_usec = 700000;
    // The interval clock starts at 1000.7 s, so the first boundary is 1000.7 + 1.5 = 1002.2 s,
    // that is 1002 s and 200000 us.
    sum = InitSumReport(s.get(), 9, true);
    EXPECT_EQ(sum->info.startTime.tv_sec, 1000);
    EXPECT_EQ(sum->info.nextTime.tv_sec, 1002);
    EXPECT_EQ(sum->info.nextTime.tv_usec, 200000);
    FreeSumReport(sum);
}

// --- Snapshot ---

TEST(SettingsSnapshot, IndependentOfTheThreadsRecord) {
    SettingsPtr s = make_settings(kMode_Client, OPT_UDP);
    // The default host is released before being replaced, so Settings_Destroy frees only the
    // strdup'd copy.
    free(s->host);
    s->host = strdup("192.0.2.1");
    s->congestion_algo = strdup("cubic");
    s->port = 5002;
    snprintf(s->permit_key, sizeof s->permit_key, "%s", "secret");
    // The snapshot copies the transfer text, so one must exist first.
    setTransferID(s.get(), false);
    SettingsSnapshot *snap = common_copy(s.get());
    ASSERT_NE(snap, nullptr);
    // Different pointers show the strings are duplicated, not shared with the thread's record.
    EXPECT_NE(snap->host, s->host);
    EXPECT_NE(snap->transfer_id_text, s->transfer_id_text);
    const std::string id_text = s->transfer_id_text;

    // Change and then destroy the thread's record: the snapshot keeps its own.
    s->host[0] = 'X';
    s->port = 1;
    // Destroying the record frees its strings. The snapshot's reads below would then touch freed
    // memory if it had kept pointers.
    s.reset();
    EXPECT_STREQ(snap->host, "192.0.2.1");
    EXPECT_STREQ(snap->congestion_algo, "cubic");
    EXPECT_STREQ(snap->permit_key, "secret");
    EXPECT_EQ(snap->transfer_id_text, id_text);
    EXPECT_EQ(snap->port, 5002);
    EXPECT_EQ(snap->thread_mode, kMode_Client);
    EXPECT_TRUE(snap->option_flags & OPT_UDP);
    // A field that was null in the record stays null in the snapshot.
    EXPECT_EQ(snap->local_host, nullptr);
    free_common_copy(snap);
    // free_common_copy accepts null and does nothing harmful.
    free_common_copy(nullptr);
}

TEST(SettingsSnapshot, DataReportOutlivesItsSettings) {
    SettingsPtr s = make_settings(kMode_Server);
    s->output_file = strdup("out.txt");
    ReportNode *node = InitIndividualReport(s.get());
    // The data report holds its own snapshot in info.common, so it can be read after the settings
    // record is gone.
    s.reset();
    EXPECT_STREQ(data_of(node)->info.common->output_file, "out.txt");
    FreeReport(node);
}

TEST(MeanMinMax, Reset) {
    MeanMinMax m;
    // Fills every field with non-zero bytes, so each reset below is visible.
    memset(&m, 0x7f, sizeof m);
    m.last = 42;
    reporter_reset_mmm(&m);
    // The maximum restarts at FLT_MIN and the minimum at FLT_MAX as doubles, so the first sample
    // replaces both. Sums and counts go to zero.
    EXPECT_EQ(m.max, 1.1754943508222875e-38);
    EXPECT_EQ(m.min, 3.4028234663852886e38);
    EXPECT_EQ(m.sum, 0);
    EXPECT_EQ(m.mean, 0);
    EXPECT_EQ(m.m2, 0);
    EXPECT_EQ(m.last_delta, 0);
    EXPECT_EQ(m.cnt, 0);
    EXPECT_EQ(m.last, 42);  // the callers' slot
}

// --- Stream handlers, ring and histograms ---

TEST(IndividualReport, HandlerChoices) {
    const struct {
        ThreadMode mode;
        uint32_t options, tests, extras;
        IntervalMode interval;
        ReportMode style;
        PacketHandler pre, packet;
        TransferHandler transfer;
        IntervalHandler interval_handler;
        OutputHandler output;
    } cases[] = {
        // Server, UDP.
        {kMode_Server, OPT_UDP, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_server_udp, reporter_transfer_protocol_server_udp, nullptr,
         udp_output_read},
        {kMode_Server, OPT_UDP, TEST_ISOCH, 0, kInterval_Frames, kReport_CSV, nullptr,
         reporter_handle_packet_server_udp, reporter_transfer_protocol_server_udp,
         reporter_condprint_frame_interval_report_server_udp, nullptr},
        {kMode_Server, OPT_UDP, TEST_SUM_ONLY, 0, kInterval_Time, kReport_CSV, nullptr,
         reporter_handle_packet_server_udp, reporter_transfer_protocol_server_udp,
         reporter_condprint_time_interval_report, udp_output_basic_csv},
        {kMode_Server, OPT_UDP, TEST_TRIP_TIMES | TEST_ISOCH, 0, kInterval_None, kReport_Default,
         nullptr, reporter_handle_packet_server_udp, reporter_transfer_protocol_server_udp, nullptr,
         udp_output_read_triptime_isoch},
        {kMode_Server, OPT_UDP | OPT_ENHANCED, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_server_udp, reporter_transfer_protocol_server_udp, nullptr,
         udp_output_read_triptime},
        // Server, TCP.
        {kMode_Server, 0, TEST_FRAME_INTERVAL, EXT_BURST, kInterval_None, kReport_Default,
         reporter_handle_packet_server_tcp, nullptr, reporter_transfer_protocol_server_tcp,
         reporter_condprint_burst_interval_report_server_tcp, tcp_output_burst_read},
        {kMode_Server, 0, TEST_ISOCH, 0, kInterval_Frames, kReport_Default,
         reporter_handle_packet_server_tcp, nullptr, reporter_transfer_protocol_server_tcp,
         reporter_condprint_frame_interval_report_server_tcp, tcp_output_frame_read_triptime},
        {kMode_Server, 0, 0, EXT_BOUNCEBACK, kInterval_None, kReport_CSV, nullptr,
         reporter_handle_packet_server_tcp, reporter_transfer_protocol_server_tcp, nullptr,
         tcp_output_basic_csv},
        {kMode_Server, 0, TEST_SUM_ONLY, EXT_BOUNCEBACK, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_bb_server, reporter_transfer_protocol_server_bb_tcp, nullptr,
         tcp_output_write},
        {kMode_Server, OPT_ENHANCED, TEST_TRIP_TIMES | TEST_ISOCH, 0, kInterval_None,
         kReport_Default, nullptr, reporter_handle_packet_server_tcp,
         reporter_transfer_protocol_server_tcp, nullptr, tcp_output_read_enhanced_isoch},
        {kMode_Server, OPT_ENHANCED, TEST_TRIP_TIMES, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_server_tcp, reporter_transfer_protocol_server_tcp, nullptr,
         tcp_output_read_triptime},
        {kMode_Server, OPT_ENHANCED, 0, 0, kInterval_Time, kReport_Default, nullptr,
         reporter_handle_packet_server_tcp, reporter_transfer_protocol_server_tcp,
         reporter_condprint_time_interval_report, tcp_output_read_enhanced},
        {kMode_Server, 0, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_server_tcp, reporter_transfer_protocol_server_tcp, nullptr,
         tcp_output_read},
        // Client, UDP.
        {kMode_Client, OPT_UDP, TEST_SUM_ONLY, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_udp, nullptr, nullptr},
        {kMode_Client, OPT_UDP | OPT_ENHANCED, TEST_ISOCH, 0, kInterval_None, kReport_Default,
         nullptr, reporter_handle_packet_client, reporter_transfer_protocol_client_udp, nullptr,
         udp_output_write_enhanced_isoch},
        {kMode_Client, OPT_UDP | OPT_ENHANCED, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_udp, nullptr,
         udp_output_write_enhanced},
        {kMode_Client, OPT_UDP, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_udp, nullptr,
         udp_output_write},
        // A sender's CSV line has no receiver fields.
        {kMode_Client, OPT_UDP, 0, 0, kInterval_None, kReport_CSV, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_udp, nullptr,
         tcp_output_basic_csv},
        // Client, TCP.
        {kMode_Client, 0, TEST_ISOCH, EXT_BOUNCEBACK, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_bb_client, reporter_transfer_protocol_client_bb_tcp, nullptr,
         tcp_output_write_bb},
        {kMode_Client, OPT_ENHANCED, TEST_ISOCH, EXT_WRITE_TIMES, kInterval_None, kReport_Default,
         nullptr, reporter_handle_packet_client, reporter_transfer_protocol_client_tcp, nullptr,
         tcp_output_write_enhanced_isoch},
        {kMode_Client, OPT_ENHANCED, 0, EXT_WRITE_TIMES, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_tcp, nullptr,
         tcp_output_write_enhanced_write},
        {kMode_Client, OPT_ENHANCED, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_tcp, nullptr,
         tcp_output_write_enhanced},
        {kMode_Client, 0, 0, 0, kInterval_None, kReport_Default, nullptr,
         reporter_handle_packet_client, reporter_transfer_protocol_client_tcp, nullptr,
         tcp_output_write},
    };
    int row = 0;
    for (const auto &c : cases) {
        SettingsPtr s = make_settings(c.mode, c.options, c.tests, c.extras);
        s->interval_mode = c.interval;
        // A one-second interval is given to every row, but only rows with an interval mode other
        // than None expect an interval handler.
        s->interval_usec = 1000000;
        s->report_mode = c.style;
        NodePtr node(InitIndividualReport(s.get()));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, DATA_REPORT);
        // The node records the report style it was built with.
        EXPECT_EQ(node->style, c.style);
        IndividualReport *r = data_of(node.get());
        EXPECT_EQ(r->packet_handler_pre_report, c.pre) << "row " << row;
        EXPECT_EQ(r->packet_handler_post_report, c.packet) << "row " << row;
        EXPECT_EQ(r->transfer_protocol_handler, c.transfer) << "row " << row;
        EXPECT_EQ(r->transfer_interval_handler, c.interval_handler) << "row " << row;
        EXPECT_EQ(r->info.output_handler, c.output) << "row " << row;
        ++row;
    }
    // The names that are one routine, and the ones that are not.
    EXPECT_EQ(udp_output_write, tcp_output_read);
    EXPECT_NE(static_cast<OutputHandler>(udp_output_read), tcp_output_read);
}

TEST(IndividualReport, UnknownThreadModeIsRefused) {
    SettingsPtr s = make_settings(kMode_Listener);  // no thread: thread_stop returns
    testing::internal::CaptureStderr();
    // A listener mode has no data report. InitIndividualReport returns null and writes the failure
    // text to stderr.
    EXPECT_EQ(InitIndividualReport(s.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "InitIndividualReport\n failed\n");
}

TEST(IndividualReport, RingSizes) {
    const struct {
        int32_t structs;
        uint32_t options;
        uint32_t slots;
        uint32_t uselock;
        const char *printed;
    } cases[] = {
        {0, 0, 10000, 1, ""},
        {50, 0, 50, 1, "[  7] NUM_REPORT_STRUCTS override from 10000 to 50\n"},
        {1, 0, 2, 1, "[  7] NUM_REPORT_STRUCTS override from 10000 to 2\n"},
        {50, OPT_SINGLE_UDP, 40, 0, ""},
    };
    for (const auto &c : cases) {
        SettingsPtr s = make_settings(kMode_Server, c.options);
        s->num_report_structs = c.structs;
        // The override message is printed while the report is built, so capture must start first.
        testing::internal::CaptureStdout();
        NodePtr node(InitIndividualReport(s.get()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        PacketRing *ring = data_of(node.get())->packetring;
        EXPECT_EQ(ring->maxcount, c.slots) << c.structs;
        EXPECT_EQ(ring->uselock, c.uselock) << c.structs;
        // Producers wake the consumer through the reporter's shared ReportCond.await.
        EXPECT_EQ(ring->awake_consumer, &ReportCond.await);
        if (c.uselock) {
            // Only a locking ring has the producer side waiting on the thread's own await mutex.
            EXPECT_EQ(ring->awake_producer_mutex, &s->await.mutex);
        }
    }
}

TEST(IndividualReport, Histograms) {
    SettingsPtr s = make_settings(kMode_Server, OPT_UDP, TEST_TRIP_TIMES | TEST_HISTOGRAM);
    s->histogram_bins = 1000;
    s->histogram_binwidth = 1;
    s->histogram_units = 3;
    s->histogram_ci_lower = 5;
    s->histogram_ci_upper = 95;
    s->transfer_id = 3;
    s->buf_len = 1470;
    NodePtr server(InitIndividualReport(s.get()));
    const StreamStats &info = data_of(server.get())->info;
    ASSERT_NE(info.transit_histogram, nullptr);
    // A UDP server with trip times builds the transit histogram. It takes its id from transfer_id
    // and, with units 3, a units value of 1000.
    EXPECT_STREQ(info.transit_histogram->myname, "T8");
    EXPECT_EQ(info.transit_histogram->bincount, 1000);
    EXPECT_EQ(info.transit_histogram->units, 1000.0f);
    EXPECT_EQ(info.transit_histogram->id, 3);
    EXPECT_EQ(info.framelatency_histogram, nullptr);
    // The read bin size is buf_len / 8 truncated: 1470 / 8 = 183.75, giving 183.
    EXPECT_EQ(info.read.binsize, 183);

    SettingsPtr tcp = make_settings(kMode_Server, 0, TEST_TRIP_TIMES | TEST_HISTOGRAM);
    NodePtr tcp_server(InitIndividualReport(tcp.get()));
    // A TCP server with the same flags builds the frame latency histogram instead of the transit
    // one.
    EXPECT_EQ(data_of(tcp_server.get())->info.transit_histogram, nullptr);
    ASSERT_NE(data_of(tcp_server.get())->info.framelatency_histogram, nullptr);
    EXPECT_STREQ(data_of(tcp_server.get())->info.framelatency_histogram->myname, "F8");

    // Write times plus TEST_HISTOGRAM on a client give the write histogram.
    SettingsPtr writer = make_settings(kMode_Client, 0, TEST_HISTOGRAM, EXT_WRITE_TIMES);
    NodePtr write_client(InitIndividualReport(writer.get()));
    ASSERT_NE(data_of(write_client.get())->info.write_histogram, nullptr);
    EXPECT_STREQ(data_of(write_client.get())->info.write_histogram->myname, "W8");

    // No histogram flag is set, yet a bounce-back client builds its round-trip histogram with
    // 100000 bins, width 100 and units 6 (1e6).
    SettingsPtr bb = make_settings(kMode_Client, 0, 0, EXT_BOUNCEBACK);
    NodePtr bb_client(InitIndividualReport(bb.get()));
    const Histogram *h = data_of(bb_client.get())->info.bbrtt_histogram;
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->myname, "BB8");
    EXPECT_EQ(h->bincount, 100000);
    EXPECT_EQ(h->binwidth, 100);
    EXPECT_EQ(h->units, 1000000.0f);
    // The defaults chosen for the bounce-back histogram are written back into the settings record.
    EXPECT_EQ(bb->histogram_bins, 100000);
    EXPECT_EQ(bb->histogram_units, 6);
}

// --- Freeing ---

TEST(FreeReport, CpuBoundWarning) {
    const struct {
        int64_t bytes;
        IntervalMode interval;
        uint32_t options;
        int32_t suspends;
        bool warns;
    } cases[] = {
        {1000, kInterval_Time, 0, 0, true},
        {1000, kInterval_Time, 0, 1, true},
        {1000, kInterval_Time, 0, 2, true},
        {1000, kInterval_Time, 0, 3, false},
        {0, kInterval_Time, 0, 0, false},
        {1000, kInterval_None, 0, 0, false},
        {1000, kInterval_Time, OPT_SINGLE_UDP, 0, false},
    };
    for (const auto &c : cases) {
        SettingsPtr s = make_settings(kMode_Client, c.options);
        s->interval_mode = c.interval;
        s->interval_usec = 1000000;
        ReportNode *node = InitIndividualReport(s.get());
        // The figures are set directly on the report, since no traffic runs.
        data_of(node)->info.TotalBytes = c.bytes;
        data_of(node)->reporter_thread_suspends = c.suspends;
        // The warning is printed by FreeReport, so capture wraps only that call.
        testing::internal::CaptureStdout();
        FreeReport(node);
        const std::string expected =
            c.warns ? "WARN: this test may have been CPU bound (" + std::to_string(c.suspends) +
                          ") (or may not be detecting the underlying network devices)\n"
                    : "";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << c.suspends;
    }
}

TEST(FreeReport, OneShotKindsAndUnknownKind) {
    SettingsPtr s = make_settings(kMode_Client);
    // -1 keeps the one-shot reports from querying descriptor 7 as a socket.
    s->sock = -1;
    FreeReport(InitSettingsReport(s.get()));
    FreeReport(InitConnectionReport(s.get()));
    UdpServerReport server{};
    FreeReport(InitServerRelayUDPReport(s.get(), &server));
    // A connect-only report is released with FreeConnectionReport, not FreeReport.
    FreeConnectionReport(InitConnectOnlyReport(s.get()));
    // FreeReport accepts null without output.
    FreeReport(nullptr);

    // calloc leaves this_report null, so only the type decides what FreeReport does.
    auto *node = static_cast<ReportNode *>(calloc(1, sizeof(ReportNode)));
    node->type = 0x2f;
    testing::internal::CaptureStderr();
    FreeReport(node);
    // An unknown type is reported on stderr in hex, here 2f.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid report type in free (2f)\n");
}

// --- One-shot reports ---

TEST(OneShotReports, SettingsReportFigures) {
    SettingsPtr s = make_settings(kMode_Client, OPT_UDP, TEST_ISOCH);
    s->frame_rate = 60;
    s->isoch_mean = 20e6;
    s->variance = 8e6;
    s->burst_ipg = 0.0125;
    s->window_size = 65536;
    NodePtr node(InitSettingsReport(s.get()));
    auto *r = static_cast<SettingsReport *>(node->this_report);
    EXPECT_EQ(node->type, SETTINGS_REPORT);
    // Rates in bits become bytes: 20e6 / 8 = 2.5e6 and 8e6 / 8 = 1e6.
    EXPECT_EQ(r->isoch_mean_bytes, 2.5e6);
    EXPECT_EQ(r->isoch_variance_bytes, 1e6);
    // burst_ipg 0.0125 ms is 12.5 us, truncated to 12. The period is 1e6 / 60 = 16666.67 us,
    // truncated to 16666.
    EXPECT_EQ(r->isoch_ipg_us, 12u);
    EXPECT_EQ(r->isoch_period_us, 16666u);
    EXPECT_EQ(r->win_requested, 65536);
    // mss stays 0 until set from a socket after the report is built.
    EXPECT_EQ(r->mss, 0);
}

TEST(OneShotReports, ConnectionReportEpochAndHoldBack) {
    SettingsPtr s = make_settings(kMode_Client, OPT_ENHANCED, TEST_TXSTART | TEST_TRIP_TIMES);
    s->sock = -1;
    s->txstart_sec = 50;
    s->txstart_usec = 5;
    s->trip_start_sec = 60;
    s->txdelay_sec = 2;
    s->txdelay_usec = 250000;
    s->window_size = 1000;
    s->connect_stats.connect_time_ms = 1.25;
    NodePtr node(InitConnectionReport(s.get()));
    auto *r = static_cast<ConnectionReport *>(node->this_report);
    EXPECT_EQ(node->type, CONNECTION_REPORT);
    // With OPT_ENHANCED and TEST_TXSTART the epoch comes from txstart (50 s, 5 us). The hold-back
    // time comes from txdelay.
    EXPECT_EQ(r->epochStartTime.tv_sec, 50);
    EXPECT_EQ(r->epochStartTime.tv_usec, 5);
    EXPECT_EQ(r->txholdbacktime.tv_sec, 2);
    EXPECT_EQ(r->txholdbacktime.tv_usec, 250000);
    EXPECT_EQ(r->tcpinitstats.connect_time_ms, 1.25);
    // The requested window is reached through the report's settings snapshot.
    EXPECT_EQ(r->common->window_size_requested, 1000);
    EXPECT_EQ(r->connect_times.cnt, 0);

    s->option_flags &= ~OPT_ENHANCED;
    NodePtr trip(InitConnectionReport(s.get()));
    // Without OPT_ENHANCED the epoch falls back to trip_start_sec, 60.
    EXPECT_EQ(static_cast<ConnectionReport *>(trip->this_report)->epochStartTime.tv_sec, 60);
}

TEST(OneShotReports, ServerRelayCarriesTheServersFigures) {
    SettingsPtr s = make_settings(kMode_Client, OPT_UDP | OPT_ENHANCED);
    UdpServerReport server{};
    // 5 × 2^32 + 7 keeps its upper bits, so the byte total is carried in 64 bits.
    server.total_bytes = (5ULL << 32) + 7;
    server.end_time_s = 10.5;
    server.lost = 3;
    server.out_of_order = 2;
    server.datagrams = 1000;
    server.jitter_s = 0.001;
    NodePtr plain(InitServerRelayUDPReport(s.get(), &server));
    auto *r = static_cast<ServerRelayReport *>(plain->this_report);
    EXPECT_EQ(plain->type, SERVER_RELAY_REPORT);
    EXPECT_EQ(r->info.TotalBytes, static_cast<int64_t>((5ULL << 32) + 7));
    EXPECT_EQ(r->info.iStart, 0);
    // The relay covers the whole test, from 0 to the server's end time.
    EXPECT_EQ(r->info.iEnd, 10.5);
    // The server counts a datagram that fills a gap both as lost and as out
    // of order; its line, and so the client's copy, shows the difference.
    EXPECT_EQ(r->info.cntError, 1);
    EXPECT_EQ(r->info.TotalErrors, 3);
    EXPECT_EQ(r->info.cntOutofOrder, 2);
    EXPECT_EQ(r->info.cntDatagrams, 1000);
    EXPECT_EQ(r->info.common, r->common);
    // A plain server report clears OPT_ENHANCED in the relay's snapshot, even though the client
    // record set it.
    EXPECT_FALSE(r->common->option_flags & OPT_ENHANCED);

    // An enhanced server report turns OPT_ENHANCED back on and brings in the transit figures.
    server.enhanced = true;
    server.transit_min_s = 0.001;
    server.transit_m2_s2 = 4e-6;
    server.transit_count = 999;
    server.ipg_count = 100;
    server.ipg_sum = 1;
    NodePtr extended(InitServerRelayUDPReport(s.get(), &server));
    r = static_cast<ServerRelayReport *>(extended->this_report);
    EXPECT_TRUE(r->common->option_flags & OPT_ENHANCED);
    EXPECT_EQ(r->info.transit.min, 0.001);
    EXPECT_EQ(r->info.transit.m2, 4e-6);
    EXPECT_EQ(r->info.transit.cnt, 999);
    // Datagrams arrived (1000 - 3 + 2) over the test's time, as the server's
    // line counts them, rather than the truncated rate word.
    EXPECT_EQ(r->info.cntIPG, 999);
    // The IPG sum is the test's time, 10.5 s, matching the 999 datagrams counted above.
    EXPECT_EQ(r->info.IPGsum, 10.5);

    // Counts no server sends do not overflow.
    server.lost = UINT64_MAX / 2 + 2;
    server.out_of_order = UINT64_MAX / 2;
    server.datagrams = 5;
    NodePtr hostile(InitServerRelayUDPReport(s.get(), &server));
    r = static_cast<ServerRelayReport *>(hostile->this_report);
    // With these counts both derived figures come out as zero.
    EXPECT_EQ(r->info.cntError, 0);
    EXPECT_EQ(r->info.cntIPG, 0);
}

// --- Hand-off ---

// Takes everything posted so far (as the reporter does under ReportCond).
ReportNode *take_pending() {
    // Taken under ReportCond.mutex, as producers append under it. The whole list is detached, and
    // the caller owns the returned nodes.
    pthread_mutex_lock(&ReportCond.mutex);
    ReportNode *head = ReportPendingHead;
    ReportPendingHead = ReportPendingTail = nullptr;
    pthread_mutex_unlock(&ReportCond.mutex);
    return head;
}

TEST(PostReport, AppendsInOrder) {
    // Clears anything an earlier test left pending, so the head seen below belongs to this test.
    take_pending();
    SettingsPtr s = make_settings(kMode_Client);
    s->sock = -1;
    ReportNode *a = InitSettingsReport(s.get());
    ReportNode *b = InitConnectionReport(s.get());
    PostReport(a);
    // A null post adds nothing to the list.
    PostReport(nullptr);
    PostReport(b);
    ReportNode *head = take_pending();
    ASSERT_EQ(head, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, nullptr);
    // No reporter runs here, so the test frees the nodes it took.
    FreeReport(a);
    FreeReport(b);
}

TEST(EndJob, SingleThreadedProcessesAtOnce) {
    // OPT_SINGLE_UDP builds a ring without a lock, as RingSizes shows.
    SettingsPtr s = make_settings(kMode_Server, OPT_UDP | OPT_SINGLE_UDP);
    ReportNode *node = InitIndividualReport(s.get());
    IndividualReport *r = data_of(node);
    PacketRecord record{};
    for (int i = 1; i <= 100; ++i) {
        record.packetID = i;
        record.packetLen = 1470;
        // In this mode each packet is handled at once: ReportPacket returns 0 and nothing waits in
        // the ring.
        EXPECT_EQ(ReportPacket(r, &record), 0);
        EXPECT_TRUE(packetring_empty(r->packetring));
    }
    // EndJob returns 1 with nothing left to drain.
    EXPECT_EQ(EndJob(node, &record), 1);
    EXPECT_TRUE(packetring_empty(r->packetring));
    FreeReport(node);
}

// A reporter stand-in for the hand-off tests: takes posted data reports,
// drains their rings in order and marks each done after its final record.
class TestReporter {
  public:
    // The thread starts in the constructor. All members are declared before thread_, so the
    // counters and stop_ are initialised before run begins.
    TestReporter() : thread_([this] { run(); }) {}
    ~TestReporter() {
        // Setting stop_ and signalling ends a wait early. run still finishes every active stream
        // before the join returns.
        stop_ = true;
        pthread_cond_signal(&ReportCond.await);
        thread_.join();
    }
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> order_errors{0};
    std::atomic<int> finished{0};

  private:
    void run() {
        std::vector<ReportNode *> active;
        std::vector<int64_t> last_id;
        // Runs until stopped, and even then until each taken report has seen its final record.
        while (!stop_ || !active.empty()) {
            pthread_mutex_lock(&ReportCond.mutex);
            // Waits only when there is nothing to do. The deadline makes run recheck stop_ even if
            // a signal arrives before the wait.
            if (!ReportPendingHead && active.empty()) {
                const timespec deadline = clock_wall_deadline(10000);
                pthread_cond_timedwait(&ReportCond.await, &ReportCond.mutex, &deadline);
            }
            // Takes the whole pending list, in the order PostReport appended it, and gives each
            // report a last id of 0.
            for (ReportNode *n = ReportPendingHead; n; n = n->next) {
                active.push_back(n);
                last_id.push_back(0);
            }
            ReportPendingHead = ReportPendingTail = nullptr;
            pthread_mutex_unlock(&ReportCond.mutex);
            // Erasing by index keeps active and last_id aligned. The index advances only when
            // nothing was removed.
            for (size_t i = 0; i < active.size();) {
                if (drain(data_of(active[i]), &last_id[i])) {
                    active.erase(active.begin() + static_cast<long>(i));
                    last_id.erase(last_id.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
            // With streams still open, run yields and polls instead of sleeping on the condition.
            if (!active.empty()) sched_yield();
        }
    }
    // True after the final record; the ring is then marked done.
    bool drain(IndividualReport *r, int64_t *last) {
        // Takes records until the ring is empty. A negative packetID is treated as the final
        // record.
        while (PacketRecord *record = packetring_dequeue(r->packetring)) {
            if (record->packetID < 0) {
                finished.fetch_add(1);
                // Marking the consumer done is what the stream's EndJob waits for, per the tests
                // below.
                packetring_set_consumer_done(r->packetring);
                return true;
            }
            // Ids must arrive as 1, 2, 3 with no gap or reorder within a stream.
            if (record->packetID != *last + 1) order_errors.fetch_add(1);
            *last = record->packetID;
            records.fetch_add(1);
        }
        return false;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(EndJobThreads, WaitsUntilTheReporterDrainedTheRing) {
    // Drops reports left pending by earlier tests, so this reporter sees only these streams.
    take_pending();
    TestReporter reporter;
    constexpr int kStreams = 3;
    constexpr int64_t kRecords = 20000;
    std::vector<std::thread> streams;
    std::atomic<int> ended{0};
    testing::internal::CaptureStdout();  // the ring size override lines
    testing::internal::CaptureStderr();  // and the too-slow warnings of so small a ring
    // Records are made here: the start-up code builds them on one thread.
    std::vector<SettingsPtr> records;
    for (int k = 0; k < kStreams; ++k) {
        // Records are built before any stream thread starts.
        records.push_back(make_settings(kMode_Client));
        records.back()->num_report_structs = 16;  // far smaller than the stream: producers wait
    }
    for (int k = 0; k < kStreams; ++k) {
        streams.emplace_back([&, k] {
            thread_Settings *s = records[k].get();
            // Each stream builds and posts its own report, then produces into its 16-slot ring
            // while the reporter drains it.
            ReportNode *node = InitIndividualReport(s);
            PostReport(node);
            PacketRecord record{};
            for (int64_t i = 1; i <= kRecords; ++i) {
                record.packetID = i;
                record.packetLen = 100;
                ReportPacket(data_of(node), &record);
            }
            // EndJob returns 1 only after the reporter has taken the final record.
            EXPECT_EQ(EndJob(node, &record), 1);
            // Everything of this stream was taken before EndJob returned.
            EXPECT_EQ(data_of(node)->packetring->consumerdone.load(), 1u);
            EXPECT_TRUE(packetring_empty(data_of(node)->packetring));
            ended.fetch_add(1);
            // Freed only after EndJob, when the reporter no longer touches the ring.
            FreeReport(node);
        });
    }
    for (auto &t : streams) t.join();
    // The captured text is discarded; it only keeps override and warning lines out of the test
    // log.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ended.load(), kStreams);
    EXPECT_EQ(reporter.finished.load(), kStreams);
    // Every record from every stream arrived exactly once: 3 × 20000.
    EXPECT_EQ(reporter.records.load(), static_cast<uint64_t>(kStreams * kRecords));
    EXPECT_EQ(reporter.order_errors.load(), 0u);
}

// Both directions of a full-duplex stream pass the stop barrier; the sum is
// freed once, by the last to leave (ASan checks that nothing is freed twice
// or used after its release).
TEST(EndJobThreads, FullDuplexSumFreedByTheLastDirection) {
    take_pending();
    TestReporter reporter;
    SettingsPtr base = make_settings(kMode_Client, 0, TEST_FULL_DUPLEX);
    SumReport *fd = InitSumReport(base.get(), -1, true);
    base->fullduplex_report = fd;
    int results[2] = {-1, -1};
    std::vector<std::thread> legs;
    for (int k = 0; k < 2; ++k) {
        legs.emplace_back([&, k] {
            thread_Settings *copy = nullptr;
            // Each leg copies base with false, so both legs share the one full-duplex sum through
            // fullduplex_report.
            Settings_Copy(base.get(), &copy, false);
            SettingsPtr s(copy);
            ReportNode *node = InitIndividualReport(s.get());
            PostReport(node);
            PacketRecord record{};
            for (int64_t i = 1; i <= 1000; ++i) {
                record.packetID = i;
                ReportPacket(data_of(node), &record);
            }
            results[k] = EndJob(node, &record);
            // EndJob clears each leg's pointer to the sum, so FreeReport does not touch it.
            EXPECT_EQ(data_of(node)->FullDuplexReport, nullptr);
            FreeReport(node);
        });
    }
    for (auto &t : legs) t.join();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
}

// One direction arrives alone and times out; the late partner still finds the
// sum and frees it.
TEST(EndJobThreads, FullDuplexBarrierTimeoutThenLatePartner) {
    take_pending();
    TestReporter reporter;
    SettingsPtr base = make_settings(kMode_Client, 0, TEST_FULL_DUPLEX);
    SumReport *fd = InitSumReport(base.get(), -1, true);
    // The 3 s minimum timeout bounds how long the lone leg below waits at the barrier.
    ASSERT_EQ(fd->fullduplex_barrier.timeout_s, 3);
    base->fullduplex_report = fd;
    auto leg = [&]() {
        thread_Settings *copy = nullptr;
        Settings_Copy(base.get(), &copy, false);
        SettingsPtr s(copy);
        ReportNode *node = InitIndividualReport(s.get());
        PostReport(node);
        PacketRecord record{};
        record.packetID = 1;
        ReportPacket(data_of(node), &record);
        const int result = EndJob(node, &record);
        FreeReport(node);
        return result;
    };
    testing::internal::CaptureStdout();
    int first = -1;
    // The early leg finishes before the late one starts, so it meets the barrier alone.
    std::thread early([&] { first = leg(); });
    early.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Barrier timeout per full duplex traffic\n");
    // A timed-out leg gets 0 from EndJob and prints the barrier timeout line.
    EXPECT_EQ(first, 0);
    int second = -1;
    std::thread late([&] { second = leg(); });
    late.join();
    // The late leg still finds the sum and completes with 1, so the sum is not freed by the leg
    // that timed out.
    EXPECT_EQ(second, 1);
}

}  // namespace
