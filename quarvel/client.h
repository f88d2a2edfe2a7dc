// quarvel's client: one traffic stream towards a server.
//
// A Client opens the path (classic: it connects to host; NAT mode -E: it waits
// on its fixed port client_local_port for the server, which connects out over
// TCP or sends a UDP hello, and then uses that path), sends the test header,
// sends TCP or UDP traffic for a time or a byte count, and ends a UDP test
// with the final datagram exchange that brings back the server's report.
//
// Ownership: the record belongs to the client's thread (the thread wrapper
// destroys it); the Client owns its socket and buffer and frees them when it
// is destroyed. A fatal step calls thread_stop on the record, which ends the
// thread in the running program; where no thread of the library runs the
// record (tests), the Client marks itself stopped and every later step does
// nothing. Only the client's own thread uses a Client.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/clock.h"
#include "common/extractor.h"
#include "quarvel/reporter.h"
#include "quarvel/settings.h"

class Client {
  public:
    // Records the start time, fills the buffer with the pattern, opens the
    // file input, Connect, then posts the settings report.
    explicit Client(thread_Settings *settings);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Opens the path to the server (called by the constructor).
    void Connect();
    // Sends the test header (TCP), or writes it into every datagram (UDP).
    void InitiateServer();
    // Runs the test.
    void Run();
    void RunTCP();
    void RunRateLimitedTCP();
    // The final UDP exchange: the final datagram until the server's report comes.
    void write_UDP_FIN();
    // A TCP client of a dual or tradeoff test, its own half sent: closes its
    // sending side and keeps the connection open while its return test is
    // under way (see return_side_busy).
    void HoldForReturnTest();

    // A TCP client of a plain test, its own half sent: closes its sending
    // side and waits (about two round trips) for the server to close, taking
    // any notice the server sent before (quarvel/notice.h).
    void AwaitServerEnd();

    // False once a fatal step has stopped the client.
    bool running() const { return !stopped_; }

  private:
    void stop();
    // "[<sock>] ERROR: no server answered at <addr> port <n>: <reason>" on
    // stderr, and the failure noted for the exit status.
    void NoServerAnswered(const char *reason);
    void RunUDP(int64_t timeout_us);
    void report_tcp_total(DataReport *report, int64_t total);
    // Waits up to wait_ms for the server's challenge; when one comes, sends
    // first (the test's first datagram as sent; empty: no answer) back as the
    // answer with its cookie. Notices that come are taken on the way.
    // Returns the milliseconds spent.
    int64_t await_challenge(std::vector<uint8_t> &first, int wait_ms);
    // A server's notice in len bytes at data: printed, and noted (true); any
    // other bytes: false.
    bool take_notice(const uint8_t *data, size_t len);
    // TCP: takes the notices at the head of what the server sent, leaving
    // anything else unread. True when one came.
    bool take_tcp_notices();

    thread_Settings *settings_;
    char *buf_ = nullptr;  // at least buf_len bytes, never fewer than a full header
    int sock_ = -1;
    int listen_sock_ = -1;  // NAT TCP: the socket the server's connection came to
    PayloadInput input_;    // file input (-F, -I), empty when none
    bool stopped_ = false;
    // A server's return stream whose peer has gone: closed with a reset, so
    // that nothing it still has queued goes out.
    bool abort_ = false;
    // A constructor left by unwinding would never free what it had taken, so
    // a fatal step inside it only marks the client stopped.
    bool constructed_ = false;
    // The group of the client's streams, and whether this stream has taken
    // its start with them (its report began): one that ends before leaves
    // the group, so that the others do not wait for it.
    GroupReport *group_ = nullptr;
    bool started_ = false;
    // A notice refused or ended the test: it sends no more, and a UDP test
    // waits for no report.
    bool notice_stop_ = false;
    Timestamp start_time_ = {};
    Timestamp last_packet_time_ = {};
    Timestamp end_time_ = {};
};

// The client thread's body: construct, InitiateServer, Run, destroy.
void client_spawn(thread_Settings *settings);
