// Writes the seed corpus of the vantrip targets from vantrip's own encoders:
//   make_corpus_vantrip DIR
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/corpus_writer.h"
#include "vantrip/client/pinger.h"
#include "vantrip/server/protocol.h"

namespace {

using fuzz::Bytes;
using fuzz::text_bytes;
using fuzz::write_seed;

// Encodes one two-way packet into a buffer of exactly kTwoWayPacketBytes.
Bytes two_way(int32_t id, int32_t size, int32_t time) {
    Bytes out(kTwoWayPacketBytes);
    encode_two_way(TwoWayDownlinkPacket{id, size, time}, out.data());
    return out;
}

const char kStunRequest[] = "Client_id: client42;C_VERSION: CV_1_0;";

// Writes seeds for three targets. classify gets the raw messages, process_reply gets them behind a
// prefix byte (0, 1 or 7), and rtt_result gets encoded results.
void messages(const std::string &dir) {
    write_seed(dir, "vantrip_classify", "udp-probe",
               text_bytes(probe_payload(udp_probe_number(3), 64)));
    write_seed(dir, "vantrip_classify", "tcp-probe",
               text_bytes(probe_payload(tcp_probe_number(3), 20)));
    write_seed(dir, "vantrip_classify", "two-way", two_way(udp_request_id(7), 512, 1000));
    // Beside the fixed-size encoding above, the same packet goes through encode_two_way_request,
    // the request form.
    write_seed(dir, "vantrip_classify", "two-way-padded",
               encode_two_way_request(TwoWayDownlinkPacket{udp_request_id(7), 512, 1000}));
    write_seed(dir, "vantrip_classify", "stop", text_bytes("STOP;"));
    // Two empty fields come before STOP.
    write_seed(dir, "vantrip_classify", "stop-after-empty-field", text_bytes(";;STOP;"));
    write_seed(dir, "vantrip_classify", "stun-request", text_bytes(kStunRequest));

    const Bytes plain = text_bytes(probe_payload(101, 40));
    write_seed(dir, "vantrip_process_reply", "probe",
               fuzz::with_prefix(0, plain.data(), plain.size()));
    const Bytes stop = text_bytes("STOP;");
    write_seed(dir, "vantrip_process_reply", "stop",
               fuzz::with_prefix(0, stop.data(), stop.size()));
    const Bytes reply =
        text_bytes(stun_reply(kStunRequest, sizeof kStunRequest - 1, "127.0.0.1", 40000));
    write_seed(dir, "vantrip_process_reply", "stun-reply",
               fuzz::with_prefix(1, reply.data(), reply.size()));
    write_seed(dir, "vantrip_process_reply", "stun-reply-result-file",
               fuzz::with_prefix(7, reply.data(), reply.size()));

    write_seed(dir, "vantrip_rtt_result", "result",
               text_bytes(encode_rtt_result(TwoWayDownlinkPacket{1003, 512, 12})));
    // The mismatch result carries a time of -1 with a different id and size.
    write_seed(dir, "vantrip_rtt_result", "mismatch",
               text_bytes(encode_rtt_result(TwoWayDownlinkPacket{1099, 4096, -1})));
}

// An IPv4 packet from 127.0.0.1 carrying an ICMP message, header length in
// 32-bit words.
Bytes ipv4_packet(const std::vector<uint8_t> &icmp, int header_words) {
    // header_words counts 4-byte words, so 5 gives the 20-byte minimum header. Byte 0 holds
    // version 4 in its high nibble and the word count in its low nibble.
    const size_t header = static_cast<size_t>(header_words) * 4;
    Bytes packet(header, 0);
    packet[0] = static_cast<uint8_t>(0x40 | header_words);
    // The total length is header plus ICMP bytes, stored big-endian in bytes 2 and 3.
    const size_t total = header + icmp.size();
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet[8] = 64;  // TTL
    packet[9] = 1;   // ICMP
    const uint8_t loopback[4] = {127, 0, 0, 1};
    for (int i = 0; i < 4; i++) packet[12 + i] = packet[16 + i] = loopback[i];
    // The checksum field (bytes 10 and 11) is still zero from the buffer's initialization when the
    // header checksum is computed. It is then stored big-endian.
    const uint16_t sum = internet_checksum(packet.data(), header);
    packet[10] = static_cast<uint8_t>(sum >> 8);
    packet[11] = static_cast<uint8_t>(sum);
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

void icmp(const std::string &dir) {
    std::vector<uint8_t> echo = icmp_echo_request(0x1234, 1, std::string(56, 'x'));
    // The reply: type 0, checksum over the changed message.
    echo[0] = 0;
    // The checksum field is zeroed before summing, since the checksum covers its own field.
    echo[2] = echo[3] = 0;
    const uint16_t sum = internet_checksum(echo.data(), echo.size());
    echo[2] = static_cast<uint8_t>(sum >> 8);
    echo[3] = static_cast<uint8_t>(sum);
    write_seed(dir, "vantrip_icmp", "echo-reply", ipv4_packet(echo, 5));
    // With 7 words the header is 28 bytes, carrying 8 zero option bytes before the ICMP message.
    write_seed(dir, "vantrip_icmp", "echo-reply-ip-options", ipv4_packet(echo, 7));
    // The echo request has an empty payload and sequence number 2, as an ICMP message that is not
    // a reply.
    write_seed(dir, "vantrip_icmp", "echo-request",
               ipv4_packet(icmp_echo_request(0x1234, 2, ""), 5));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus_vantrip DIR\n");
        return 2;
    }
    messages(argv[1]);
    icmp(argv[1]);
    return 0;
}
