// UDP side of the probe server.
//
// socket_v4 and socket_v6 (IPv6 only) hold one port. The server echoes probe
// datagrams, runs two-way downlink exchanges, prints a ProbeResultLine per
// probe and stops the program on a stop request (in stun_mode it ignores
// everything else).
//
// Two-way exchanges are kept per peer (address and port): only a datagram
// from the peer an exchange's data went to is taken as its returned copy,
// and only until the exchange's deadline (the request's own limit, at most
// kMaxTwoWayWaitMs, and a second more); a new request from that peer
// replaces its exchange. No exchange sends its peer more
// than kReflectionFactor times what the peer sent in it: the data needs a
// request at least a third of its size (two_way_request_length), the result
// is held back when request and copy together do not cover it. The table
// holds kMaxTwoWayExchanges in all and kMaxTwoWayExchangesPerAddress from
// one address; a new request beyond either drops the oldest exchange in
// that scope, so a flood costs the flooder its own exchanges first and an
// honest exchange, which lasts a round trip, outlives a long queue.
//
// Everything runs in completion handlers of the io_service given to open, on
// the one thread that runs it; nothing here is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "vantrip/frontend/asio.h"
#include "vantrip/server/protocol.h"
#include "vantrip/server/server_log.h"

class udp_server {
  public:
    static constexpr std::size_t kMaxTwoWayExchanges = 1024;
    static constexpr std::size_t kMaxTwoWayExchangesPerAddress = 32;
    static constexpr int kMaxTwoWayWaitMs = 60000;
    // Added to a request's limit: the copy left the client within its limit.
    static constexpr int kTwoWayGraceMs = 1000;

    // Opens and binds both sockets (four attempts 2 s apart each), then arms
    // the receives. Null after a failure, which is logged and whose reason
    // goes to *why; the caller ends the program with status 1.
    static std::unique_ptr<udp_server> open(asio::io_service &io, uint16_t port, std::string *why);
    // Closes both sockets; completions still queued for them do nothing.
    ~udp_server();

    udp_server(const udp_server &) = delete;
    udp_server &operator=(const udp_server &) = delete;

    // Echo probes and completed two-way exchanges handled so far: the
    // Counter of the result lines.
    long probe_counter() const { return probe_counter_; }

  private:
    using steady = std::chrono::steady_clock;

    // One socket with its own receive buffer and the sender of its last datagram.
    struct channel {
        channel(asio::io_service &io, const char *socket_name) : socket(io), name(socket_name) {}
        asio_udp::socket socket;
        const char *name;  // "socket_v4" or "socket_v6", for log texts
        // kMaxMessageBytes are received at most; the extra byte stays NUL.
        std::array<char, kMaxMessageBytes + 1> recv_buffer_{};
        asio_udp::endpoint sender;
        bool receive_pending = false;
        // The echo is sent from recv_buffer_, so no receive is armed until it is done.
        bool echo_pending = false;
    };

    udp_server(asio::io_service &io, uint16_t port);
    // Each returns false after a failure, which it has logged.
    bool set_up();
    bool bind_with_retries(channel &ch, const asio_udp::endpoint &endpoint);
    bool reopen_v4();
    void start_receive();
    void arm_receive(channel &ch);
    void handle_receive(channel &ch, const error_code &error, std::size_t bytes);
    void handle_echo_probe(channel &ch, std::size_t bytes);
    // One two-way exchange: its data went to peer, the copy is due by deadline.
    struct exchange {
        asio_udp::endpoint peer;
        channel *ch = nullptr;  // the socket of the peer's IP version
        TwoWayDownlinkPacket record;
        std::size_t received = 0;  // bytes the peer sent in this exchange
        std::size_t sent = 0;      // bytes sent to the peer in this exchange
        steady::time_point send_time, deadline;
    };
    using exchange_list = std::list<exchange>;

    void handle_two_way_datagram(channel &ch, std::size_t bytes);
    void start_exchange(channel &ch, std::size_t bytes);
    void finish_exchange(exchange_list::iterator x, std::size_t bytes);
    void make_room(const asio::ip::address &address);
    void erase_exchange(exchange_list::iterator x);
    // Logs a failed send; only a failure that is not the destination's own
    // (unreachable, filtered, an address a forged datagram named) is kept
    // for start_receive, which makes socket_v4 anew.
    void note_send_error(const char *operation, const asio_udp::endpoint &to,
                         const error_code &error);
    void send_stop_reply(channel &ch);
    void handle_donothing(channel &ch, const error_code &error, std::size_t bytes);
    void print_result_line(const char *operation);

    asio::io_service &io_;
    uint16_t port_;
    channel v4_;        // socket_v4
    channel v6_;        // socket_v6
    error_code error_;  // last synchronous socket operation

    // Decides whether an echo probe is answered: any 12-byte datagram sets
    // it, an echo probe's number replaces its id; all 0 means "false packet".
    // Kept apart from the exchanges so that probes cannot alter one.
    TwoWayDownlinkPacket echo_gate_;
    exchange_list exchanges_;  // oldest first
    std::map<asio_udp::endpoint, exchange_list::iterator> by_peer_;
    std::map<asio::ip::address, std::size_t> per_address_;
    ProbeResultLine line_;
    long probe_counter_ = 0;
    std::string message_;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
