// TCP side of the probe server: acceptors and sessions.
//
// Handler flow:
//
//   tcp_server::open  open, options, bind (4 attempts), listen -- any failure: null
//        |
//   start_accept --async_accept--> handle_accept
//        ^                          | ok:      admit (caps: close the quietest
//        |                          |          in scope), session->start, start_accept
//        |                          | error:   console + log, back-off timer
//        +------ back-off timer ----+ aborted: we closed the acceptor, nothing
//
//   tcpsession::start_read --async_read_some--> handle_read
//        ^                                        | error / end of stream: close
//        |                                        | normal mode:
//        |                                        |   two-way request -> process_two_way_downlink
//        |                                        |   stop request    -> stop io_service, close
//        +--- handle_write <--async_write echo ---+   anything else   -> echo
//                                                 | stun mode:
//                                                 |   stop request    -> stop io_service, close
//                                                 |   anything else   -> async_write reply
//                                                 |                     -> handle_reply_write:
//                                                 |                        close
//
//   process_two_way_downlink --async_write data--> handle_data_write
//        --> exchange timer + one async_read_some --> handle_copy / handle_exchange_timer
//        --> finish_two_way --async_write result--> close
//
//   idle timer (whole life of a session) --> handle_idle: nothing heard for
//        kIdleTimeoutMs and no copy awaited: close; else wait again
//
// A session lives as long as a handler holds it; close() ends its socket and
// timers, so that every pending handler completes and lets go of it.
#include "vantrip/server/tcp_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "vantrip/frontend/log.h"
#include "vantrip/frontend/settings.h"
#include "vantrip/server/protocol.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr const char *kTag = "SERVER_TCP";
constexpr int kBindAttempts = 4;
constexpr auto kBindRetryDelay = std::chrono::milliseconds(2000);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kIdleTimeout = std::chrono::milliseconds(tcp_server::kIdleTimeoutMs);

// Length of the text at the start of buf: up to its first NUL, at most len.
std::size_t text_length(const char *buf, std::size_t len) {
    return strnlen(buf, len);
}

}  // namespace

class tcpsession : public std::enable_shared_from_this<tcpsession> {
  public:
    tcpsession(asio::io_service &io, std::shared_ptr<connection_table> connections)
        : io_(io),
          socket_(io),
          idle_timer_(io),
          exchange_timer_(io),
          connections_(std::move(connections)) {}
    ~tcpsession();
    asio_tcp::socket &socket() { return socket_; }
    // Starts serving the connection, which came from address.
    void start(const asio::ip::address &address);
    // Ends the connection; every pending handler then lets go of the session.
    void close();

    const asio::ip::address &address() const { return address_; }
    steady::time_point last_heard() const { return last_heard_; }

  private:
    void start_read();
    void handle_read(const error_code &error, std::size_t bytes);
    void handle_write(const error_code &error);
    void handle_reply_write(const error_code &error);
    void serve_probe(std::size_t bytes);
    void serve_discovery(std::size_t bytes);
    void process_two_way_downlink(TwoWayDownlinkPacket record);
    void handle_data_write(const error_code &error);
    void handle_copy(const error_code &error);
    void handle_exchange_timer(const error_code &error);
    void finish_two_way();
    void arm_idle(steady::duration after);
    void handle_idle(const error_code &error);
    void stop_server();

    asio::io_service &io_;
    asio_tcp::socket socket_;
    asio::steady_timer idle_timer_;
    asio::steady_timer exchange_timer_;
    std::shared_ptr<connection_table> connections_;
    asio::ip::address address_;
    steady::time_point last_heard_;
    bool closed_ = false;
    // kMaxMessageBytes are read at most; the extra byte stays NUL so that the
    // buffer always ends as a text.
    std::array<char, kMaxMessageBytes + 1> data_{};
    std::string reply_;  // address discovery reply while it is written

    // The two-way exchange: its record, the data sent, when it was sent, and
    // whether the returned copy is still awaited.
    TwoWayDownlinkPacket exchange_;
    std::string sent_;
    steady::time_point exchange_start_;
    bool awaiting_copy_ = false;
    uint8_t result_[kTwoWayPacketBytes] = {};
    error_code error_;
};

