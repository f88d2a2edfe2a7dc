// The sending end of a toril test: one Client per stream.
//
// A Client is built by the client thread on the stream's own thread_Settings
// and used only by that thread. Calling order: construct -> my_connect ->
// (start barrier) -> StartSynch -> Run -> destroy. Run prepares the loop
// (InitTrafficLoop), runs the one traffic loop the settings ask for and ends
// the test with FinishTrafficActions. The connect-only test is ConnectPeriodic
// alone.
//
// Ownership: the settings belong to the caller (the thread); the Client owns
// its data report (created by StartSynch, freed when the test ends or by the
// destructor when the test never ran), its frame counter, the payload input
// stream it opened, and the socket once connected (closed at the end of the
// test; a socket handed in with TEST_SERVER_REVERSE is closed likewise).
//
// Per-packet paths (the traffic loops) allocate nothing and format nothing:
// one clock read and one send per packet, or per batch of UDP datagrams due
// together, and each record goes to the reporter through ReportPacket.
#pragma once

#include <cstdint>

#include "common/udpbatch.h"
#include "toril/core/notice.h"
#include "toril/core/settings.h"
#include "toril/endpoints/isochronous.h"
#include "toril/reporting/packetring.h"
#include "toril/reporting/report.h"
#include "common/clock.h"

