// The listener's reading and checking of a client's test header over
// loopback: honest headers, acknowledgements, permit keys, bounceback
// messages, and peers that lie, stall, close or reset.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/signals.h"
#include "toril/core/server_limits.h"
#include "gtest/gtest.h"
#include "tests/toril/endpoints/server_support.h"
#include "toril/core/headers.h"
#include "toril/endpoints/listener.h"

namespace {

using endpoint_test::server_settings;

// Owns one listener's settings for a test. server_settings gets 1470 as the buffer length for UDP
// and 131072 for TCP, and the mode is set to listener. A given key sets TEST_PERMIT_KEY and is
// copied into permit_key, cut to fit by snprintf. The destructor frees the settings, so the record
// must outlive every Listener built on it.
struct ListenerRecord {
    thread_Settings *settings = nullptr;
    explicit ListenerRecord(bool udp, const char *key = nullptr) {
        settings = server_settings(udp, udp ? 1470 : 131072);
        settings->thread_mode = kMode_Listener;
        if (key) {
            settings->test_flags |= TEST_PERMIT_KEY;
            snprintf(settings->permit_key, sizeof(settings->permit_key), "%s", key);
        }
    }
    ~ListenerRecord() { Settings_Destroy(settings); }
};

// The header an honest client of these settings sends.
std::vector<uint8_t> client_header(bool udp, const char *key = nullptr) {
    thread_Settings c;
    Settings_Initialize(&c);
    c.thread_mode = kMode_Client;
    if (udp) {
        c.option_flags |= OPT_UDP;
        c.buf_len = 1470;
    }
    if (key) {
        c.test_flags |= TEST_PERMIT_KEY;
        snprintf(c.permit_key, sizeof(c.permit_key), "%s", key);
    }
    // A UDP header fills the whole 1470-byte datagram, so that buffer keeps its full length. A TCP
    // header is trimmed below to the length the generator returned, which is 60 bytes for the
    // honest case, as the acknowledgement test checks.
    std::vector<uint8_t> buf(udp ? 1470 : kTcpClientHdrSpace, 0);
    const int len = Settings_GenerateClientHdr(&c, buf.data(), buf.size(), time(nullptr), 0);
    EXPECT_GT(len, 0);
    if (udp) {
        // The datagram header is written after the test header and carries sequence number 1, the
        // first datagram of a test. The UDP lying case writes buf_len at 16 + 12, where the TCP
        // cases use 12.
        UdpHdr h{1, time(nullptr), 0};
        hdr_udp_write(buf.data(), buf.size(), h);
        return buf;  // a first datagram is a whole datagram
    }
    buf.resize(static_cast<size_t>(len));
    return buf;
}

// Writes v at byte offset at, most significant byte first, so 0x7fffffff becomes 7f ff ff ff.
// Nothing checks bounds, so at + 3 must lie inside the vector.
void put32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 24);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 16);
    (*b)[at + 2] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 3] = static_cast<uint8_t>(v);
}

// How the client end finishes after its bytes: kept open so the listener must wait, half-closed so
// it reads end of stream, or reset.
enum class Ending { kKeepOpen, kClose, kReset };

// One TCP peer, honest or hostile: its bytes, how it ends, whether apply_client_settings must
// accept it, and a text that must appear among the captured warnings.
struct TcpCase {
    const char *name;
    std::vector<uint8_t> bytes;
    Ending ending;
    bool accepted;
    const char *warning;  // expected on standard error, or nullptr
};

