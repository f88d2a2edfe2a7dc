// TCP side of the probe server.
//
// Two acceptors hold one port: acceptor_v4 for IPv4 and acceptor_v6 for IPv6
// only. Every accepted connection gets a tcpsession, which answers echo
// probes, serves one two-way downlink exchange, answers an address discovery
// request (stun_mode) or stops the program on a stop request.
//
// Everything runs in completion handlers of the io_service given to open, on
// the one thread that runs it; nothing here is thread-safe.
// Sessions own themselves (each pending handler holds a reference) and end
// with their connection; a session never outlives its io_service.
//
// What a peer can hold: the server keeps at most connection_cap()
// connections in all and kMaxConnectionsPerAddress from one address; a new
// connection beyond either closes the quietest one in that scope (the one
// that has sent nothing for longest), so idle connections never lock out a
// new peer. A connection that sends nothing for kIdleTimeoutMs is closed. A
// two-way exchange waits for its returned copy on its own timer (the
// request's limit, at most kMaxTwoWayWaitMs) without holding up anyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vantrip/frontend/asio.h"
#include "vantrip/server/server_log.h"

class tcpsession;
class connection_table;

class tcp_server {
  public:
    static constexpr std::size_t kMaxConnections = 256;
    static constexpr std::size_t kMaxConnectionsPerAddress = 32;
    static constexpr int kIdleTimeoutMs = 10000;
    static constexpr int kMaxTwoWayWaitMs = 60000;

    // kMaxConnections, or fewer when the process may open too few
    // descriptors for that many and the server's own.
    static std::size_t connection_cap();

    // Opens, binds (four attempts 2 s apart) and listens on both acceptors,
    // then starts accepting. Null after a failure, which is logged and whose
    // reason goes to *why; the caller ends the program with status 1.
    static std::unique_ptr<tcp_server> open(asio::io_service &io, uint16_t port, std::string *why);
    // Closes both acceptors and every connection; completions still queued
    // for them do nothing.
    ~tcp_server();

    tcp_server(const tcp_server &) = delete;
    tcp_server &operator=(const tcp_server &) = delete;

  private:
    explicit tcp_server(asio::io_service &io);
    // Each returns false after a failure, which it has logged.
    bool set_up(uint16_t port);
    bool bind_with_retries(asio_tcp::acceptor &acceptor, const asio_tcp::endpoint &endpoint,
                           const char *error_prefix);
    // Logs a failure of the last set-up step; true when there was one.
    bool set_up_failed(const char *prefix);
    void start_accept(asio_tcp::acceptor &acceptor, asio::steady_timer &backoff);
    void handle_accept(asio_tcp::acceptor &acceptor, asio::steady_timer &backoff,
                       const std::shared_ptr<tcpsession> &session, const error_code &error);
    // Makes room for the new connection under the caps and starts it.
    void admit(const std::shared_ptr<tcpsession> &session);

    asio::io_service &io_;
    asio_tcp::acceptor acceptor_v4;
    asio_tcp::acceptor acceptor_v6;
    // Delay the next accept after a failed one (out of descriptors, say), so
    // that a failing accept cannot spin the thread.
    asio::steady_timer backoff_v4_;
    asio::steady_timer backoff_v6_;
    error_code error_;
    // Shared with the sessions, which leave it when they end, even after the
    // server is gone.
    std::shared_ptr<connection_table> connections_;
    // Handlers hold a weak reference: once the server is gone they do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
