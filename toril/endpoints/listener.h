// The listener of a toril server: one per listening port, on its own thread
// (also on a dual or tradeoff client, for the connection back).
//
// It owns the listening socket (TCP) or the receiving socket of the next test
// (UDP: each first datagram's socket is handed to that test's server and a
// new one is made), accepts a test, reads and checks the client's test
// header into a deep copy of its settings, prepares L2 capture when asked,
// builds the sending record of reverse, full-duplex, dual and tradeoff tests,
// posts the ConnectionReport and starts the test's thread(s).
//
// Ownership: the listener's settings belong to its thread; the record of the
// test being prepared (server) belongs to the listener until thread_start_all
// hands it to its thread. The listening socket is closed by the destructor.
// A TCP test's header is awaited by the listener itself, many connections at
// once (poll): a connection is read only once its whole header is queued, so
// a silent or trickling client costs only its own connection, for the
// header timeout, and never delays another's. Only a bounceback message
// larger than a socket buffer is read on a short-lived thread of its own
// (the record goes with it); the listener waits for those before it ends.
//
// A UDP test in which the server would send starts only once its client has
// answered a challenge (challenge.h): forged first datagrams leave no state.
// Every test takes an admission place first (server_limits.h).
//
// A peer that lies, stalls or resets costs only its own test: the listener
// warns, drops that test (with a ConnectionReport when the header was
// refused) and goes on.
#pragma once

#include <sys/socket.h>

#include <csignal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "toril/core/server_limits.h"
#include "toril/core/settings.h"
#include "common/clock.h"

class Listener {
  public:
    explicit Listener(thread_Settings *settings);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Accepts tests until interrupted, out of accepts or past the listen time.
    void Run();

    // Creates, configures and binds the socket (and listens or joins the
    // multicast group). False after the warning when the listener must stop.
    bool my_listen();
    // The socket part of my_listen: creates, configures and binds it, or
    // takes the one already in settings->sock (bound before the process
    // detached). False after the warning.
    bool Bind();
    // Binds settings' listening socket now, on the caller's thread, and
    // leaves it in settings->sock for the listener that runs later. False
    // after the warning ("listener bind failed: ...").
    static bool BindEarly(thread_Settings *settings);
    void take_bound_port(int fd);
    bool my_multicast_join();
    // Accepts one test into record; its socket, or 0 or less for none. -1
    // also means the listener must stop (a receive error on its socket).
    int my_accept(thread_Settings *record);
    int udp_accept(thread_Settings *record);
    int tuntap_accept(thread_Settings *record);
    // Packet socket and filters of an L2-checked UDP test. False on failure.
    bool L2_setup(thread_Settings *record, int sock);
    // Reads and applies the client's header. False drops the test. A TCP
    // header that wants the test acknowledgement gets it at once, or, with
    // defer_ack, sets *defer_ack and the caller sends it once the test is
    // taken.
    bool apply_client_settings(thread_Settings *record, bool *defer_ack = nullptr);
    bool apply_client_settings_udp(thread_Settings *record);
    bool apply_client_settings_tcp(thread_Settings *record, bool *defer_ack = nullptr);
    // The test acknowledgement (TCP).
    void client_test_ack(thread_Settings *record);

    int listening_socket() const { return sock; }

  private:
    bool StopRequested() const;
    bool WaitReadable();
    // TCP headers are awaited on the listener's own thread, many at once:
    // waits up to a moment for the listening socket or a pending header;
    // true when a connection waits to be accepted.
    bool PollTcp();
    bool PolledTcp() const;
    void QueueHeader(thread_Settings *record);
    // 1: the whole header (and key or bounceback message) is queued on the
    // socket; 0: not yet; -1: the peer closed or failed; 2: complete only
    // after more bytes than a socket buffer holds (read on a thread aside).
    int HeaderReady(const thread_Settings *record) const;
    void DropPendingHeaders();
    bool UdpAsksToSend(const char *data, int len) const;
    void UdpChallenge(const sockaddr_storage &peer, socklen_t peer_len);
    void DropTest(thread_Settings *record, bool post_report);
    bool ReadsHeaderAside(const thread_Settings *record) const;
    bool StartHeaderReader(thread_Settings *record);
    void AwaitHeaderReaders(bool interrupted);
    // start_mask: the signal mask the test's threads start with (null: the
    // caller's own).
    void FinishAccept(thread_Settings *record, const sigset_t *start_mask = nullptr);
    // told: what the client is told of its test's trims (null when it reads
    // no notices); the notice goes out before the test's threads start.
    void StartTest(thread_Settings *record, LimitNotes *told);
    // Whether the client of record said it reads notices (HDR_NOTICES) and a
    // notice can reach it on the test's socket.
    bool PeerReadsNotices(const thread_Settings *record) const;
    // A notice of kind with text to the client of record (notice.h): on the
    // TCP connection, or from the test's UDP port and no longer than the
    // client's first datagram.
    void TellPeer(const thread_Settings *record, uint32_t kind, const char *text);
    // Drops a test refused over a limit. A client that reads notices (told)
    // gets the refusal, on TCP followed by the connection's end.
    void RefuseTest(thread_Settings *record, const LimitNotes *told);
    // Closes the connection of a refused test once its client had the
    // notice (any thread); CloseAllRefused closes those still waiting.
    void CloseRefused(int fd);
    static bool DropUnread(int fd, size_t *dropped);
    void CloseAllRefused();
    bool ReadBounceBack(thread_Settings *record);
    bool CheckPermitKey(thread_Settings *record, uint32_t flags, int hdr_len);
    // UDP tests on a listening socket that stays with the listener (every
    // unicast UDP listener without a tap device).
    bool KeepsUdpSocket() const;
    // True when the UDP listening socket holds its port alone (no
    // --share-port): it is bound without address reuse.
    bool ClaimsUdpPort() const;
    uint16_t UdpPort() const;
    int udp_accept_kept(thread_Settings *record);
    int udp_accept_handoff(thread_Settings *record);
    void UdpDispatch(int len, const sockaddr_storage &peer, socklen_t peer_len,
                     const Timestamp &arrival);
    void UdpDrain(int fd);
    int UdpStreamSocket(const sockaddr_storage &peer, socklen_t peer_len);

    // A UDP test whose first datagram came and whose connected socket is
    // open, waiting for its turn to be accepted.
    struct PendingUdp {
        std::vector<char> first;
        sockaddr_storage peer;
        socklen_t peer_len;
        Timestamp arrival;
        int sock;
        int first_len;  // bytes of the first datagram as the client sent it
        AdmissionTicket *admission;
    };
    // A TCP test whose header has not all arrived yet.
    struct PendingHeader {
        thread_Settings *record;
        int64_t deadline_us;  // monotonic
        int64_t recheck_us;   // a partial header is looked at again then
    };
    std::vector<PendingHeader> pending_headers;
    // Refused connections kept until their client closes (CloseRefused).
    struct Closing {
        int fd;
        int64_t deadline_us;  // monotonic
        size_t dropped;       // bytes read and dropped so far
    };
    std::mutex closing_mutex;
    std::vector<Closing> closing;
    std::deque<PendingUdp> pending_udp;
    // Sockets of the TCP tests whose headers are being read aside.
    std::mutex readers_mutex;
    std::condition_variable readers_done;
    std::vector<int> header_readers;
    std::vector<char> udp_scratch;

    int accepts_left = -1;
    int sock = -1;
    thread_Settings *settings;
    thread_Settings *server = nullptr;
    Timestamp start_time{};
    Timestamp end_time{};
    bool has_end_time = false;
};
