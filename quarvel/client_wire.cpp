/*
 * Packs the client's test settings, and each UDP datagram's number and send time, into big-endian
 * 32-bit words at fixed offsets in a caller's buffer, and reads one such word back.
 */
#include "quarvel/client_wire.h"

#include "common/bytes.h"
#include "quarvel/notice.h"

void client_encode_test_header(const thread_Settings *settings, uint8_t *out) {
    // Our client reads the server's notices of its limits.
    uint32_t flags = HDR_NOTICES;
    if (settings->test_mode != kTest_Normal) flags |= HDR_VERSION1;
    if (settings->test_mode == kTest_DualTest) flags |= HDR_RUN_NOW;
    if (settings->rate_units == kRate_PPS) flags |= HDR_UNITS_PPS;
    // The reverse test's port is listen_port when it is set, otherwise the port in use.
    const uint16_t port = settings->listen_port != 0 ? settings->listen_port : settings->port;
    const uint32_t length =
        (settings->option_flags & OPT_LEN_SET) ? static_cast<uint32_t>(settings->buf_len) : 0;
    uint32_t amount;
    if (settings->option_flags & OPT_TIME_MODE) {
        // A timed test sends the negated amount, so the word reads as negative; an amount of 1000
        // becomes 0xFFFFFC18.
        amount = static_cast<uint32_t>(-static_cast<int64_t>(settings->amount));
    } else {
        // A byte count has bit 31 cleared, which keeps it apart from the negative timed form;
        // 0x80000010 becomes 0x10.
        amount = static_cast<uint32_t>(settings->amount) & 0x7FFFFFFFu;
    }
    put_be32(out + 0, flags);
    put_be32(out + 4, static_cast<uint32_t>(settings->threads));
    put_be32(out + 8, port);
    put_be32(out + 12, length);
    put_be32(out + 16, static_cast<uint32_t>(settings->window_size));
    put_be32(out + 20, amount);
    put_be32(out + 24, static_cast<uint32_t>(settings->rate));
}

void client_encode_datagram_header(uint8_t *out, int32_t number, uint32_t sec, uint32_t usec) {
    put_be32(out + 0, static_cast<uint32_t>(number));
    put_be32(out + 4, sec);
    put_be32(out + 8, usec);
}

void client_encode_datagram_number(uint8_t *out, int32_t number) {
    put_be32(out, static_cast<uint32_t>(number));
}

// The first byte is the most significant, so bytes 00 00 01 02 give 258.
uint32_t client_decode_word(const uint8_t *in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}
