// quarvel's listener: the listening socket, one test taken after another, the
// test header of each, one server thread per test (with the reverse-direction
// client of a dual or tradeoff test), the list of clients under test, and the
// single-threaded UDP server (-U).
//
// Objects and ownership:
//   Listener       one per listener record, made and destroyed by
//                  listener_spawn on the listener's thread. Its record belongs
//                  to the thread wrapper; a socket handed to a server thread is
//                  no longer the listener's.
//   Toril_ListEntry one per test under way, in the process-wide list clients
//                  (newest first) under clients_mutex; the entry is made by
//                  the listener and deleted by the test's server at its end.
//                  Each entry holds a reference to its group report.
//
// Threads: listener_spawn runs on a listener thread; the list functions need
// clients_mutex held by the caller (Toril_destroy runs at exit).
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "quarvel/notice.h"
#include "quarvel/settings.h"

struct GroupReport;

// Longest test header on the wire (TCP; at offset 12 of a UDP datagram).
constexpr int kTestHeaderBytes = 36;
// Offset of the test header inside a UDP datagram (after the datagram header).
constexpr int kUdpHeaderBytes = 12;

// Test header flags word.
constexpr uint32_t HDR_RUN_NOW_FLAG = 0x80000000;  // the client asks for a reverse test
constexpr uint32_t HDR_DUALTEST = 0x00000001;      // reverse test at once (else tradeoff)
constexpr uint32_t HDR_RATE_PPS = 0x00000002;      // the rate word is packets per second

struct Toril_ListEntry {
    sockaddr_storage address;  // all 128 bytes: family, port, address
    GroupReport *group;        // shared by all tests of one host
    thread_Settings *record;   // set by the single-threaded server only
    Toril_ListEntry *next;
    bool started = false;  // single-threaded server: a datagram after the first came
};

extern Toril_ListEntry *clients;
extern pthread_mutex_t clients_mutex;

// Inserts entry at the front of *list.
void Toril_pushback(Toril_ListEntry *entry, Toril_ListEntry **list);
// The first entry with the same family, address and port, or null.
Toril_ListEntry *Toril_present(const sockaddr_storage *address, Toril_ListEntry *list);
// The first entry with the same family and address (port ignored), or null.
Toril_ListEntry *Toril_hostpresent(const sockaddr_storage *address, Toril_ListEntry *list);
// Unlinks and frees the first entry with the same family, address and port.
void Toril_delete(const sockaddr_storage *address, Toril_ListEntry **list);
// Frees every entry; *list becomes null.
void Toril_destroy(Toril_ListEntry **list);

// Process clean-up of the listener's objects (the client list).
void listener_process_cleanup();

// The reverse-direction client of an accepted test, from its test header
// (header_len bytes at header, big-endian words). *client = null when the
// header asks for none, is shorter than the flags word, or asks for a reverse
// test outside the bounds above (a warning names the lie).
void Settings_GenerateClientSettings(const thread_Settings *server, thread_Settings **client,
                                     const uint8_t *header, int header_len);

// Trims a return test made by Settings_GenerateClientSettings to a server's
// limits (buffer, window, time, and the rate of each stream: UDP always, TCP
// when --max-send-rate was given, a TCP test that names no rate then getting
// its share), one line on standard error for each value trimmed. False, with its line, when it asks
// for more streams than max_streams: the return test is refused. Each line's
// notice for the client (quarvel/notice.h) is added to notices when given.
bool Settings_LimitReturnTest(thread_Settings *client, const ServerLimits &limits,
                              std::vector<Notice> *notices = nullptr);

class Listener {
  public:
    explicit Listener(thread_Settings *settings);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    void Listen();
    void McastJoin();
    void Run();
    void Accept(thread_Settings *record);
    void UDPSingleServer();
    // Body of the hello thread.
    void PrintHello1();

  private:
    // A TCP connection whose test header is still arriving.
    struct WaitingHeader {
        int fd;
        sockaddr_storage peer;
        socklen_t peer_len;
        int64_t deadline_ms;  // monotonic: the header's time ends here
        int got;
        uint8_t header[kTestHeaderBytes];
    };

    bool timed() const;
    bool limited() const;
    bool host_rejected(thread_Settings *record);
    bool single_client_check(const thread_Settings *record);
    // Enters the record's peer in the client list (under clients_mutex);
    // true when it opens a new group (no test of its host is under way).
    bool add_client(thread_Settings *record, bool keep_record);
    int read_tcp_header(int sock);
    void start_reverse(thread_Settings *record, const uint8_t *header, int header_len,
                       bool single_udp);
    // UDP: true when the first datagram in buf (len bytes) asks for a return
    // test without having shown that its sender receives; it got a challenge.
    bool challenge_first(const thread_Settings *record, int len);
    bool wants_return(const uint8_t *header, int header_len) const;
    // Enters the record's peer in the peer counts (connection and test);
    // false, with the refusal line, when a limit is reached. A UDP sender
    // whose datagram (len bytes in buf) asks for notices is told why.
    bool admit(thread_Settings *record, int len = 0);
    // The test header (header_len bytes) asks for the server's notices.
    bool reads_notices(const uint8_t *header, int header_len) const;
    // Tells record's peer each notice (TCP on its connection; UDP in
    // datagrams no longer than answered_len, the request's length).
    void tell(const thread_Settings *record, const std::vector<Notice> &notices,
              size_t answered_len) const;
    void unadmit(thread_Settings *record);
    // Starts the test of server (its socket and peer set), with the return
    // test its header asks for; the next record is made.
    bool take_test(const uint8_t *header, int header_len, bool udp);
    // TCP outside NAT mode: accepting and reading headers in one poll loop.
    void run_tcp();
    void accept_tcp_burst();
    void read_waiting(size_t index);
    void drop_waiting(size_t index, const char *why);
    void begin_tcp_test(int fd, const sockaddr_storage &peer, socklen_t peer_len,
                        const uint8_t *header, int header_len);
    void new_server_record();
    // A unicast UDP listener without --share-port: it holds its port alone.
    bool claims_udp_port() const;
    // The listening socket has become a UDP test's; a new one takes its place.
    void hand_over_udp_socket();
    void set_sock(int sock);
    bool accept_udp(thread_Settings *record);
    bool accept_nat_tcp(thread_Settings *record);
    bool wait_readable(int sock);
    bool wait_return_test();
    [[noreturn]] void single_udp_exit();
    // The single-threaded server's local address towards record's peer
    // (its socket is not connected to any one peer).
    void local_address_towards(thread_Settings *record) const;

    int32_t accepts_left;
    thread_Settings *settings;
    uint8_t *buf;
    int32_t buf_size;
    thread_Settings *server;
    Timestamp end_time;
    Timestamp start_time;
    bool host_restricted;
    int64_t started_ms;          // monotonic
    bool stopped = false;        // a failure ended the listener
    bool port_claimed = false;   // a socket of ours holds the UDP port alone
    int first_len = 0;           // bytes of the first datagram of a UDP test
    sockaddr_storage peer_host;  // the one host served while restricted
    std::vector<WaitingHeader> waiting;
};

// The listener thread's body: constructs the Listener, runs it, destroys it.
void listener_spawn(thread_Settings *settings);