// The open connections, for the caps. The sessions enter when they start
// and leave when they close; at most a few hundred, so a scan is cheap.
class connection_table {
  public:
    connection_table(std::size_t cap, std::size_t per_address)
        : cap_(cap), per_address_(per_address) {}

    // The connection to close so that one more from address fits (null when
    // it fits), and what was full.
    tcpsession *make_room_for(const asio::ip::address &address, std::string *full) const {
        std::size_t same = 0;
        for (const tcpsession *s : sessions_) same += s->address() == address ? 1 : 0;
        if (same >= per_address_) {
            *full = std::to_string(same) + " connections from " + address.to_string();
            return quietest([&](const tcpsession *s) { return s->address() == address; });
        }
        if (sessions_.size() >= cap_) {
            *full = std::to_string(sessions_.size()) + " connections in all";
            return quietest([](const tcpsession *) { return true; });
        }
        return nullptr;
    }
    void add(tcpsession *session) { sessions_.push_back(session); }
    void remove(tcpsession *session) {
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
    }
    std::vector<tcpsession *> sessions() const { return sessions_; }

  private:
    template <typename In>
    tcpsession *quietest(In in) const {
        tcpsession *found = nullptr;
        for (tcpsession *s : sessions_) {
            if (in(s) && (found == nullptr || s->last_heard() < found->last_heard())) found = s;
        }
        return found;
    }

    std::size_t cap_;
    std::size_t per_address_;
    std::vector<tcpsession *> sessions_;
};

// ---------------------------------------------------------------- tcp_server

std::size_t tcp_server::connection_cap() {
#ifdef _WIN32
    return kMaxConnections;
#else
    // Besides its connections the server holds the standard streams, the
    // event loop's own, two acceptors, two UDP sockets and the log file.
    constexpr rlim_t kOwnDescriptors = 32;
    constexpr rlim_t kLeast = 4;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    if (limit.rlim_cur < kOwnDescriptors + kLeast) return kLeast;
    return static_cast<std::size_t>(
        std::min<rlim_t>(kMaxConnections, limit.rlim_cur - kOwnDescriptors));
#endif
}

std::unique_ptr<tcp_server> tcp_server::open(asio::io_service &io, uint16_t port,
                                             std::string *why) {
    std::unique_ptr<tcp_server> server(new tcp_server(io));
    try {
        if (!server->set_up(port)) {
            *why = server->error_.message();
            return nullptr;
        }
    } catch (const std::exception &e) {
        server_log(kTag, "tcp_server::tcp_server", "Error : exception : ", e.what());
        *why = e.what();
        return nullptr;
    }
    server->start_accept(server->acceptor_v4, server->backoff_v4_);
    server->start_accept(server->acceptor_v6, server->backoff_v6_);
    return server;
}

tcp_server::tcp_server(asio::io_service &io)
    : io_(io),
      acceptor_v4(io),
      acceptor_v6(io),
      backoff_v4_(io),
      backoff_v6_(io),
      connections_(std::make_shared<connection_table>(
          connection_cap(), std::min(connection_cap(), kMaxConnectionsPerAddress))) {}

tcp_server::~tcp_server() {
    error_code ignored_ec;
    acceptor_v4.close(ignored_ec);
    acceptor_v6.close(ignored_ec);
    for (tcpsession *session : connections_->sessions()) session->close();
}

bool tcp_server::set_up_failed(const char *prefix) {
    if (!error_) return false;
    server_log(kTag, "tcp_server::tcp_server", prefix, error_.message());
    return true;
}

