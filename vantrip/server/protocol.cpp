// Encoders, decoders and classification rules of the probe wire protocol.
#include "vantrip/server/protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include <boost/archive/text_oarchive.hpp>

namespace boost {
namespace serialization {

// Field order here fixes the token order of the text result: decode_rtt_result reads the last
// three tokens back as id, size, time in that same order.
template <class Archive>
void serialize(Archive &archive, TwoWayDownlinkPacket &packet, const unsigned int /*version*/) {
    archive &packet.id;
    archive &packet.size;
    archive &packet.time;
}

}  // namespace serialization
}  // namespace boost

namespace {

// Writes the low byte first whatever the host's byte order, so 1000 (0x3E8) goes out as E8 03 00
// 00; negative values travel as their two's complement bits.
void put_le32(uint8_t *out, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    out[0] = static_cast<uint8_t>(bits);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits >> 16);
    out[3] = static_cast<uint8_t>(bits >> 24);
}

// Inverse of put_le32: assembles the unsigned bits first so that shifting never touches a signed
// value, then reinterprets them.
int32_t get_le32(const uint8_t *in) {
    const uint32_t bits = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                          (static_cast<uint32_t>(in[2]) << 16) |
                          (static_cast<uint32_t>(in[3]) << 24);
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);  // two's complement reinterpretation
    return value;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An optional '-' and 1 to 10 decimal digits whose value fits int32_t.
bool parse_int32(const std::string &token, int32_t *value) {
    std::size_t pos = 0;
    const bool negative = !token.empty() && token[0] == '-';
    if (negative) pos = 1;
    // An empty token or a lone "-" has no digits and is rejected here.
    if (pos == token.size()) return false;
    int64_t magnitude = 0;
    // The negative limit is 2147483648, so "-2147483648" is accepted. Checking after every digit
    // keeps magnitude below about 2.2e10, well inside int64_t.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    for (; pos < token.size(); ++pos) {
        const char c = token[pos];
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) return false;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace

std::string probe_payload(int number, int size) {
    std::string payload = std::to_string(number);
    // A size of zero or below wants only the number. Example: probe_payload(105, 6) gives
    // "105xxx", while probe_payload(1003, 2) gives "1003" because the number is never cut.
    const std::size_t wanted =
        size <= 0 ? 0 : std::min(static_cast<std::size_t>(size), kMaxMessageBytes);
    if (payload.size() < wanted) payload.append(wanted - payload.size(), 'x');
    return payload;
}

void encode_two_way(const TwoWayDownlinkPacket &packet, uint8_t out[kTwoWayPacketBytes]) {
    put_le32(out, packet.id);
    put_le32(out + 4, packet.size);
    put_le32(out + 8, packet.time);
}

bool decode_two_way(const uint8_t *buf, std::size_t len, TwoWayDownlinkPacket *packet) {
    if (buf == nullptr || len < kTwoWayPacketBytes) return false;
    packet->id = get_le32(buf);
    packet->size = get_le32(buf + 4);
    packet->time = get_le32(buf + 8);
    return true;
}

std::size_t two_way_request_length(const TwoWayDownlinkPacket &request) {
    // Worked example: id 1000, size 0 gives data "1000" (4 bytes) and covered 0. Then 4 + 68 = 72,
    // and third(72) = 24 bytes. With size 16, data is 16 and covered is 48. Then 16 + 68 - 48 =
    // 36, and third(36) = 12, so there is no padding.
    const int32_t size =
        std::clamp<int32_t>(request.size, 0, static_cast<int32_t>(kMaxMessageBytes));
    const std::size_t copy = static_cast<std::size_t>(size);
    const std::size_t data = probe_payload(request.id, size).size();
    // Ceiling division by kReflectionFactor, so a byte count that does not divide evenly still
    // stays within budget.
    auto third = [](std::size_t n) { return (n + kReflectionFactor - 1) / kReflectionFactor; };
    std::size_t length = std::max(kTwoWayPacketBytes, third(data));
    // Request r and copy take in r + copy; data and result send at most
    // data + kMaxRttResultBytes.
    const std::size_t covered = kReflectionFactor * copy;
    if (data + kMaxRttResultBytes > covered)
        length = std::max(length, third(data + kMaxRttResultBytes - covered));
    return length;
}

std::vector<uint8_t> encode_two_way_request(const TwoWayDownlinkPacket &request) {
    // The vector starts zeroed; only the first 12 bytes are overwritten, which leaves the zero
    // padding decode_two_way_request demands.
    std::vector<uint8_t> out(two_way_request_length(request), 0);
    encode_two_way(request, out.data());
    return out;
}

bool decode_two_way_request(const uint8_t *buf, std::size_t len, TwoWayDownlinkPacket *packet) {
    TwoWayDownlinkPacket parsed;
    // An 'x' at index 3 makes a datagram an echo probe, whatever follows.
    if (is_udp_echo_probe(buf, len) || !decode_two_way(buf, len, &parsed)) return false;
    // Negative or oversized sizes are rejected before any length or payload is derived from them.
    if (parsed.size < 0 || static_cast<std::size_t>(parsed.size) > kMaxMessageBytes) return false;
    // Every byte after the record must be zero, so a datagram that merely starts like a record is
    // not taken for a request.
    for (std::size_t i = kTwoWayPacketBytes; i < len; ++i) {
        if (buf[i] != 0) return false;
    }
    *packet = parsed;
    return true;
}

