// UDP side of the probe server.
//
// Handler flow (each socket has one receive or one echo send pending, never both):
//
//   udp_server::open  open, options, bind (4 attempts each) -- any failure: null
//        |
//   start_receive  (after a send that failed for the socket, not its destination:
//        |          reopen socket_v4)
//        | arm_receive on each idle socket
//        v
//   async_receive_from --> handle_receive
//        ^                   | aborted:           we closed the socket; re-arm
//        |                   | error:             log, re-arm
//        |                   | stop request:      "Server Closed..;" back, io_service.stop()
//        |                   | stun mode:         ignored, re-arm
//        |                   | echo probe:        async_send_to --> handle_donothing --+
//        |                   | two-way datagram:  handle_two_way_datagram              |
//        |                   |   peer's exchange waits: its copy -> finish_exchange:    |
//        |                   |                          sync send of the result          |
//        |                   |   else (or a request):   start_exchange: make_room,       |
//        |                   |                          sync send of the data            |
//        +-------------------+-----------------------------------------------------------+
#include "vantrip/server/udp_server.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "vantrip/frontend/log.h"
#include "vantrip/frontend/settings.h"
#include "vantrip/server/server_log.h"

namespace {

constexpr const char *kTag = "SERVER_UDP";
// With four attempts the bind loop sleeps at most three times, so a port that stays busy holds up
// start-up for about 6 s before set-up gives up.
constexpr int kBindAttempts = 4;
constexpr auto kBindRetryDelay = std::chrono::milliseconds(2000);
// A separator of 56 '+' characters, written around the sent/received comparison in
// finish_exchange's log.
const std::string kRule(56, '+');

// The decimal value of the leading digits of text; 0 when there are none.
int leading_digits(const std::string &text) {
    // For example, "42x" gives 42 and "abc" gives 0; the only caller passes at most three
    // characters, so the result stays below 1000.
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

int64_t elapsed_us(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to) {
    // Negative if to is earlier than from; callers take both points from steady_clock, in order.
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

}  // namespace

std::unique_ptr<udp_server> udp_server::open(asio::io_service &io, uint16_t port,
                                             std::string *why) {
    // The server is built before set-up so that a failure leaves its reason in error_; on the null
    // return the unique_ptr destroys it, and the destructor closes whatever was opened.
    std::unique_ptr<udp_server> server(new udp_server(io, port));
    try {
        if (!server->set_up()) {
            *why = server->error_.message();
            return nullptr;
        }
    } catch (const std::exception &e) {
        server_log(kTag, "udp_server::udp_server", "ERROR : ", e.what());
        *why = e.what();
        return nullptr;
    }
    // Receiving starts only once both sockets are bound.
    server->start_receive();
    return server;
}

udp_server::udp_server(asio::io_service &io, uint16_t port)
    : io_(io), port_(port), v4_(io, "socket_v4"), v6_(io, "socket_v6") {}

udp_server::~udp_server() {
    // The error_code overloads keep the destructor from throwing; completions these closes queue
    // find alive_ gone and return.
    error_code ignored_ec;
    v4_.socket.close(ignored_ec);
    v6_.socket.close(ignored_ec);
}

bool udp_server::set_up() {
    // Reports and logs whatever the last set-up step left in error_.
    auto failed = [this] {
        if (!error_) return false;
        server_log(kTag, "udp_server::udp_server", "ERROR : ", error_.message());
        return true;
    };
    v4_.socket.open(asio_udp::v4(), error_);
    if (failed()) return false;
    v6_.socket.open(asio_udp::v6(), error_);
    if (failed()) return false;
    // A failed address-reuse option is not fatal by itself: the bind that
    // needed it reports.
    v4_.socket.set_option(asio::socket_base::reuse_address(true), error_);
    if (!bind_with_retries(v4_, asio_udp::endpoint(asio_udp::v4(), port_))) return false;
    v6_.socket.set_option(asio::socket_base::reuse_address(true), error_);
    // v6_only keeps the IPv6 socket off IPv4 traffic, which socket_v4 already takes on the same
    // port; only this option's result is checked, since it overwrites error_ from the reuse option
    // above.
    v6_.socket.set_option(asio::ip::v6_only(true), error_);
    if (failed()) return false;
    return bind_with_retries(v6_, asio_udp::endpoint(asio_udp::v6(), port_));
}

bool udp_server::bind_with_retries(channel &ch, const asio_udp::endpoint &endpoint) {
    // count runs 0 to 3: failures 0-2 are logged and retried after a 2 s sleep that blocks the
    // thread; failure 3 returns false with the last bind error left in error_.
    for (int count = 0;; ++count) {
        ch.socket.bind(endpoint, error_);
        if (!error_) return true;
        if (count == kBindAttempts - 1) {
            server_log(kTag, "udp_server::udp_server", "Could not bind... exiting ");
            return false;
        }
        server_log(kTag, "udp_server::udp_server", "ERROR : ", ch.name,
                   ".bind : ", error_.message());
        server_log(kTag, "udp_server::udp_server", "Trying to bind again.. ", count + 1);
        std::this_thread::sleep_for(kBindRetryDelay);
    }
}

// After a failed send socket_v4 is made anew. Its pending receive or echo
// completes as aborted and re-arms through start_receive. A failure leaves
// socket_v4 closed and the server goes on with socket_v6.
bool udp_server::reopen_v4() {
    // Each step runs only if the previous one succeeded; a local error_code is used so error_ is
    // left for start_receive to clear.
    error_code error;
    v4_.socket.close(error);
    if (!error) v4_.socket.open(asio_udp::v4(), error);
    if (!error) v4_.socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) v4_.socket.bind(asio_udp::endpoint(asio_udp::v4(), port_), error);
    if (!error) return true;
    server_log(kTag, "udp_server::start_receive", "ERROR : socket_v4 reopen : ", error.message());
    error_code ignored_ec;
    // Closed again after a failure, so that is_open is false and arm_receive passes socket_v4 by.
    v4_.socket.close(ignored_ec);
    return false;
}

// Every handler ends here to re-arm; error_ is set at this point only when note_send_error saw a
// failure it did not put down to the destination.
void udp_server::start_receive() {
    if (error_) {
        error_code ignored_ec;
        const std::size_t waiting = v4_.socket.available(ignored_ec);
        server_log(kTag, "udp_server::start_receive", "AVAILABLE : ", waiting, " bytes");
        server_console("Error for socket_v4.available()=", error_.message());
        server_log(kTag, "udp_server::start_receive", "ERROR : ", error_.message());
        reopen_v4();
    }
    // Cleared so that the next re-arm does not reopen socket_v4 again.
    error_.clear();
    for (channel *ch : {&v4_, &v6_}) {
        // Set once per socket: the flag survives until the socket is made anew.
        if (!ch->socket.is_open() || ch->socket.non_blocking()) continue;
        ch->socket.non_blocking(true, error_);
        if (error_) server_log(kTag, "udp_server::start_receive", "ERROR : ", error_.message());
    }
    // Safe to call after every handler: arm_receive passes by a socket that already has a receive
    // or echo pending.
    arm_receive(v4_);
    arm_receive(v6_);
}

void udp_server::arm_receive(channel &ch) {
    // The receive buffer doubles as the echo's send buffer, so a new receive must wait until the
    // echo send completes or it would overwrite the data still being sent.
    if (!ch.socket.is_open() || ch.receive_pending || ch.echo_pending) return;
    // Zeroed so that bytes past the datagram read as 0 for strnlen and strncmp below.
    ch.recv_buffer_.fill(0);
    ch.receive_pending = true;
    // The handler holds only a weak reference: once the server is destroyed it returns without
    // touching ch, which lives inside the server.
    std::weak_ptr<int> alive = alive_;
    ch.socket.async_receive_from(asio::buffer(ch.recv_buffer_.data(), kMaxMessageBytes), ch.sender,
                                 [this, alive, &ch](const error_code &error, std::size_t bytes) {
                                     if (alive.expired()) return;
                                     handle_receive(ch, error, bytes);
                                 });
}

void udp_server::handle_receive(channel &ch, const error_code &error, std::size_t bytes) {
    // Cleared first so that start_receive can re-arm this channel.
    ch.receive_pending = false;
    // An aborted receive comes from reopen_v4 or the destructor closing the socket.
    if (error == asio::error::operation_aborted) {  // we closed the socket to make it anew
        start_receive();
        return;
    }
    server_log(kTag, "udp_server::handle_receive",
               "V4At start of handle_receive()....bytes_transferred= ", bytes);
    server_log(
        kTag, "udp_server::handle_receive",
        "V4At start of handle_receive()....sizeof(TwoWayDownlinkPacket)= ", kTwoWayPacketBytes);
    // line_ collects the fields of the result line printed for an echo or a finished exchange.
    const asio::ip::address sender_address = ch.sender.address();
    line_.ip = sender_address.to_string();
    line_.port = ch.sender.port();
    line_.ip_version = sender_address.is_v4() ? "V4" : "V6";

    if (error) {
        server_log(kTag, "udp_server::handle_receive", "ERROR : ", error.message());
        if (error != asio::error::message_size) {
            start_receive();
            return;
        }
        bytes = kMaxMessageBytes;  // only too long: handled as its first 4096 bytes
    }
    // Caps bytes at the buffer length used for the receive, so later reads stay inside
    // recv_buffer_.
    bytes = std::min(bytes, kMaxMessageBytes);
    const char *text = ch.recv_buffer_.data();
    const auto *raw = reinterpret_cast<const uint8_t *>(text);

    // In stun mode only a stop request is acted on; every other datagram is dropped and the socket
    // re-armed.
    if (stun_mode) {
        server_console("V4 I am here");
        // A stop request still ends the server, or it could not be stopped remotely.
        if (is_stop_request(text, bytes)) {
            send_stop_reply(ch);
            return;
        }
    } else {
        // The stop request is recognised first, so that it never starts a
        // two-way exchange and its requester gets the stop reply alone.
        std::string message;
        // A result of 3 from process_reply marks a stop request; message is used only in the log
        // line below.
        if (process_reply(text, bytes, message) == 3) {
            server_log_status("SERVER_UDP : MESSAGE RECEIVED");
            send_stop_reply(ch);
            return;
        }
        // echo_gate_ is refreshed only by a datagram of exactly two-way size; otherwise it keeps
        // what earlier datagrams set, which can decide whether an echo probe is answered.
        if (bytes == kTwoWayPacketBytes) decode_two_way(raw, bytes, &echo_gate_);
        if (is_udp_echo_probe(raw, bytes))
            handle_echo_probe(ch, bytes);
        else
            handle_two_way_datagram(ch, bytes);
        server_log_status("SERVER_UDP : MESSAGE RECEIVED");
        server_log(kTag, "udp_server::handle_receive", "Received UDP paket ", message.substr(0, 1),
                   " with ", bytes, " bytes");
    }
    server_log("VANTRIP", "", "\nV4 Waiting for next connection....");
    // Not reached after a stop reply, since the service loop is ending.
    start_receive();
}

void udp_server::handle_echo_probe(channel &ch, std::size_t bytes) {
    constexpr const char *op = "udp_server::handle_receive";
    // The text runs up to the first NUL or the datagram's end, whichever comes first.
    const std::string received(ch.recv_buffer_.data(), strnlen(ch.recv_buffer_.data(), bytes));
    // probe_counter_ counts answered echo probes and finished two-way exchanges alike.
    ++probe_counter_;
    line_.counter = probe_counter_;
    line_.two_way = false;
    line_.payload_bytes = static_cast<long>(received.size());
    line_.time_ms = 0;
    line_.status = "NotApplicable";
    server_log(kTag, op,
               "In else to determine false packet vs single vantrip **** recv_buffer_.data() - "
               "Data Received is=",
               received);
    server_log(kTag, op, "DAta Received is =", received);

    line_.packet_id = received.substr(0, 3);
    server_log(kTag, op, "Now str becomes =", line_.packet_id);
    int probe_id = 0;
    // Only a first byte that is positive as signed char sets the gate id: "007" gives 7 and "ab1"
    // gives 0, while a NUL or a byte of 0x80 and up leaves echo_gate_.id as it was.
    if (!line_.packet_id.empty() && static_cast<signed char>(line_.packet_id[0]) > 0) {
        probe_id = leading_digits(line_.packet_id);
        echo_gate_.id = probe_id;
    }
    server_log(kTag, op, "recv_buffer_.data() - Data Received is=", received);
    server_log(kTag, op, "Packet copied,,,,packetid= ", probe_id);
    server_log(kTag, op, "V4 Inside else for NOT A TWO WAY PACKET");
    server_log(kTag, op, "V4recd sequenceNo=", probe_id);

    // The probe is echoed only while the gate holds a nonzero id or size; otherwise it is just
    // logged.
    if (echo_gate_.id != 0 || echo_gate_.size != 0) {
        server_log(
            kTag, op,
            "Inside else for packet id not zero **** recv_buffer_.data() - Data Received is=",
            received);
        ch.echo_pending = true;
        std::weak_ptr<int> alive = alive_;
        // The echo sends the datagram's own bytes from recv_buffer_; echo_pending keeps
        // arm_receive from reusing that buffer until handle_donothing runs.
        ch.socket.async_send_to(asio::buffer(ch.recv_buffer_.data(), bytes), ch.sender,
                                [this, alive, &ch](const error_code &error, std::size_t sent) {
                                    if (alive.expired()) return;
                                    handle_donothing(ch, error, sent);
                                });
        server_log(kTag, op, "message_: ", received, ":", "\n", kMaxMessageBytes, "\n", bytes);
    } else {
        server_log(kTag, op,
                   "NOT A TWO WAT PACKET - FALSE PACKET - packet.id == 0 && packet.size==0");
    }
    // The result line is printed whether or not the probe was echoed.
    print_result_line(op);
}

void udp_server::handle_donothing(channel &ch, const error_code &error, std::size_t) {
    // An echo send error is only logged; it never reaches note_send_error and so never triggers a
    // reopen.
    ch.echo_pending = false;
    server_log(kTag, "udp_server::handle_donothing",
               "In handle_donothing(const boost::system::error_code& error,size_t "
               "bytes_transferred)");
    server_log(kTag, "udp_server::handle_donothing", "\n Error = ", error.message());
    start_receive();  // recv_buffer_ is free again
}

void udp_server::handle_two_way_datagram(channel &ch, std::size_t bytes) {
    // by_peer_ is keyed by the whole endpoint, so a peer has at most one exchange per address and
    // port.
    const auto found = by_peer_.find(ch.sender);
    if (found != by_peer_.end()) {
        const exchange_list::iterator x = found->second;
        TwoWayDownlinkPacket request;
        // A copy of the data never reads as a request (its bytes 4-7 are
        // digits or 'x'); a request from the same port is a new exchange,
        // so that a request forged from a port a client takes later does
        // not spoil that client's first probe.
        const bool new_request = decode_two_way_request(
            reinterpret_cast<const uint8_t *>(ch.recv_buffer_.data()), bytes, &request);
        // A copy counts only up to the exchange's deadline, set in start_exchange from the
        // request's time limit plus kTwoWayGraceMs.
        if (!new_request && steady::now() <= x->deadline) {
            ++probe_counter_;
            line_.counter = probe_counter_;
            finish_exchange(x, bytes);
            return;
        }
        // Too late to be its copy, or a new request: the exchange is over.
        server_log(kTag, "udp_server::process_two_way_downlink",
                   new_request ? "ERROR : two-way exchange replaced by a new request: "
                               : "ERROR : two-way exchange timed out: ",
                   x->peer, " id=", x->record.id, " size=", x->record.size,
                   " time=", x->record.time);
        // Erased before start_exchange so that the per-address count drops and the new request
        // starts fresh.
        erase_exchange(x);
    }
    // Datagrams that are not requests also arrive here; start_exchange refuses them.
    start_exchange(ch, bytes);
}

void udp_server::start_exchange(channel &ch, std::size_t bytes) {
    constexpr const char *op = "udp_server::process_two_way_downlink";
    TwoWayDownlinkPacket request;
    if (!decode_two_way_request(reinterpret_cast<const uint8_t *>(ch.recv_buffer_.data()), bytes,
                                &request)) {
        server_log(kTag, "udp_server::handle_receive",
                   "ERROR : two-way request refused: not a request, ", bytes, " bytes");
        return;
    }
    // The data to send is derived only from the request's id and size, so finish_exchange can make
    // it again for the comparison.
    const std::string data = probe_payload(request.id, request.size);
    if (!within_reflection_budget(bytes, data.size())) {
        // A longer answer than the request would let a forged datagram turn
        // the server against the address it names.
        server_notice("refused two-way request from ", ch.sender.address(), " port ",
                      ch.sender.port(), ": ", bytes, " bytes ask for ", data.size(), ", at least ",
                      two_way_request_length(request), " needed");
        server_log(kTag, "udp_server::handle_receive", "ERROR : two-way request refused: ", bytes,
                   " bytes ask for ", data.size(), " id=", request.id, " time=", request.time);
        return;
    }
    server_log(kTag, op, "packetttt.size=", request.size, "   packetttt.id= ", request.id,
               "  packettt.time=", request.time);
    server_log_status("udp_server::process_two_way_downlink..");
    // Room is made before insertion so that both caps still hold after the push_back below; if the
    // send then fails, the dropped exchange stays dropped.
    make_room(ch.sender.address());

    exchange x;
    x.peer = ch.sender;
    x.ch = &ch;
    x.record = request;
    x.received = bytes;
    x.sent = data.size();
    // For example, a time of 5000 waits 5000 ms plus the grace, -3 waits only the grace, and 90000
    // is held to 60000 ms plus the grace.
    const int limit_ms = std::clamp(request.time, 0, kMaxTwoWayWaitMs) + kTwoWayGraceMs;
    x.send_time = steady::now();
    x.deadline = x.send_time + std::chrono::milliseconds(limit_ms);
    error_code error;
    ch.socket.send_to(asio::buffer(data), ch.sender, 0, error);
    if (error) {
        note_send_error(op, ch.sender, error);
        // No exchange is recorded, so a later copy from this peer is treated as a new datagram.
        return;  // nothing can come back
    }
    // The three structures move together: exchanges_ holds exchanges oldest first, by_peer_ maps
    // an endpoint to its list iterator (list iterators survive other erasures) and per_address_
    // counts exchanges per address; erase_exchange undoes all three.
    exchanges_.push_back(x);
    by_peer_[x.peer] = std::prev(exchanges_.end());
    ++per_address_[x.peer.address()];
}

void udp_server::finish_exchange(exchange_list::iterator x, std::size_t bytes) {
    constexpr const char *op = "udp_server::process_two_way_downlink";
    // The copy arrived on the exchange's own socket, since an endpoint's address family ties it to
    // one socket, so client's recv_buffer_ holds it now.
    channel &client = *x->ch;
    TwoWayDownlinkPacket &packet = x->record;
    server_log(kTag, op, "packetttt.size=", packet.size, "   packetttt.id= ", packet.id,
               "  packettt.time=", packet.time);

    const steady::time_point return_time = steady::now();
    const char *received = client.recv_buffer_.data();
    // The sent data is rebuilt from the stored id and size rather than kept in the exchange.
    const std::string sent_data = probe_payload(packet.id, packet.size);
    const int32_t elapsed_ms = round_trip_ms(elapsed_us(x->send_time, return_time));
    server_log(kTag, op, "Recd data of size", packet.size);
    server_log(kTag, op, "Recv Data of length ", kMaxMessageBytes, "is [", received, "]");
    server_log(kTag, op, "  Duration in ms =  ", elapsed_ms);
    server_log(kTag, op, kRule);
    server_log(kTag, op, "Comparing sent and recvd data");
    server_log(kTag, op, "Sent Data of lenght ", sent_data.size(), "  was[", sent_data, "]");
    server_log(kTag, op, "Recv Data of length ", kMaxMessageBytes, "is [", received, "]");
    server_log(kTag, op, "packet.size is ", packet.size);
    server_log(kTag, op, kRule);

    // Only the first packet.size bytes are compared: a match records the round trip in ms, any
    // difference records -1.
    if (std::strncmp(sent_data.c_str(), received, static_cast<std::size_t>(packet.size)) == 0) {
        packet.time = elapsed_ms;
    } else {
        server_log(kTag, op, "packetStr= ", sent_data);
        server_log(kTag, op, "recv_bufr= ", received);
        server_log(kTag, op, "Sent data:", sent_data);
        server_log(kTag, op, "Recd data:", received, "EndsHere");
        packet.time = -1;
    }
    const std::string result = encode_rtt_result(packet);
    server_log(kTag, op, "RTT strlen=", result.size());

    line_.payload_bytes = packet.size;
    line_.packet_id = std::to_string(packet.id);
    // A round trip under 1 ms is shown as 1 so that it does not read as zero; -1 is shown as it
    // is.
    line_.time_ms = packet.time == 0 ? 1 : packet.time;
    line_.two_way = true;
    line_.status = "OK";

    // received now covers request and copy; for example, a 100-byte request and a 100-byte copy
    // make 200, against 100 bytes of data plus the result's length sent.
    x->received += bytes;
    if (within_reflection_budget(x->received, x->sent + result.size())) {
        error_code error;
        const std::size_t sent = client.socket.send_to(asio::buffer(result), x->peer, 0, error);
        if (error) note_send_error(op, x->peer, error);
        server_log(kTag, op, "For RTTResultPacket Sent ", sent, " bytes from Server");
    } else {
        // Request and copy were too short to cover it: a peer of ours pads
        // its request, so this exchange was not one of theirs.
        server_notice("kept the two-way result from ", x->peer.address(), " port ", x->peer.port(),
                      ": ", x->received, " bytes received, ", x->sent + result.size(), " to send");
        server_log(kTag, op, "ERROR : result not sent: ", x->received, " bytes received, ",
                   x->sent + result.size(), " to send");
    }
    // Only exchanges on socket_v6 write this status line.
    if (&client == &v6_) server_log_status("udp_server::process_two_way_downlink");
    erase_exchange(x);
    print_result_line(op);
}

void udp_server::make_room(const asio::ip::address &address) {
    // When this address is at its own cap, the victim is its first entry in exchanges_, which is
    // its oldest; otherwise, when the total cap is reached, it is the oldest exchange of all.
    exchange_list::iterator victim = exchanges_.end();
    const auto from_address = per_address_.find(address);
    if (from_address != per_address_.end() &&
        from_address->second >= kMaxTwoWayExchangesPerAddress) {
        victim = std::find_if(exchanges_.begin(), exchanges_.end(),
                              [&](const exchange &x) { return x.peer.address() == address; });
        server_notice("dropped the oldest two-way exchange, with ", victim->peer.address(),
                      " port ", victim->peer.port(), ": ", kMaxTwoWayExchangesPerAddress,
                      " waiting from ", address);
    } else if (exchanges_.size() >= kMaxTwoWayExchanges) {
        victim = exchanges_.begin();
        server_notice("dropped the oldest two-way exchange, with ", victim->peer.address(),
                      " port ", victim->peer.port(), ": ", kMaxTwoWayExchanges, " waiting in all");
    }
    if (victim == exchanges_.end()) return;
    server_log(kTag, "udp_server::process_two_way_downlink",
               "ERROR : two-way exchange dropped for a newer one: ", victim->peer);
    erase_exchange(victim);
}

void udp_server::erase_exchange(exchange_list::iterator x) {
    const auto count = per_address_.find(x->peer.address());
    // An address's entry is removed when its count reaches zero, so per_address_ holds only
    // addresses that have exchanges waiting.
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    by_peer_.erase(x->peer);
    // The list node is erased last because the lookups above still read x.
    exchanges_.erase(x);
}

void udp_server::note_send_error(const char *operation, const asio_udp::endpoint &to,
                                 const error_code &error) {
    server_log(kTag, operation, "ERROR : send_to ", to, " : ", error.message());
    namespace e = asio::error;
    // These errors are put down to the one destination or to a passing lack of room; any other
    // error is kept in error_, and the next start_receive then reopens socket_v4.
    const bool destination =
        error == e::access_denied || error == e::address_family_not_supported ||
        error == e::connection_refused || error == e::connection_reset ||
        error == e::host_unreachable || error == e::invalid_argument || error == e::message_size ||
        error == e::network_down || error == e::network_unreachable ||
        error == e::no_buffer_space || error == e::no_permission || error == e::would_block ||
        error == e::try_again || error == boost::system::errc::address_not_available;
    if (!destination) error_ = error;
}

void udp_server::send_stop_reply(channel &ch) {
    // The reply text is kept in a member, so its buffer outlives the send.
    message_ = "Server Closed..;";
    // Sent at once: the service loop ends right after.
    error_code ignored_ec;
    ch.socket.send_to(asio::buffer(message_), ch.sender, 0, ignored_ec);
    server_log_status("*** inside display_rcvd_msg 1 ");
    // stop makes the io_service's run return; handlers still queued are not run.
    io_.stop();
    server_log_status("*** inside display_rcvd_msg 2 ");
    server_log_status("Server Closed..");
    server_log_status("SERVER_UDP : STOPPED");
}

void udp_server::print_result_line(const char *operation) {
    // line_ keeps fields from earlier datagrams unless the current handler set them again.
    const std::string text = line_.str();
    server_console(text);
    server_log(kTag, operation, text);
}