bool tcp_server::set_up(uint16_t port) {
    acceptor_v4.open(asio_tcp::v4(), error_);
    if (set_up_failed("ERROR : acceptor_v4.open : ")) return false;
    acceptor_v6.open(asio_tcp::v6(), error_);
    if (set_up_failed("ERROR : acceptor_v6.open : ")) return false;
    acceptor_v4.set_option(asio::socket_base::reuse_address(true), error_);
    if (set_up_failed("ERROR : acceptor_v4.set_option : ")) return false;
    // IPv6 only, so that both acceptors can hold the port; address reuse
    // there too, or a restart fails while IPv6 connections sit in TIME_WAIT.
    acceptor_v6.set_option(asio::ip::v6_only(true), error_);
    if (set_up_failed("ERROR : acceptor_v6.set_option : ")) return false;
    acceptor_v6.set_option(asio::socket_base::reuse_address(true), error_);
    if (set_up_failed("ERROR : acceptor_v6.set_option : ")) return false;
    if (!bind_with_retries(acceptor_v4, asio_tcp::endpoint(asio_tcp::v4(), port),
                           "ERROR : acceptor_v4.bind : ") ||
        !bind_with_retries(acceptor_v6, asio_tcp::endpoint(asio_tcp::v6(), port),
                           "ERROR : acceptor_v6.bind : "))
        return false;
    acceptor_v4.listen(asio::socket_base::max_listen_connections, error_);
    if (set_up_failed("ERROR : acceptor_v4.listen : ")) return false;
    acceptor_v6.listen(asio::socket_base::max_listen_connections, error_);
    return !set_up_failed("ERROR : acceptor_v6.listen : ");
}

bool tcp_server::bind_with_retries(asio_tcp::acceptor &acceptor, const asio_tcp::endpoint &endpoint,
                                   const char *error_prefix) {
    for (int count = 0;; ++count) {
        acceptor.bind(endpoint, error_);
        if (!error_) return true;
        if (count == kBindAttempts - 1) {
            server_log(kTag, "tcp_server::tcp_server", "Could not bind... exiting ");
            return false;
        }
        server_log(kTag, "tcp_server::tcp_server", error_prefix, error_.message());
        server_log(kTag, "tcp_server::tcp_server", "Trying to bind again.. ", count + 1);
        std::this_thread::sleep_for(kBindRetryDelay);
    }
}

void tcp_server::start_accept(asio_tcp::acceptor &acceptor, asio::steady_timer &backoff) {
    auto session = std::make_shared<tcpsession>(io_, connections_);
    std::weak_ptr<int> alive = alive_;
    acceptor.async_accept(session->socket(),
                          [this, alive, &acceptor, &backoff, session](const error_code &error) {
                              if (alive.expired()) return;
                              handle_accept(acceptor, backoff, session, error);
                          });
}

void tcp_server::handle_accept(asio_tcp::acceptor &acceptor, asio::steady_timer &backoff,
                               const std::shared_ptr<tcpsession> &session,
                               const error_code &error) {
    if (error == asio::error::operation_aborted) return;  // we closed the acceptor
    if (!error) {
        admit(session);
        start_accept(acceptor, backoff);
        return;
    }
    server_console(error.message(), "<", error.value(), "new_session 2");
    server_log(kTag, "tcp_server::handle_accept", "ERROR : ", error.message(), "\n");
    // The session that received no connection is released with this handler.
    std::weak_ptr<int> alive = alive_;
    backoff.expires_after(kAcceptBackoff);
    backoff.async_wait([this, alive, &acceptor, &backoff](const error_code &timer_error) {
        if (alive.expired() || timer_error) return;
        start_accept(acceptor, backoff);
    });
}

void tcp_server::admit(const std::shared_ptr<tcpsession> &session) {
    error_code error;
    const asio_tcp::endpoint peer = session->socket().remote_endpoint(error);
    if (error) {
        // Gone before we could see its address: this connection only.
        server_log(kTag, "tcp_server::handle_accept",
                   "ERROR : socket.remote_endpoint : ", error.message());
        session->close();
        return;
    }
    std::string full;
    if (tcpsession *quietest = connections_->make_room_for(peer.address(), &full)) {
        server_notice("closed the quietest connection, from ", quietest->address(),
                      ", for one from ", peer.address(), ": ", full);
        server_log(kTag, "tcp_server::handle_accept", "ERROR : connection from ",
                   quietest->address(), " closed: ", full);
        quietest->close();
    }
    session->start(peer.address());
}

// ---------------------------------------------------------------- tcpsession

tcpsession::~tcpsession() {
    connections_->remove(this);
}

void tcpsession::start(const asio::ip::address &address) {
    address_ = address;
    last_heard_ = steady::now();
    connections_->add(this);
    arm_idle(kIdleTimeout);
    start_read();
}

void tcpsession::close() {
    if (closed_) return;
    closed_ = true;
    awaiting_copy_ = false;
    error_code ignored_ec;
    socket_.close(ignored_ec);
    idle_timer_.cancel(ignored_ec);
    exchange_timer_.cancel(ignored_ec);
    connections_->remove(this);
}