std::string encode_rtt_result(const TwoWayDownlinkPacket &packet) {
    // The archive header is written here so that the version token reads 14
    // whatever Boost builds us; the archive writes tracking, version and fields.
    std::ostringstream out;
    out << "22 serialization::archive 14 ";
    {
        boost::archive::text_oarchive archive(out, boost::archive::no_header);
        TwoWayDownlinkPacket copy = packet;
        archive << copy;
    }
    std::string text = out.str();
    while (!text.empty() && is_blank(text.back())) text.pop_back();
    return text;
}

bool decode_rtt_result(const std::string &text, TwoWayDownlinkPacket *packet) {
    // Bounded at the first NUL and at kMaxMessageBytes, so anything past a NUL is never parsed.
    const std::string_view bounded = message_view(text.data(), text.size());
    std::string tokens[3];
    int found = 0;
    std::size_t end = bounded.size();
    // Walks backwards from the end, so tokens[0] gets the third-last token (id) and tokens[2] the
    // last (time). Example: "22 serialization::archive 14 0 0 1003 16 25" yields id 1003, size 16,
    // time 25.
    while (found < 3) {
        while (end > 0 && is_blank(bounded[end - 1])) --end;
        // Fewer than three tokens in the text fails here.
        if (end == 0) return false;
        std::size_t begin = end;
        while (begin > 0 && !is_blank(bounded[begin - 1])) --begin;
        tokens[2 - found] = std::string(bounded.substr(begin, end - begin));
        ++found;
        end = begin;
    }
    TwoWayDownlinkPacket parsed;
    // The packet is written only after all three tokens parse; on any failure it stays untouched.
    if (!parse_int32(tokens[0], &parsed.id) || !parse_int32(tokens[1], &parsed.size) ||
        !parse_int32(tokens[2], &parsed.time))
        return false;
    *packet = parsed;
    return true;
}

std::string ProbeResultLine::str() const {
    std::string line;
    line.reserve(160);
    line += "Counter=";
    line += std::to_string(counter);
    line += " PacketId=";
    line += packet_id;
    line += " TwoWay=";
    line += two_way ? "true" : "false";
    line += " PayloadBytes=";
    line += std::to_string(payload_bytes);
    line += " IpVersion=";
    line += ip_version;
    line += " Ip=";
    line += ip;
    line += " Port=";
    line += std::to_string(port);
    line += " TimeMs=";
    line += std::to_string(time_ms);
    line += " Status=";
    line += status;
    return line;
}

std::string_view message_view(const char *buffer, std::size_t len) {
    if (buffer == nullptr) return std::string_view();
    const std::size_t limit = std::min(len, kMaxMessageBytes);
    // Searches only within limit, so a buffer with no NUL is cut at min(len, 4096).
    const void *nul = std::memchr(buffer, '\0', limit);
    const std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - buffer) : limit;
    return std::string_view(buffer, n);
}

std::string message_text(const char *buffer, std::size_t len) {
    return std::string(message_view(buffer, len));
}

std::size_t split_message(const std::string &text, std::vector<std::string> *pieces) {
    std::size_t separators = 0;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(';', begin);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        // Empty pieces between adjacent separators are skipped, but each ';' is still counted.
        // Example: "a;;b;c" gives pieces a, b, c and returns 3.
        if (stop > begin) pieces->emplace_back(text, begin, stop - begin);
        if (end == std::string::npos) break;
        ++separators;
        begin = end + 1;
    }
    return separators;
}

bool is_stop_text(std::string_view text) {
    // Leading separators are skipped. A text that is empty or all ';' is no stop request;
    // ";;STOP;x" is one, and "STOPX" is not.
    const std::size_t begin = text.find_first_not_of(';');
    if (begin == std::string_view::npos) return false;
    const std::size_t end = std::min(text.find(';', begin), text.size());
    return text.substr(begin, end - begin) == "STOP";
}

bool is_stop_request(const char *text, std::size_t len) {
    return is_stop_text(message_view(text, len));
}

bool is_tcp_two_way_request(const uint8_t *buf, std::size_t len) {
    if (buf == nullptr || len != kTwoWayPacketBytes) return false;
    // Exactly 12 bytes are required, and the first four are read as a little-endian int32.
    return get_le32(buf) >= 1000;
}

bool is_udp_echo_probe(const uint8_t *buf, std::size_t len) {
    // A receive buffer is zeroed before each read, so a shorter datagram has 0 there.
    return buf != nullptr && len > 3 && buf[3] == 'x';
}

std::string stun_reply(const char *request, std::size_t len, const std::string &peer_ip,
                       unsigned peer_port) {
    std::vector<std::string> pieces;
    const std::size_t separators = split_message(message_text(request, len), &pieces);
    // Only pieces followed by a ';' are echoed. For "a;b", separators is 1, so "b" is left out of
    // the reply.
    const std::size_t count = std::min(separators, pieces.size());

    // The reply is a fixed head, then the echoed fields, then the observed address and port, each
    // ended by ';'.
    std::string reply = "Server_id: server1234;S_VERSION: SV_1_0;--Message Received from Client:;";
    for (std::size_t i = 0; i < count; ++i) {
        reply += pieces[i];
        reply += ';';
    }
    reply += "--Client IP and Port observed:;Client Public IP: ";
    reply += peer_ip;
    reply += ";Client Public Port: ";
    reply += std::to_string(peer_port);
    reply += ';';
    return reply;
}