// Sends bytes from the client end, ends it as asked, and applies the header.
bool apply_tcp(ListenerRecord &l, const std::vector<uint8_t> &bytes, Ending ending,
               thread_Settings **record_out, int *client_out, std::string *err) {
    int c, s;
    EXPECT_TRUE(endpoint_test::tcp_pair(&c, &s));
    if (!bytes.empty()) {
        EXPECT_EQ(send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // A zero linger time makes close send a reset in place of a normal close. c becomes -1 so
    // finish does not close it a second time.
    if (ending == Ending::kReset) {
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(c);
        c = -1;
    } else if (ending == Ending::kClose) {
        // Only the write half closes, so the listener sees end of stream while c can still receive
        // an acknowledgement.
        shutdown(c, SHUT_WR);
    }
    // The listener's settings are copied into a fresh record that plays the server thread and
    // holds the server end s. The caller owns that record and must pass it to finish.
    thread_Settings *record = nullptr;
    Settings_Copy(l.settings, &record, true);
    record->thread_mode = kMode_Server;
    record->sock = s;
    Listener listener(l.settings);
    // Standard error is captured around this one call, so err holds only its warnings.
    testing::internal::CaptureStderr();
    const bool ok = listener.apply_client_settings(record);
    *err = testing::internal::GetCapturedStderr();
    *record_out = record;
    *client_out = c;
    return ok;
}

// Closes the server end, clears sock and frees the record. The client end is closed only if it is
// still open, which it is not after a reset.
void finish(thread_Settings *record, int client) {
    close(record->sock);
    record->sock = -1;
    Settings_Destroy(record);
    if (client >= 0) close(client);
}

TEST(ListenerTcpHeader, HonestAndHostileHeaders) {
    std::vector<uint8_t> honest = client_header(false);
    // In the header's first word, HDR_LEN goes with a length shifted left by one, so 200 << 1 puts
    // 400 in beside the flags. The word at byte 4 is the thread count and the word at byte 12 is
    // buf_len.
    std::vector<uint8_t> too_many_threads = honest;
    put32(&too_many_threads, 4, 1000000);
    std::vector<uint8_t> absurd_buf_len = honest;
    put32(&absurd_buf_len, 12, 0x7fffffff);
    std::vector<uint8_t> announces_more = honest;  // claims 200 bytes, sends 60
    put32(&announces_more, 0, HDR_EXTEND | HDR_LEN | (200 << 1));
    std::vector<uint8_t> too_short_for_flags = honest;  // extended, but only 24 bytes
    put32(&too_short_for_flags, 0, HDR_EXTEND | HDR_LEN | (24 << 1));
    std::vector<uint8_t> bounceback_in_test = honest;
    // HDR_BOUNCEBACK in place of a length makes the 60 honest bytes the start of a bounceback
    // message, and the close then ends it before its header is whole.
    put32(&bounceback_in_test, 0, HDR_EXTEND | HDR_BOUNCEBACK);
    const std::vector<TcpCase> cases = {
        {"honest", honest, Ending::kKeepOpen, true, nullptr},
        {"plain data without a header", {1, 2, 3, 4, 5, 6}, Ending::kKeepOpen, true, nullptr},
        {"nothing, then close", {}, Ending::kClose, false, "read tcp flags (peer close) failed"},
        {"two bytes, then close", {0x40, 0}, Ending::kClose, false, "read tcp flags (runt) failed"},
        {"reset at once", {}, Ending::kReset, false, "read tcp flags (peer close) failed"},
        {"short header, then close", announces_more, Ending::kClose, false,
         "read tcp test info failed"},
        {"short header, then reset", announces_more, Ending::kReset, false,
         "read tcp test info failed"},
        {"length too small for its flags", too_short_for_flags, Ending::kKeepOpen, false,
         "read tcp test info (bad length) failed"},
        {"threads beyond bounds", too_many_threads, Ending::kKeepOpen, false,
         "read tcp test info (bad value) failed"},
        {"absurd buf_len", absurd_buf_len, Ending::kKeepOpen, false,
         "read tcp test info (bad value) failed"},
        {"too short for a bounceback header", bounceback_in_test, Ending::kClose, false,
         "read bounce back header failed"},
    };
    // Each case gets a fresh listener record and socket pair, so no case's state or bytes reach
    // the next.
    for (const TcpCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        ListenerRecord l(false);
        thread_Settings *record;
        int client;
        std::string err;
        const bool ok = apply_tcp(l, tc.bytes, tc.ending, &record, &client, &err);
        EXPECT_EQ(ok, tc.accepted) << err;
        if (tc.warning) {
            EXPECT_NE(err.find(tc.warning), std::string::npos) << err;
        }
        EXPECT_EQ(sInterupted.load(), 0);  // no peer stops the process
        finish(record, client);
    }
}

TEST(ListenerTcpHeader, ExtendedHeaderIsAcknowledged) {
    ListenerRecord l(false);
    thread_Settings *record;
    int client;
    std::string err;
    ASSERT_TRUE(apply_tcp(l, client_header(false), Ending::kKeepOpen, &record, &client, &err));
    // 60 is the whole honest header, the only bytes sent.
    EXPECT_EQ(record->first_read_len, 60);
    uint8_t ack[64];
    pollfd p{client, POLLIN, 0};
    // The two-second poll bounds the wait, so a missing acknowledgement fails the test instead of
    // hanging it.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    const ssize_t n = recv(client, ack, sizeof(ack), 0);
    ASSERT_EQ(n, kTestAckLen);
    TestAck decoded{};
    EXPECT_EQ(hdr_ack_read(ack, static_cast<int>(n), &decoded), kHdr_Ok);
    EXPECT_EQ(decoded.version_hi, kHdrVersionHi);
    finish(record, client);
}

TEST(ListenerTcpHeader, SilentPeerCostsOnlyTheHeaderTimeout) {
    // The header timeout is a server option (--header-timeout); 4 s here.
    const double saved = server_limits().header_timeout_s;
    // The limit is shared by the whole process, so the old value is put back right after the call,
    // before any assertion can end the test.
    server_limits().header_timeout_s = 4;
    ListenerRecord l(false);
    thread_Settings *record;
    int client;
    std::string err;
    const time_t start = time(nullptr);
    EXPECT_FALSE(apply_tcp(l, {}, Ending::kKeepOpen, &record, &client, &err));
    server_limits().header_timeout_s = saved;
    // Six seconds leaves two over the four-second limit, room for time()'s whole-second steps and
    // for scheduling.
    EXPECT_LE(time(nullptr) - start, 6);
    EXPECT_NE(err.find("read tcp flags"), std::string::npos) << err;
    finish(record, client);
}

TEST(ListenerPermitKey, KeyChecks) {
    struct KeyCase {
        const char *name;
        const char *server_key;  // nullptr: the server has none
        const char *client_key;  // nullptr: the client sends none
        bool accepted;
    };
    const KeyCase cases[] = {
        {"matching key", "secret-key-1", "secret-key-1", true},
        {"wrong key of the same length", "secret-key-1", "secret-key-2", false},
        {"key of another length", "secret-key-1", "secret-key", false},
        {"no key to a keyed server", "secret-key-1", nullptr, false},
        {"key to a server without one", nullptr, "secret-key-1", false},
    };
    // Each case's keys reach both sides: the server's through ListenerRecord and the client's
    // through its header.
    for (const KeyCase &kc : cases) {
        SCOPED_TRACE(kc.name);
        ListenerRecord l(false, kc.server_key);
        thread_Settings *record;
        int client;
        std::string err;
        const bool ok = apply_tcp(l, client_header(false, kc.client_key), Ending::kKeepOpen,
                                  &record, &client, &err);
        EXPECT_EQ(ok, kc.accepted) << err;
        // key_check is 1 only where the key was accepted. A key sent to a server without one is
        // refused and leaves 0.
        EXPECT_EQ(record->key_check, kc.accepted ? 1 : 0);
        finish(record, client);
    }
}

// Builds a first bounceback message of max(size, 64) bytes whose header declares declared bytes,
// so the two can disagree. For example, (64, 100) sends 64 bytes and promises 100, while (100,
// 100) is honest. The four server times start at -1, so a later read shows whether the listener
// stamped them.
std::vector<uint8_t> bounceback_message(uint32_t size, uint32_t declared) {
    std::vector<uint8_t> m(size < 64 ? 64 : size, 0);
    BounceBackHdr h{};
    h.flags = HDR_BOUNCEBACK;
    h.size = declared;
    h.server_recv_sec = h.server_recv_usec = h.server_send_sec = h.server_send_usec = -1;
    hdr_bounceback_write(m.data(), m.size(), h);
    return m;
}

TEST(ListenerBounceBack, FirstMessage) {
    struct BbCase {
        const char *name;
        std::vector<uint8_t> bytes;
        bool accepted;
        const char *warning;
    };
    const std::vector<BbCase> cases = {
        {"honest", bounceback_message(100, 100), true, nullptr},
        {"size below the header", bounceback_message(64, 10), false,
         "bounce back bytes too small failed"},
        {"size beyond the buffer", bounceback_message(64, 0x7fffffff), false,
         "read bounce back header"},
        {"payload cut short", bounceback_message(64, 100), false,
         "read bounce back payload failed"},
    };
    for (const BbCase &bc : cases) {
        SCOPED_TRACE(bc.name);
        ListenerRecord l(false);
        thread_Settings *record;
        int client;
        std::string err;
        // Every message is followed by a half close, so a short payload meets end of stream rather
        // than the header timeout.
        const bool ok = apply_tcp(l, bc.bytes, Ending::kClose, &record, &client, &err);
        EXPECT_EQ(ok, bc.accepted) << err;
        if (bc.warning) {
            EXPECT_NE(err.find(bc.warning), std::string::npos) << err;
        }
        // An accepted message keeps its declared size and was read in full. Its receive time has
        // also been written over the -1 in record->buf.
        if (ok) {
            EXPECT_EQ(record->bounceback_size, 100);
            EXPECT_EQ(record->first_read_len, 100);
            EXPECT_TRUE(record->extra_flags & EXT_BOUNCEBACK);
            BounceBackHdr stamped{};
            hdr_bounceback_read(reinterpret_cast<uint8_t *>(record->buf), 64, &stamped);
            EXPECT_NE(stamped.server_recv_sec, -1);
        }
        finish(record, client);
    }
}

// True once a TCP connection's data carries kernel receive stamps: the
// system switches stamping on a little after the first socket asks for it
// (a running listener asked long before any test came).
bool receive_stamps_on() {
    int c, s;
    if (!endpoint_test::tcp_pair(&c, &s)) return false;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    bool stamped = false;
    // Makes up to 200 tries 10 ms apart, about two seconds in all. Each try sends one byte and
    // counts as stamped when recvmsg returns that byte with a control message.
    for (int tries = 0; tries < 200 && !stamped; tries++) {
        send(c, "x", 1, MSG_NOSIGNAL);
        char byte;
        // The control buffer is aligned for cmsghdr, because CMSG_FIRSTHDR reads it as such
        // headers.
        alignas(cmsghdr) char control[64];
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        stamped = recvmsg(s, &msg, 0) == 1 && CMSG_FIRSTHDR(&msg) != nullptr;
        if (!stamped) usleep(10000);
    }
    close(c);
    close(s);
    return stamped;
}

// The first message is answered only once its test has started; its receive
// time is when it arrived, however late the listener reads it.
TEST(ListenerBounceBack, FirstMessageCarriesItsArrivalTime) {
    ListenerRecord l(false);
    int c, s;
    ASSERT_TRUE(endpoint_test::tcp_pair(&c, &s));
    const int on = 1;  // as every connection the listener accepts has it
    // s asks for receive stamps before anything is sent, so the kernel stamps the message as it
    // arrives.
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);
    ASSERT_TRUE(receive_stamps_on()) << "this system gives TCP no receive time stamps";
    const Timestamp sent = clock_wall_now();
    const std::vector<uint8_t> message = bounceback_message(100, 100);
    ASSERT_EQ(send(c, message.data(), message.size(), MSG_NOSIGNAL), 100);
    // The listener reads 300 ms after the send. A stamp taken at read time would be at least that
    // late and fail the 0.15 s bound below, while -0.001 allows for clock steps.
    const timespec late = {0, 300 * 1000 * 1000};
    nanosleep(&late, nullptr);

    thread_Settings *record = nullptr;
    Settings_Copy(l.settings, &record, true);
    record->thread_mode = kMode_Server;
    record->sock = s;
    Listener listener(l.settings);
    ASSERT_TRUE(listener.apply_client_settings(record));
    BounceBackHdr stamped{};
    hdr_bounceback_read(reinterpret_cast<uint8_t *>(record->buf), 64, &stamped);
    const double after_send_s =
        clock_diff_s({stamped.server_recv_sec, stamped.server_recv_usec}, sent);
    EXPECT_GT(after_send_s, -0.001);
    EXPECT_LT(after_send_s, 0.15) << "stamped when read, not when it arrived";
    // finish closes c, the client end, as well.
    finish(record, c);
}

// A bounceback message carries no key, so a keyed server refuses it and key_check stays 0.
TEST(ListenerBounceBack, KeyedServerRefusesIt) {
    ListenerRecord l(false, "secret-key-1");
    thread_Settings *record;
    int client;
    std::string err;
    EXPECT_FALSE(
        apply_tcp(l, bounceback_message(100, 100), Ending::kClose, &record, &client, &err));
    EXPECT_EQ(record->key_check, 0);
    finish(record, client);
}

TEST(ListenerUdpHeader, FirstDatagram) {
    std::vector<uint8_t> honest = client_header(true);
    std::vector<uint8_t> lying = honest;
    put32(&lying, 16 + 12, 0x7fffffff);  // buf_len beyond any datagram
    // 200 zero bytes with only a datagram header and no test header at all, which the listener
    // accepts as an old client.
    std::vector<uint8_t> headerless(200, 0);
    UdpHdr h{1, time(nullptr), 0};
    hdr_udp_write(headerless.data(), headerless.size(), h);
    struct UdpCase {
        const char *name;
        std::vector<uint8_t> dgram;
        bool accepted;
    };
    const std::vector<UdpCase> cases = {
        {"honest", honest, true},
        {"no test header (old client)", headerless, true},
        {"lying buf_len", lying, false},
    };
    for (const UdpCase &uc : cases) {
        SCOPED_TRACE(uc.name);
        ListenerRecord l(true);
        thread_Settings *record = nullptr;
        // The datagram is copied into record->buf with first_read_len set, as if the listener had
        // already received it. s serves only as the record's socket.
        Settings_Copy(l.settings, &record, true);
        record->thread_mode = kMode_Server;
        int c, s;
        ASSERT_TRUE(endpoint_test::udp_pair(&c, &s));
        record->sock = s;
        memcpy(record->buf, uc.dgram.data(), uc.dgram.size());
        record->first_read_len = static_cast<int32_t>(uc.dgram.size());
        Listener listener(l.settings);
        testing::internal::CaptureStderr();
        EXPECT_EQ(listener.apply_client_settings(record), uc.accepted);
        // The warnings are captured only to keep them out of the output; they are not checked.
        testing::internal::GetCapturedStderr();
        if (uc.accepted && uc.dgram == honest) {
            // Only the honest header is checked for TEST_SEQNO64.
            EXPECT_TRUE(record->test_flags & TEST_SEQNO64);
        }
        close(c);
        // c is closed just above, so finish gets -1.
        finish(record, -1);
    }
}

}  // namespace