class Client {
  public:
    explicit Client(thread_Settings *settings);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Creates, configures and connects the socket (TCP: connect_retries + 1
    // attempts 200 ms apart). close_on_fail is accepted for the callers'
    // sake; a failed connect always closes the socket. Posts the settings and
    // connection reports. True when connected.
    bool my_connect(bool close_on_fail = true);
    bool isConnected() const { return connected_; }

    // The connect-only test: repeated connects, each closed at once.
    void ConnectPeriodic();

    // Sends the test header (StartSynch does it when nobody did before) and,
    // for a UDP test in which the server sends, waits for the server to
    // answer (AwaitUdpStart). 0, or -1 when the test cannot start: no server
    // answered, or it refused the test (said on standard error, noted for the
    // exit status). The stream then still goes through StartSynch and Run,
    // which report nothing of it.
    int StartHeader();
    // Creates the stream's report, sends the test header (StartHeader),
    // holds back for a scheduled start, passes the full-duplex start barrier
    // and stamps the start times. 0, or -1 when the full-duplex barrier
    // failed.
    int StartSynch();
    // True once the test is known not to run (see StartHeader, and a
    // server's refusal read later).
    bool start_failed() const { return start_failed_; }
    // Sends the test header (TCP stream start or first UDP datagram).
    // Returns the bytes of the header sent (0 when none went out).
    int SendFirstPayload();
    // Reads the server's test acknowledgement (-X, --trip-times).
    void PeerXchange();

    // Start barrier of parallel streams: true for the last stream to arrive,
    // which releases the others.
    static bool BarrierClient(BarrierMutex *barrier);

    void InitTrafficLoop();
    // InitTrafficLoop, the traffic loop, FinishTrafficActions.
    void Run();
    // Reports an empty record at the current time so interval reports go on
    // while no data flows.
    void PostNullEvent();
    void FinishTrafficActions();
    // post_null: wake the reporter first (not once the report has ended).
    void AwaitServerCloseEvent(bool post_null = true);
    void AwaitServerFinPacket();

    // Fatal construction problem (the thread was asked to stop): nothing to run.
    bool stopped() const { return stopped_; }
    int socket() const { return sock_; }
    ReportNode *report_node() const { return report_node_; }

  private:
    // UDP tests in which the server sends: answers the server's challenge
    // (challenge.h) and, for reverse and full-duplex tests, repeats the
    // first datagram (or the answer) until the server's traffic begins.
    void AwaitUdpStart(int first_len);
    // Traffic loops.
    void RunTCP();
    void RunRateLimitedTCP();
    void RunNearCongestionTCP();
    void RunWriteEventsTCP();
    void RunBounceBackTCP();
    void RunUDP();
    void RunUDPIsochronous();

    // The common stop rule: false when the loop must end.
    bool InProgress();
    // The stop rule without reading input: interrupt, peer gone, end time
    // passed or byte amount used up.
    bool Stopping() const;
    // The server end sending for a peer: true once the peer has refused
    // enough datagrams (err ECONNREFUSED) that nobody is left to receive.
    bool PeerRefused(int err);
    // Hands the record to the reporter (when anyone drains the report) and
    // clears its per-call fields.
    void ReportRecord();
    void ReportRecordKeep();  // as ReportRecord, leaving the record as it is
    void ClearRecord();       // the per-call fields ReportRecord clears
    // Waits for the socket to become writable (EXT_WRITE_PREFETCH); false on
    // timeout or failure.
    bool AwaitWritable();
    int WritableTimeoutUs() const;
    // Fills the TCP burst header of format 8 at the start of buf.
    void WriteBurstHeader(uint32_t burst_id, uint32_t burst_size);
    // One plain TCP write of len bytes from buf into the record; false when
    // the loop must end (fatal error).
    bool WriteTcp(const char *buf, int64_t len);
    // Reads a bounceback reply of size bytes; its first bytes stay in buf.
    int ReadBounceBackReply(int size);
    // One bounceback exchange: go on with the burst, end the burst, or end
    // the test.
    enum class BounceBack { kNext, kEndBurst, kFatal };
    BounceBack BounceBackExchange(uint32_t burst_id, uint16_t bb_flags);
    // Batched UDP sending: the batch (false when datagrams go one by one),
    // how many datagrams are due for a lag, and one send of count of them.
    bool InitSendBatch();
    int DueDatagrams(double lag_ns, double delay_ns) const;
    int SendBatch(int count);
    // True (after a warning, with line_rate_ cleared) when err says that
    // segmentation offload cannot be used.
    bool LineRateRefused(int err);
    // Sends one final UDP datagram with -seqno; returns the bytes written.
    int WriteUdpFin(int64_t seqno);
    void SetSendTimeout(int32_t timeout_us);
    void CloseSocket(const char *action);
    // "[<sock>] ERROR: no server answered at <addr> port <n>: <reason>" on
    // stderr, and the failure noted for the exit status.
    void NoServerAnswered(const char *reason);

    // Server notices (notice.h), for a client whose header said it reads
    // them (EXT_NOTICES). A test that receives nothing else on its socket
    // (it only sends) looks for them every kNoticeCheck_us while it runs
    // (TCP: on every pass until the acknowledgement came, as a refusal comes
    // in its place and ends the connection), after a write the peer refused,
    // and at its end.
    bool WatchesNotices() const;
    // Takes the notices queued on the socket, without waiting (TCP: after
    // the test acknowledgement, which it passes over). Only whole notices
    // are taken; bytes that are none end the watch. True once the server
    // refused the test (start_failed_).
    bool ReadNotices();
    // Takes what n bytes at the head of the TCP stream hold: the
    // acknowledgement, then notices. Returns the bytes taken.
    int TakeNoticeBytes(const uint8_t *head, int n);
    // After a write the peer refused: true when the server refused the test
    // (read here, or by the receiving half of a full-duplex test), so that
    // its reason is said instead of the write's error.
    bool RefusedByServer();

    bool is_udp() const { return settings_->option_flags & OPT_UDP; }
    bool time_mode() const { return settings_->option_flags & OPT_TIME_MODE; }
    bool byte_mode() const {
        return !(settings_->option_flags & OPT_TIME_MODE) &&
               !(settings_->test_flags & TEST_INFINITE);
    }
    // The end of a timed test, for waits that must not outlast it; null otherwise.
    const Timestamp *test_end() const { return time_mode() ? &end_time_ : nullptr; }
    // Bytes a write may carry: len, or in byte mode at most what is left.
    int64_t write_size(int64_t len) const;
    void consume_amount(int64_t bytes);

    thread_Settings *settings_;
    ReportNode *report_node_ = nullptr;
    IndividualReport *report_ = nullptr;
    StreamStats *stats_ = nullptr;
    PacketRecord record_{};
    int sock_ = -1;
    bool connected_ = false;
    bool skip_per_write_reports_ = false;
    bool first_payload_sent_ = false;
    int header_len_ = 0;
    int64_t total_bytes_ = 0;
    int64_t lag_floor_ns_ = 0;
    int refusals_ = 0;
    Timestamp end_time_{};
    Timestamp last_packet_time_{};
    Timestamp now_{};
    char *data_ = nullptr;
    Timestamp connect_start_{};
    Timestamp connect_done_{};
    Isochronous::FrameCounter *frame_counter_ = nullptr;
    bool frame_job_ = false;
    bool peer_closed_ = false;
    Timestamp write_start_{};
    Timestamp frame_time_{};  // start of the current burst or frame
    Timestamp
        start_time_{};  // the report's start time, kept here once the reporter owns the report
    int32_t send_timeout_us_ = 0;
    bool report_drained_ = false;  // someone takes the records of the report
    bool report_posted_ = false;
    bool report_ended_ = false;
    bool itimer_armed_ = false;
    bool stopped_ = false;
    bool opened_input_ = false;
    bool header_done_ = false;  // StartHeader ran
    int header_bytes_ = 0;      // what it sent, counted once the report exists
    bool start_failed_ = false;
    bool watch_notices_ = false;             // see WatchesNotices
    bool watch_fullduplex_refusal_ = false;  // TCP full duplex: see RefusedByServer
    bool ack_taken_ = false;                 // the TCP acknowledgement was read
    Timestamp next_notice_check_{};
    Timestamp eager_notices_until_{};  // TCP: every pass looks until the acknowledgement
    // UDP datagrams sent several per system call.
    UdpSendBatch tx_batch_;
    bool line_rate_ = false;  // segmentation offload sends
};

// Says a server's notice on standard error, once per process for each text:
// "refused by the server: <text>" (the failure noted for the exit status) or
// "trimmed by the server: <text>". True for a refusal. Any thread.
bool client_say_notice(const Notice &notice);
// Whether a server refused a test of this process (its wait for a test back
// then ends). Any thread.
bool client_refused_by_server();
