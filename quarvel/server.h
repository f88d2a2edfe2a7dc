// quarvel's server thread: receives one test's traffic, hands every read to
// the reporter and, for UDP, answers the client's final datagram with the
// server report.
//
// A Server is made and destroyed by server_spawn on the test's own thread; its
// record belongs to the thread wrapper, the socket in it to the Server, which
// closes it. A peer that lies or stops costs only this test: short datagrams
// carry no numbers and count as empty reads, a test that hears nothing for
// kServerIdleLimitUdp_s (UDP; --idle-timeout when shorter) or --idle-timeout
// (TCP) ends, and a UDP test whose sender never sends a second datagram ends
// after three seconds. A test of a peer (not the return test a client of our
// own asked for) ends at the latest ten seconds after --max-test-time.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "quarvel/settings.h"

struct TransferInfo;
struct PacketReport;

// Bytes of the full server report (offsets 0 to 111).
constexpr int kServerReportFullBytes = 112;
// The transit M2 as a 64-bit count of microseconds squared (high word, low
// word), in a datagram long enough for it, when the field at 84 cannot hold
// it: that field's whole part is 32 bits, passed after a few hundred transits
// milliseconds apart. Our client sends zeros there in its final datagram, so
// a server that does not write them leaves zeros; an older client never
// reads them. The reader takes the count only with the field at 84 saturated.
constexpr int kServerReportWideM2Offset = 112;
constexpr int kServerReportWideM2End = 120;
// Offset of the flags word, where the report proper begins.
constexpr int kServerReportFlagsOffset = 12;
// End of the short report of the single-threaded server (offsets 12 to 51).
constexpr int kServerReportShortEnd = 52;
constexpr uint32_t kServerReportFlag = 0x80000000;

constexpr int kServerIdleLimitUdp_s = 10;

// Writes the full server report (offsets 12 to 111) from final statistics into
// buf, which holds len bytes, at least kServerReportFullBytes.
void server_report_fill(uint8_t *buf, const TransferInfo &info,
                        size_t len = kServerReportFullBytes);
// Writes the short report (offsets 12 to 51) into buf (at least 52 bytes).
void server_report_fill_short(uint8_t *buf, const TransferInfo &info);

// The receive time-out of a server socket in microseconds: half the report
// interval, or amount x 500 for a timed test (a twentieth of its time); 0 for none.
int64_t server_receive_timeout_us(const thread_Settings *settings);

class Server {
  public:
    explicit Server(thread_Settings *settings);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void Run();
    void write_UDP_AckFIN();

  private:
    // Where a test's receiving stands.
    struct RunState {
        bool udp = false;
        bool anything_received = false;
        bool final_seen = false;  // the client's final datagram ended the test
        bool time_ended = false;  // the server's own -t did, while datagrams came
        bool peer_closed = false;
        bool short_seen = false;  // a datagram without a header was said once
        bool done = false;
    };
    void PrepareReceive(bool udp);
    void EndTooLong(bool udp);
    bool TakeDatagram(DataReport *report, PacketReport *record, const uint8_t *data, int length,
                      const Timestamp &when, RunState *st);
    void FinishRun(DataReport *report, PacketReport *record, const RunState &st);
    int receive(Timestamp *arrival, bool *timestamped);
    // Leaves the peer counts and the return test; peer_closed: the traffic
    // ended with the peer's end of data.
    void leave(bool peer_closed);

    thread_Settings *settings;
    uint8_t *buf;
    int32_t buf_size;
    Timestamp end_time;
    Timestamp start_time;
    int last_len_ = 0;  // bytes of the last datagram read
};

// The server thread's body: constructs the Server, runs it, destroys it.
void server_spawn(thread_Settings *settings);
