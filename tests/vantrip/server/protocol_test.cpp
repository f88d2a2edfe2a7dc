// Wire formats of the probe protocol: golden bytes both ways, edge values,
// truncation, and garbage fed to the text decoders.
#include "vantrip/server/protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The number is written in full even when size is smaller, and the rest is filled with 'x'. For
// example, {7, 4} gives "7" plus three 'x' and {105, 2} keeps all three digits. Zero and negative
// sizes yield just the number.
TEST(ProbePayload, NumbersAndFiller) {
    struct Case {
        int number;
        int size;
        std::string payload;
    } cases[] = {
        {105, 8, "105xxxxx"}, {105, 3, "105"},     {105, 2, "105"},  // never cut
        {105, 0, "105"},      {105, -4, "105"},    {7, 1, "7"},
        {7, 4, "7xxx"},       {1003, 6, "1003xx"}, {0, 2, "0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + "/" + std::to_string(c.size));
        EXPECT_EQ(probe_payload(c.number, c.size), c.payload);
    }
    // 4096 is kept as asked, while 4097 and INT_MAX are both cut to kMaxMessageBytes, so sizes are
    // capped at the message maximum.
    EXPECT_EQ(probe_payload(100, 4096).size(), 4096u);
    EXPECT_EQ(probe_payload(100, 4097).size(), kMaxMessageBytes);
    EXPECT_EQ(probe_payload(100, INT_MAX).size(), kMaxMessageBytes);
}

// The expected values pin the counter-to-number mappings at their edges, for example the UDP probe
// number 200 giving 100 again and udp_request_id(150) giving 1050.
TEST(ProbePayload, Numbering) {
    EXPECT_EQ(udp_probe_number(0), 100);
    EXPECT_EQ(udp_probe_number(199), 199);
    EXPECT_EQ(udp_probe_number(200), 100);
    EXPECT_EQ(tcp_probe_number(13), 3);
    EXPECT_EQ(udp_request_id(150), 1050);
    EXPECT_EQ(tcp_request_id(19), 1009);
}

struct TwoWayCase {
    TwoWayDownlinkPacket packet;
    Bytes bytes;
};

// Each entry pairs a record with its exact 12 bytes. The cases cover zero, -1, the int32 extremes
// and a value with four distinct bytes, so a mix-up of field order or byte order fails at least
// one entry.
const TwoWayCase kTwoWayCases[] = {
    {{1005, 100, 12}, {0xED, 0x03, 0, 0, 0x64, 0, 0, 0, 0x0C, 0, 0, 0}},
    {{0, 0, 0}, Bytes(12, 0)},
    {{-1, -1, -1}, Bytes(12, 0xFF)},
    {{INT32_MIN, INT32_MAX, -2}, {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF, 0xFF}},
    {{0x01020304, 4096, 1000}, {4, 3, 2, 1, 0, 0x10, 0, 0, 0xE8, 0x03, 0, 0}},
};

TEST(TwoWayDownlinkPacket, GoldenBytesBothWays) {
    for (const TwoWayCase &c : kTwoWayCases) {
        SCOPED_TRACE(std::to_string(c.packet.id));
        uint8_t out[kTwoWayPacketBytes];
        // Prefilling with 0xAA makes any of the 12 bytes the encoder does not write show up in the
        // comparison.
        std::memset(out, 0xAA, sizeof out);
        encode_two_way(c.packet, out);
        EXPECT_EQ(Bytes(out, out + kTwoWayPacketBytes), c.bytes);

        // Starting every field at 7 catches a decoder that returns true without writing a field.
        TwoWayDownlinkPacket decoded{7, 7, 7};
        ASSERT_TRUE(decode_two_way(c.bytes.data(), c.bytes.size(), &decoded));
        EXPECT_EQ(decoded.id, c.packet.id);
        EXPECT_EQ(decoded.size, c.packet.size);
        EXPECT_EQ(decoded.time, c.packet.time);
    }
}

TEST(TwoWayDownlinkPacket, ShortInputLeavesPacketUntouched) {
    const Bytes bytes = kTwoWayCases[0].bytes;
    // 0, 4 and 11 bytes are empty input, one field only, and one byte short of a record. Each must
    // fail and write nothing.
    for (std::size_t len : {std::size_t{0}, std::size_t{4}, std::size_t{11}}) {
        TwoWayDownlinkPacket decoded{7, 8, 9};
        EXPECT_FALSE(decode_two_way(bytes.data(), len, &decoded)) << len;
        EXPECT_EQ(decoded.id, 7);
        EXPECT_EQ(decoded.size, 8);
        EXPECT_EQ(decoded.time, 9);
    }
    // Longer input: the record is the first 12 bytes.
    Bytes longer = bytes;
    // A trailing byte beyond the 12 is ignored and decoding still succeeds.
    longer.push_back('z');
    TwoWayDownlinkPacket decoded;
    ASSERT_TRUE(decode_two_way(longer.data(), longer.size(), &decoded));
    EXPECT_EQ(decoded.id, 1005);
}

// The archive text is a fixed prefix followed by id, size and time in decimal. Decoding that text
// gives back the same three fields, INT32_MIN included.
TEST(RTTResultPacket, ArchiveText) {
    struct Case {
        TwoWayDownlinkPacket packet;
        std::string text;
    } cases[] = {
        {{1005, 100, 12}, "22 serialization::archive 14 0 0 1005 100 12"},
        {{1005, 100, -1}, "22 serialization::archive 14 0 0 1005 100 -1"},
        {{0, 0, 0}, "22 serialization::archive 14 0 0 0 0 0"},
        {{INT32_MIN, INT32_MAX, -1}, "22 serialization::archive 14 0 0 -2147483648 2147483647 -1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode_rtt_result(c.packet), c.text);
        TwoWayDownlinkPacket decoded;
        ASSERT_TRUE(decode_rtt_result(c.text, &decoded)) << c.text;
        EXPECT_EQ(decoded.id, c.packet.id);
        EXPECT_EQ(decoded.size, c.packet.size);
        EXPECT_EQ(decoded.time, c.packet.time);
    }
}

// Only the last three whitespace-separated tokens matter, and each must be a plain signed decimal
// within int32. A leading '+', trailing letters, a lone '-' and values beyond the range are
// rejected, while "-0" reads 0. A NUL ends the text. On failure the test expects id and time to
// keep their 7 and 9.
TEST(RTTResultPacket, DecoderTakesLastThreeTokens) {
    struct Case {
        std::string text;
        bool ok;
        TwoWayDownlinkPacket packet;
    } cases[] = {
        {"1 2 3", true, {1, 2, 3}},
        {"22 serialization::archive 18 0 0 1001 64 5", true, {1001, 64, 5}},  // other version
        {"22 serialization::archive 14 0 0 1001 64 5\n", true, {1001, 64, 5}},
        {"  1001   64  -0 ", true, {1001, 64, 0}},
        {std::string("1 2 3\0 garbage", 13), true, {1, 2, 3}},  // text ends at NUL
        {"", false, {}},
        {"   ", false, {}},
        {"1 2", false, {}},
        {"serialization::archive", false, {}},
        {"22 serialization::archive 14 0 0 1001 64 x", false, {}},
        {"1001 64 +5", false, {}},
        {"1001 64 5x", false, {}},
        {"1001 64 -", false, {}},
        {"1001 64 2147483648", false, {}},
        {"1001 64 -2147483649", false, {}},
        {"1001 64 99999999999999999999999999999", false, {}},
        {"1001 64 -2147483648", true, {1001, 64, INT32_MIN}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        TwoWayDownlinkPacket decoded{7, 8, 9};
        ASSERT_EQ(decode_rtt_result(c.text, &decoded), c.ok);
        if (c.ok) {
            EXPECT_EQ(decoded.id, c.packet.id);
            EXPECT_EQ(decoded.size, c.packet.size);
            EXPECT_EQ(decoded.time, c.packet.time);
        } else {
            EXPECT_EQ(decoded.id, 7);
            EXPECT_EQ(decoded.time, 9);
        }
    }
}

TEST(RTTResultPacket, DecoderLooksAtMostAtOneMessage) {
    // Beyond 4096 bytes nothing is read: the tokens there do not count.
    std::string text = "1 2 3" + std::string(kMaxMessageBytes, ' ') + "4 5 6";
    TwoWayDownlinkPacket decoded;
    ASSERT_TRUE(decode_rtt_result(text, &decoded));
    EXPECT_EQ(decoded.id, 1);
    std::string digits(100000, '7');
    // The 100000 digits form a single token even after the cut at kMaxMessageBytes, so there are
    // fewer than three tokens and the input is rejected.
    EXPECT_FALSE(decode_rtt_result(digits, &decoded));
}

// str() joins Key=value pairs with single spaces and prints the flag as true or false. An empty
// status leaves "Status=" with nothing after it.
TEST(ProbeResultLine, Format) {
    ProbeResultLine line;
    line.counter = 3;
    line.packet_id = "102";
    line.two_way = false;
    line.payload_bytes = 64;
    line.ip_version = "V4";
    line.ip = "10.0.0.5";
    line.port = 5000;
    line.time_ms = 12;
    line.status = "OK";
    EXPECT_EQ(line.str(),
              "Counter=3 PacketId=102 TwoWay=false PayloadBytes=64 IpVersion=V4 Ip=10.0.0.5 "
              "Port=5000 TimeMs=12 Status=OK");
    line.two_way = true;
    line.time_ms = -1;
    line.ip_version = "V6";
    line.ip = "::1";
    line.status = "";
    EXPECT_EQ(line.str(),
              "Counter=3 PacketId=102 TwoWay=true PayloadBytes=64 IpVersion=V6 Ip=::1 "
              "Port=5000 TimeMs=-1 Status=");
}

// The first non-empty ';'-separated field must be exactly "STOP": case-sensitive, with no leading
// space, and leading empty fields are skipped. ";;STOP;" stops, "X;STOP;" does not. The text ends
// at a NUL.
TEST(MessageClassification, StopRequest) {
    struct Case {
        std::string text;
        bool stop;
    } cases[] = {
        {"STOP;", true},
        {"STOP", true},
        {";;STOP;", true},
        {"STOP;more;fields;", true},
        {"STOPX;", false},
        {"stop;", false},
        {"STO", false},
        {"", false},
        {";;;", false},
        {" STOP;", false},
        {"X;STOP;", false},
        {std::string("STOP\0;", 6), true},  // text ends at the NUL
        {std::string("ST\0OP;", 6), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_stop_request(c.text.data(), c.text.size()), c.stop) << "[" << c.text << "]";
    }
    // The length bounds the text even without a NUL.
    EXPECT_FALSE(is_stop_request("STOPX", 3));
    EXPECT_TRUE(is_stop_request("STOP;", 4));
    EXPECT_FALSE(is_stop_request(nullptr, 0));
}

// The UDP request is padded so that no exchange sends its peer more than
// three times what the peer sent: the data answers the request alone, the
// result the request and the returned copy together.
TEST(TwoWayRequest, LengthCoversTheDataAndTheResult) {
    // Worked numbers use the longest result, 68 bytes (see LongestResultFitsTheBound). Size 100
    // pads to 34, the smallest value with 3 × 34 ≥ 100. Size 0 sends data "1000" of 4 bytes, so 3r
    // ≥ 4 + 68 gives 24. With id INT32_MIN the 11-character number gives 3r ≥ 79, so 27. Sizes 16
    // to 36 need no padding beyond the 12-byte record.
    struct Case {
        int32_t id, size;
        std::size_t length;
    } cases[] = {
        {1000, 0, 24},         {1000, 3, 21},      {1000, 4, 20},        {1000, 15, 13},
        {1000, 16, 12},        {1000, 36, 12},     {1000, 37, 13},       {1000, 100, 34},
        {1000, 4095, 1365},    {1000, 4096, 1366}, {1000, -7, 24},       {1000, 5000, 1366},
        {1000, INT32_MIN, 24}, {INT32_MIN, 0, 27}, {INT32_MIN, 100, 34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.size));
        EXPECT_EQ(two_way_request_length({c.id, c.size, 1000}), c.length);
    }
    // Exhaustive over sizes 0 to kMaxMessageBytes for ids of 4, 4, 1 and 11 characters. The
    // payload never cuts the number, so the id's width changes the data length.
    for (int32_t id : {1000, 1099, 7, INT32_MIN}) {
        for (int32_t size = 0; size <= static_cast<int32_t>(kMaxMessageBytes); ++size) {
            const std::size_t request = two_way_request_length({id, size, 1000});
            const std::size_t data = probe_payload(id, size).size();
            const std::size_t copy = static_cast<std::size_t>(size);
            // A length covers a size when the request alone stays within budget for the data it
            // triggers, and the request plus the returned copy stays within budget for the data
            // plus the longest possible result.
            auto covers = [&](std::size_t r) {
                return within_reflection_budget(r, data) &&
                       within_reflection_budget(r + copy, data + kMaxRttResultBytes);
            };
            ASSERT_TRUE(covers(request)) << id << "/" << size;
            // Below or at 12 bytes the record itself is the floor, so a shorter length covering as
            // well is no error there. Above it, one byte less must fail, which proves the padding
            // is minimal.
            if (request > kTwoWayPacketBytes) {  // the shortest padding that does it
                ASSERT_FALSE(covers(request - 1)) << id << "/" << size;
            }
        }
    }
}

TEST(TwoWayRequest, LongestResultFitsTheBound) {
    // All three fields at INT32_MIN give three 11-character numbers after the 33-byte prefix, so
    // 68 bytes, the longest text encode_rtt_result can produce.
    EXPECT_EQ(encode_rtt_result({INT32_MIN, INT32_MIN, INT32_MIN}).size(), kMaxRttResultBytes);
}

TEST(TwoWayRequest, GoldenBytesBothWays) {
    Bytes expected{0xED, 0x03, 0, 0, 0x64, 0, 0, 0, 0xE8, 0x03, 0, 0};
    // The record padded with zeros to 34 bytes, the length worked out above for size 100.
    expected.resize(34, 0);
    EXPECT_EQ(encode_two_way_request({1005, 100, 1000}), expected);
    // Size 20: the data is 20 bytes and r + 20 must reach (20 + 68) / 3, so r ≥ 10, and the bare
    // 12-byte record already covers it.
    const Bytes unpadded{0xF0, 0x03, 0, 0, 0x14, 0, 0, 0, 0xF4, 0x01, 0, 0};
    EXPECT_EQ(encode_two_way_request({1008, 20, 500}), unpadded);

    TwoWayDownlinkPacket decoded{7, 7, 7};
    ASSERT_TRUE(decode_two_way_request(expected.data(), expected.size(), &decoded));
    EXPECT_EQ(decoded.id, 1005);
    EXPECT_EQ(decoded.size, 100);
    EXPECT_EQ(decoded.time, 1000);
    // The described 12-byte form is a request too (whether it is long enough
    // for its size is the server's judgement).
    ASSERT_TRUE(decode_two_way_request(expected.data(), kTwoWayPacketBytes, &decoded));
    EXPECT_EQ(decoded.size, 100);
}

TEST(TwoWayRequest, WhatIsNoRequestLeavesThePacketUntouched) {
    const Bytes padded = encode_two_way_request({1005, 100, 1000});
    // One extra non-zero byte after the zero padding.
    Bytes dirty = padded;  // a non-zero byte after the padding
    dirty.push_back(1);
    // The record, then 'x' as the first padding byte, then zeros back to the padded length: the
    // length is right but the padding is not all zero.
    Bytes dirty_first(padded.begin(), padded.begin() + kTwoWayPacketBytes);
    dirty_first.push_back('x');
    dirty_first.resize(padded.size(), 0);
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    auto record = [](int32_t id, int32_t size) {
        // A bare 12-byte record with time 10, used for out-of-range sizes and for an id whose byte
        // 3 reads 'x'.
        Bytes b(kTwoWayPacketBytes);
        encode_two_way({id, size, 10}, b.data());
        return b;
    };
    const Bytes cases[] = {
        Bytes(padded.begin(), padded.begin() + 11),  // truncated by one byte
        dirty,
        dirty_first,
        record(1000, -1),
        record(1000, 4097),
        record(1000, INT32_MIN),
        record(0x78000000 + 1000, 100),  // byte 3 is 'x': an echo probe
        text(probe_payload(1003, 100)),  // a returned copy
        text(probe_payload(105, 100)),   // an echo probe
        text("Client_id: client1234;S_VERSION: CV_1_0;Request_id: 1;"),
        text("STOP;xxxxxxxxxxxxxxxx"),
    };
    for (const Bytes &b : cases) {
        SCOPED_TRACE(std::string(b.begin(), b.end()));
        TwoWayDownlinkPacket decoded{7, 8, 9};
        EXPECT_FALSE(decode_two_way_request(b.data(), b.size(), &decoded));
        EXPECT_EQ(decoded.id, 7);
        EXPECT_EQ(decoded.size, 8);
        EXPECT_EQ(decoded.time, 9);
    }
    TwoWayDownlinkPacket unused;
    // A null pointer with length 0 is rejected without being read.
    EXPECT_FALSE(decode_two_way_request(nullptr, 0, &unused));
}

TEST(MessageClassification, TcpTwoWayRequest) {
    uint8_t request[kTwoWayPacketBytes];
    encode_two_way({1000, 100, 50}, request);
    // Only exactly 12 bytes qualify; 11 and 13 are refused for the same record.
    EXPECT_TRUE(is_tcp_two_way_request(request, 12));
    EXPECT_FALSE(is_tcp_two_way_request(request, 11));
    EXPECT_FALSE(is_tcp_two_way_request(request, 13));
    encode_two_way({999, 100, 50}, request);
    // Id 999 is refused while 1000 is accepted, and a negative id is refused.
    EXPECT_FALSE(is_tcp_two_way_request(request, 12));
    encode_two_way({-5, 100, 50}, request);
    EXPECT_FALSE(is_tcp_two_way_request(request, 12));
    // A 12-byte echo probe "5xxxxxxxxxxx" reads as a large id: a two-way request.
    const std::string probe = probe_payload(5, 12);
    EXPECT_TRUE(
        is_tcp_two_way_request(reinterpret_cast<const uint8_t *>(probe.data()), probe.size()));
}

TEST(MessageClassification, UdpEchoProbe) {
    // The buffer is zeroed and as large as a message, so bytes past a short datagram are in bounds
    // but zero. The check must respect the length: with length 3, the 'x' at index 3 is not part
    // of the datagram.
    uint8_t buffer[kMaxMessageBytes] = {};
    const std::string probe = probe_payload(105, 8);
    std::memcpy(buffer, probe.data(), probe.size());
    EXPECT_TRUE(is_udp_echo_probe(buffer, probe.size()));
    EXPECT_FALSE(is_udp_echo_probe(buffer, 3));  // short datagram: byte 3 is not its own

    std::memset(buffer, 0, sizeof buffer);
    // Returned downlink data starts with a request id of four digits, so byte 3 is a digit, not
    // 'x'.
    const std::string data = probe_payload(1003, 8);  // returned downlink data
    std::memcpy(buffer, data.data(), data.size());
    EXPECT_FALSE(is_udp_echo_probe(buffer, data.size()));

    std::memset(buffer, 0, sizeof buffer);
    encode_two_way({1003, 100, 10}, buffer);  // binary request: byte 3 is 0
    EXPECT_FALSE(is_udp_echo_probe(buffer, kTwoWayPacketBytes));
    EXPECT_FALSE(is_udp_echo_probe(nullptr, 0));
}

// The reply is the fixed server head, then each non-empty ';' field of the request followed by
// ';', then the observed IP and port. Text after the last ';' is dropped, so "A;B;tail" echoes
// "A;B;" and a request with no ';' echoes nothing.
TEST(StunReply, EchoesFieldsAndAddsObservedAddress) {
    const std::string head =
        "Server_id: server1234;S_VERSION: SV_1_0;--Message Received from Client:;";
    struct Case {
        std::string request;
        std::string ip;
        unsigned port;
        std::string reply;
    } cases[] = {
        {"Client_id: client1234;Protocol: TCP;", "192.0.2.7", 40000,
         head + "Client_id: client1234;Protocol: TCP;--Client IP and Port observed:;"
                "Client Public IP: 192.0.2.7;Client Public Port: 40000;"},
        {"A;;B;", "::1", 1,
         head + "A;B;--Client IP and Port observed:;"
                "Client Public IP: ::1;Client Public Port: 1;"},
        {"no separator", "10.0.0.1", 65535,
         head + "--Client IP and Port observed:;Client Public IP: 10.0.0.1;"
                "Client Public Port: 65535;"},
        {"A;B;tail", "10.0.0.1", 5,
         head + "A;B;--Client IP and Port observed:;Client Public IP: 10.0.0.1;"
                "Client Public Port: 5;"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stun_reply(c.request.data(), c.request.size(), c.ip, c.port), c.reply)
            << c.request;
    }
}

TEST(MessageText, BoundedByNulLengthAndMaximum) {
    // The text ends at whichever comes first: the given length, a NUL, or kMaxMessageBytes.
    EXPECT_EQ(message_text("abc", 3), "abc");
    EXPECT_EQ(message_text("abcdef", 2), "ab");
    EXPECT_EQ(message_text(std::string("ab\0cd", 5).data(), 5), "ab");
    EXPECT_EQ(message_text(nullptr, 0), "");
    const std::string big(kMaxMessageBytes + 10, 'a');
    EXPECT_EQ(message_text(big.data(), big.size()).size(), kMaxMessageBytes);
}

// The count is the number of ';' separators, empty pieces included. A final piece without a
// trailing ';' still counts as a piece, while empty pieces are left out of the list.
TEST(MessageText, SplitCountsSeparatorsAndSkipsEmptyPieces) {
    struct Case {
        std::string text;
        std::size_t separators;
        std::vector<std::string> pieces;
    } cases[] = {
        {"A;B;C;", 3, {"A", "B", "C"}},
        {"A;B;C", 2, {"A", "B", "C"}},
        {"A;;B;", 3, {"A", "B"}},
        {";A;", 2, {"A"}},
        {"", 0, {}},
        {"plain", 0, {"plain"}},
        {";;;", 3, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> pieces;
        EXPECT_EQ(split_message(c.text, &pieces), c.separators) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// Random input of every length up to past one message, each in a buffer of
// exactly that size, so that the sanitizer builds catch any read beyond it.
TEST(Decoders, StayWithinTheirInput) {
    // A fixed seed makes every run feed the same inputs, so a failure can be repeated.
    std::mt19937 random(20240601);
    // sizeof alphabet - 1 leaves out only the array's closing terminator; the NUL written inside
    // the literal remains a choice.
    const char alphabet[] = "STOP;x0123456789- \n\0\xff";
    for (int round = 0; round < 2000; ++round) {
        // Lengths run up to 63 bytes past kMaxMessageBytes, so the cap at one message is crossed
        // too.
        const std::size_t len = random() % (kMaxMessageBytes + 64);
        // Length 0 still allocates one byte, but every call below receives len 0, so none may read
        // it.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[len == 0 ? 1 : len]);
        // Even rounds draw from the protocol alphabet to reach deep into the text parsers; odd
        // rounds use arbitrary bytes.
        const bool text_like = round % 2 == 0;
        for (std::size_t i = 0; i < len; ++i)
            buf[i] = text_like ? alphabet[random() % (sizeof alphabet - 1)]
                               : static_cast<uint8_t>(random());
        const char *text = reinterpret_cast<const char *>(buf.get());

        TwoWayDownlinkPacket packet;
        decode_two_way(buf.get(), len, &packet);
        is_tcp_two_way_request(buf.get(), len);
        is_udp_echo_probe(buf.get(), len);
        is_stop_request(text, len);
        EXPECT_LE(message_text(text, len).size(), kMaxMessageBytes);
        decode_rtt_result(std::string(text, len), &packet);
        const std::string reply = stun_reply(text, len, "::1", 1);
        // The echoed part is capped at one message, and the head and address add a bounded amount,
        // hence the limit of kMaxMessageBytes plus 200.
        EXPECT_LE(reply.size(), kMaxMessageBytes + 200);
    }
}

}  // namespace