void tcpsession::arm_idle(steady::duration after) {
    idle_timer_.expires_after(after);
    auto self = shared_from_this();
    idle_timer_.async_wait([self](const error_code &error) { self->handle_idle(error); });
}

void tcpsession::handle_idle(const error_code &error) {
    if (error == asio::error::operation_aborted || closed_) return;
    const steady::time_point due = last_heard_ + kIdleTimeout;
    const steady::time_point now = steady::now();
    // The exchange waits on a timer of its own; a peer heard from since the
    // timer was set gets the rest of its time.
    if (awaiting_copy_) {
        arm_idle(kIdleTimeout);
        return;
    }
    if (now < due) {
        arm_idle(due - now);
        return;
    }
    server_log(kTag, "tcpsession::handle_idle", "ERROR : connection from ", address_,
               " closed: nothing received for ", tcp_server::kIdleTimeoutMs, " ms");
    close();
}

void tcpsession::start_read() {
    if (closed_) return;
    data_.fill(0);
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(data_.data(), kMaxMessageBytes),
        [self](const error_code &error, std::size_t bytes) { self->handle_read(error, bytes); });
}

void tcpsession::handle_read(const error_code &error, std::size_t bytes) {
    if (error == asio::error::operation_aborted || closed_) return;  // we closed the socket
    if (error) {
        // End of stream, reset or any other failure ends this connection only.
        server_log("VANTRIP", "", "\nWaiting for next connection....");
        close();
        return;
    }
    last_heard_ = steady::now();
    bytes = std::min(bytes, kMaxMessageBytes);
    if (stun_mode)
        serve_discovery(bytes);
    else
        serve_probe(bytes);
}

void tcpsession::serve_probe(std::size_t bytes) {
    const auto *raw = reinterpret_cast<const uint8_t *>(data_.data());
    TwoWayDownlinkPacket request;
    if (bytes == kTwoWayPacketBytes) {
        decode_two_way(raw, bytes, &request);
        server_console("recd sequenceNo=", request.id);
    }
    const bool two_way = is_tcp_two_way_request(raw, bytes);
    bool refused = false;
    // The exchange reads the returned data into data_; keep the request for
    // the message handler.
    char request_text[kTwoWayPacketBytes + 1] = {};
    if (two_way) {
        std::memcpy(request_text, data_.data(), kTwoWayPacketBytes);
        server_console("recd packetSize=", request.size);
        server_console("recd delayMs=", request.time);
        if (request.size < 0 || static_cast<std::size_t>(request.size) > kMaxMessageBytes) {
            refused = true;
            server_log(kTag, "tcpsession::process_two_way_downlink",
                       "ERROR : two-way request refused: packetSize out of 0..4096 sequenceNo=",
                       request.id, " packetSize=", request.size, " delayMs=", request.time);
        } else {
            process_two_way_downlink(request);
        }
    } else {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(data_.data(), bytes),
                          [self](const error_code &write_error, std::size_t) {
                              self->handle_write(write_error);
                          });
    }

    server_log_status("SERVER_TCP : MESSAGE RECEIVED");
    std::string message;
    if (process_reply(two_way ? request_text : data_.data(), bytes, message) == 3) {
        stop_server();
        return;
    }
    server_log(kTag, "tcpsession::handle_read", "Received TCP paket ", message.substr(0, 1),
               " with ", bytes, " bytes");
    server_log_status("SERVER_TCP : MESSAGE SENT");
    if (refused) close();  // one exchange per connection, and this one is not served
}

void tcpsession::handle_write(const error_code &error) {
    if (error || closed_) {  // the peer is gone (or we closed): the session ends
        close();
        return;
    }
    start_read();
}

// The exchange waits on its own timer and read, so that exchanges of other
// peers, and every other connection, go on meanwhile. Its timed read is one
// read: the copy counts when that read brings exactly size characters of
// text; otherwise the wait runs to the limit (as the client's timed read).
void tcpsession::process_two_way_downlink(TwoWayDownlinkPacket record) {
    server_log_status("tscpsession::process_two_way_downlink..");
    exchange_ = record;
    sent_ = probe_payload(record.id, record.size);
    exchange_start_ = steady::now();
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(sent_), [self](const error_code &error, std::size_t) {
        self->handle_data_write(error);
    });
}

void tcpsession::handle_data_write(const error_code &error) {
    if (closed_) return;
    if (error) {
        // Nothing will come back on a connection that failed; do not wait.
        server_log(kTag, "tcpsession::process_two_way_downlink",
                   "ERROR : write : ", error.message());
        close();
        return;
    }
    data_.fill(0);
    awaiting_copy_ = true;
    const int limit_ms = std::clamp<int>(exchange_.time, 0, tcp_server::kMaxTwoWayWaitMs);
    exchange_timer_.expires_after(std::chrono::milliseconds(limit_ms));
    auto self = shared_from_this();
    exchange_timer_.async_wait(
        [self](const error_code &timer_error) { self->handle_exchange_timer(timer_error); });
    socket_.async_read_some(
        asio::buffer(data_.data(), kMaxMessageBytes),
        [self](const error_code &read_error, std::size_t) { self->handle_copy(read_error); });
}

void tcpsession::handle_copy(const error_code &error) {
    if (!awaiting_copy_) return;  // the wait is over (or we closed)
    if (error == asio::error::operation_aborted) return;
    // A peer that reset or closed sends nothing more: no use waiting.
    if (error) {
        finish_two_way();
        return;
    }
    last_heard_ = steady::now();
    const bool complete =
        text_length(data_.data(), kMaxMessageBytes) == static_cast<std::size_t>(exchange_.size);
    if (complete || steady::now() >= exchange_timer_.expiry()) finish_two_way();
}

void tcpsession::handle_exchange_timer(const error_code &error) {
    if (error == asio::error::operation_aborted || !awaiting_copy_) return;
    finish_two_way();
}

void tcpsession::finish_two_way() {
    awaiting_copy_ = false;
    const steady::time_point end = steady::now();
    error_code ignored_ec;
    exchange_timer_.cancel(ignored_ec);
    socket_.cancel(ignored_ec);  // a read still pending ends as aborted
    server_console("Recd data of size", text_length(data_.data(), kMaxMessageBytes));

    TwoWayDownlinkPacket record = exchange_;
    if (std::strncmp(sent_.c_str(), data_.data(), static_cast<std::size_t>(record.size)) == 0) {
        record.time = round_trip_ms(
            std::chrono::duration_cast<std::chrono::microseconds>(end - exchange_start_).count());
    } else {
        server_log(kTag, "tcpsession::process_two_way_downlink", "Sent data:", sent_, "\n",
                   "Recd data:", data_.data());
        record.time = -1;
    }
    encode_two_way(record, result_);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(result_), [self](const error_code &, std::size_t) {
        self->close();  // one exchange per connection
    });
    server_log_status("tscpsession::process_two_way_downlink");
}

void tcpsession::serve_discovery(std::size_t bytes) {
    server_log_status("SERVER_TCP : MESSAGE RECEIVED");
    server_log(kTag, "tcpsession::handle_read", "MESSAGE RECEIVED FROM CLIENT : ",
               std::string(data_.data(), text_length(data_.data(), bytes)));
    std::string message;
    if (process_reply(data_.data(), bytes, message) == 3) {
        stop_server();
        return;
    }
    const asio_tcp::endpoint peer = socket_.remote_endpoint(error_);
    if (error_) {
        // The client left before we could see its address: this connection only.
        server_log(kTag, "tcpsession::handle_read",
                   "ERROR : socket.remote_endpoint : ", error_.message());
        close();
        return;
    }
    reply_ = stun_reply(message.data(), message.size(), peer.address().to_string(), peer.port());
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(reply_),
                      [self](const error_code &write_error, std::size_t) {
                          self->handle_reply_write(write_error);
                      });
    server_log_status("SERVER_TCP : MESSAGE SENT");
    server_log("VANTRIP", "", "\nWaiting for next connection....");
}

void tcpsession::handle_reply_write(const error_code &) {
    close();  // one request per connection, whether the reply went out or not
}

void tcpsession::stop_server() {
    io_.stop();
    error_code error;
    socket_.close(error);
    if (error) server_log(kTag, "tcpsession::handle_read", "ERROR : ", error.message());
    close();
    server_console("Server Closed..");
    server_log_status("SERVER_TCP : CLOSED");
}
