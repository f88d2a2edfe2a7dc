// The settings banner of listeners and clients, its window line and its MSS
// lines, checked line by line from reports built in-process.
#include "toril/reporting/report_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/units.h"
#include "report_texts_support.h"
#include "toril/reporting/report.h"
#include "toril/reporting/report_format.h"

namespace {

using texttest::captured;
using texttest::make_settings;
using texttest::NodePtr;
using texttest::pid_text;
using texttest::set_text;
using texttest::SettingsPtr;
using texttest::Socket;

// Every banner opens and closes with this separator, so each expectation below is built as kSep +
// the lines in between + kSep.
const std::string kSep = "------------------------------------------------------------\n";

// Only valid for nodes made by InitSettingsReport, whose this_report holds a SettingsReport; the
// cast is not checked.
SettingsReport *settings_of(const NodePtr &node) {
    return static_cast<SettingsReport *>(node->this_report);
}

// Builds a fresh settings report from s and returns exactly what reporter_print_settings_report
// writes. The NodePtr frees the node only after the capture has finished.
std::string banner(thread_Settings *s) {
    NodePtr node(InitSettingsReport(s));
    // The lambda takes node by reference, so the report is still alive when captured runs it.
    return captured([&] { reporter_print_settings_report(settings_of(node)); });
}

// Expectations format sizes with the same routine and rules as the reporter, so they never
// hard-code a kernel-chosen buffer size. For example, 100 bytes with 'K' gives "0.098 KByte".
std::string size_text(double bytes, char letter) {
    char text[64];
    byte_snprintf(text, sizeof text, bytes, letter, kTorilByteRules);
    return text;
}

// "TCP window size: <actual> (default)" and its newline, for a socket.
std::string default_window(const char *label, const Socket &sock, bool send_side) {
    // The actual size is read back from the live socket. send_side true reads the send buffer
    // (client banners); false reads the receive buffer (listener banners). The letter 'A' makes
    // the size print adaptively.
    return std::string(label) + ": " + size_text(sock.buffer_size(send_side), 'A') + " (default)\n";
}

// --- Listener ---

TEST(TorilSizes, WholeTableAndThreeDecimalsBelowOneUnit) {
    // Traced cases: 100/1024 = 0.0977 shows three decimals as "0.098" because it is below one
    // unit. 2^40 bytes is "1.00 TByte". 2^50 × 4096 stays in PByte as "4096", so there is no
    // larger unit. 125e12 bytes is 1e15 bits, shown with lower-case 'p' as "1.00 Pbit".
    const struct {
        double bytes;
        char letter;
        const char *expected;
    } cases[] = {
        {100, 'K', "0.098 KByte"},
        {0, 'A', "0.000 Byte"},
        {1099511627776.0, 'A', "1.00 TByte"},
        {1125899906842624.0 * 4096, 'A', "4096 PByte"},
        {125e12, 'p', "1.00 Pbit"},
    };
    // Streaming c.bytes names the failing row, since the table itself has no names.
    for (const auto &c : cases) EXPECT_EQ(size_text(c.bytes, c.letter), c.expected) << c.bytes;
}

TEST(SettingsBanner, DefaultTcpServer) {
    // A real stream socket lets the window line report a size the kernel actually chose.
    Socket sock(SOCK_STREAM);
    // The default record prints port 5001 and no pid, which is the plain listener form.
    SettingsPtr s = make_settings(kMode_Listener);
    // The banner reads the window size from s->sock, so it must point at a live descriptor.
    s->sock = sock.fd();
    EXPECT_EQ(banner(s.get()), kSep + "Server listening on TCP port 5001\n" +
                                   default_window("TCP window size", sock, false) + kSep);
}

TEST(SettingsBanner, ListenerVariants) {
    Socket tcp(SOCK_STREAM);
    Socket udp(SOCK_DGRAM);
    // Computed once. Only some rows (port range and enhanced) put "with pid" in the listening
    // line.
    const std::string pid = pid_text();
    const struct {
        const char *name;
        // Each row changes a fresh default record; nothing carries over between rows.
        std::function<void(thread_Settings *)> setup;
        bool is_udp;
        std::string lines;  // between the listening line's block and the window line
    } cases[] = {
        {"port range", [](thread_Settings *s) { s->port_last = 5003; }, false,
         "Server listening on TCP ports 5001-5003 with pid " + pid + "\n"},
        {"enhanced", [](thread_Settings *s) { s->option_flags |= OPT_ENHANCED; }, false,
         "Server listening on TCP port 5001 with pid " + pid +
             "\nRead buffer size:  128 KByte (Dist bin width=16.0 KByte)\n"},
        {"single client udp (-U)",
         [](thread_Settings *s) {
             // -U on a listener adds a warning line directly under the listening line.
             s->option_flags |= OPT_UDP | OPT_SINGLE_CLIENT | OPT_SINGLE_UDP;
         },
         true,
         "Server listening on UDP port 5001\nWARN: Suggested to use lower case -u instead of -U "
         "(to avoid serialize & bypass of reporter thread)\n"},
        {"single client tcp (-1)", [](thread_Settings *s) { s->option_flags |= OPT_SINGLE_CLIENT; },
         false,
         "Server listening on TCP port 5001\nServer set to single client traffic mode "
         "(serialize traffic tests)\n"},
        {"congestion, reflected tos, tos",
         [](thread_Settings *s) {
             // The congestion line comes first, then the reflected TOS (override_tos), then the
             // plain TOS, all in hex.
             s->option_flags |= OPT_CONGESTION;
             set_text(&s->congestion_algo, "cubic");
             s->extra_flags |= EXT_TOS_OVERRIDE;
             s->override_tos = 0x20;
             s->tos = 0x10;
         },
         false,
         "Server listening on TCP port 5001\nTCP congestion control set to cubic\nReflected TOS "
         "will be set to 0x20\nTOS will be set to 0x10\n"},
        {"histograms and frame intervals",
         [](thread_Settings *s) {
             // Bin width 100 at units 6 is 100 × 10^-6 s, printed as "0.100 ms". The frame
             // interval flag adds its own line after the histogram line.
             s->test_flags |= TEST_HISTOGRAM | TEST_FRAME_INTERVAL;
             s->histogram_binwidth = 100;
             s->histogram_units = 6;
             s->histogram_bins = 1000;
         },
         false,
         "Server listening on TCP port 5001\nEnabled receive histograms bin-width=0.100 ms, "
         "bins=1000 (clients should use --trip-times)\nFrame or burst interval reporting "
         "(feature is experimental, ./configure --enable-fastsampling suggested)\n"},
        {"unicast bind, enhanced",
         [](thread_Settings *s) {
             s->option_flags |= OPT_ENHANCED;
             // With buf_len 8192 the read buffer shows "8.00 KByte" and the bin width "1.00
             // KByte", one eighth of it. This is the same ratio as the default 128 KByte buffer
             // with its 16.0 KByte width.
             s->buf_len = 8192;
             set_text(&s->local_host, "localhost");
             s->local = texttest::address("127.0.0.1", 5001);
         },
         false,
         "Server listening on TCP port 5001 with pid " + pid +
             "\nBinding to local address 127.0.0.1\nRead buffer size: 8.00 KByte (Dist bin "
             "width=1.00 KByte)\n"},
        {"unicast bind hidden",
         [](thread_Settings *s) {
             s->option_flags |= OPT_ENHANCED;
             s->extra_flags |= EXT_HIDE_IPS;
             s->buf_len = 8192;
             set_text(&s->local_host, "192.0.2.7");
             s->local = texttest::address("192.0.2.7", 5001);
         },
         false,
         "Server listening on TCP port 5001 with pid " + pid +
             "\nBinding to local address *.*.*.7\nRead buffer size: 8.00 KByte (Dist bin "
             "width=1.00 KByte)\n"},
        {"unicast bind with device",
         [](thread_Settings *s) {
             s->option_flags |= OPT_ENHANCED;
             s->buf_len = 8192;
             set_text(&s->local_host, "127.0.0.1");
             // A bind device is appended to the binding line as "and iface lo".
             set_text(&s->bind_device, "lo");
             s->local = texttest::address("127.0.0.1", 5001);
         },
         false,
         "Server listening on TCP port 5001 with pid " + pid +
             "\nBinding to local address 127.0.0.1 and iface lo\nRead buffer size: 8.00 KByte "
             "(Dist bin width=1.00 KByte)\n"},
        {"unicast bind without enhanced says nothing",
         [](thread_Settings *s) {
             // Without OPT_ENHANCED a unicast bind prints no binding line at all.
             set_text(&s->local_host, "127.0.0.1");
             s->local = texttest::address("127.0.0.1", 5001);
         },
         false, "Server listening on TCP port 5001\n"},
        {"multicast group",
         [](thread_Settings *s) {
             // With OPT_MULTICAST set, the join line is followed by the single-client line for
             // multicast receive.
             s->option_flags |= OPT_UDP | OPT_MULTICAST;
             set_text(&s->local_host, "239.1.1.1");
             s->local = texttest::address("239.1.1.1", 5001);
         },
         true,
         "Server listening on UDP port 5001\nJoining multicast group  239.1.1.1\nServer set to "
         "single client traffic mode (per multicast receive)\n"},
        {"multicast (*,G) with device",
         [](thread_Settings *s) {
             // Without OPT_MULTICAST but with a multicast local address and a device, the join
             // prints in (*,G) form with the iface.
             s->option_flags |= OPT_UDP;
             set_text(&s->local_host, "239.1.1.1");
             set_text(&s->bind_device, "eth1");
             s->local = texttest::address("239.1.1.1", 5001);
         },
         true,
         "Server listening on UDP port 5001\nJoining multicast (*,G)=*,239.1.1.1 w/iface eth1\n"},
        {"multicast (S,G)",
         [](thread_Settings *s) {
             s->option_flags |= OPT_UDP;
             set_text(&s->local_host, "232.1.1.1");
             // An ssm_source switches the join line to (S,G) form, with the source listed first.
             set_text(&s->ssm_source, "10.1.1.1");
             s->local = texttest::address("232.1.1.1", 5001);
         },
         true, "Server listening on UDP port 5001\nJoining multicast (S,G)=10.1.1.1,232.1.1.1\n"},
        {"multicast (S,G) with device",
         [](thread_Settings *s) {
             s->option_flags |= OPT_UDP;
             set_text(&s->local_host, "232.1.1.1");
             set_text(&s->ssm_source, "10.1.1.1");
             set_text(&s->bind_device, "eth1");
             s->local = texttest::address("232.1.1.1", 5001);
         },
         true,
         "Server listening on UDP port 5001\nJoining multicast (S,G)=10.1.1.1,232.1.1.1 w/iface "
         "eth1\n"},
        {"tap device",
         [](thread_Settings *s) {
             s->option_flags |= OPT_UDP;
             // The tap flag prints the virtual iface line in place of any join or bind line.
             s->extra_flags |= EXT_TAP_DEV;
             set_text(&s->bind_device, "tap0");
         },
         true,
         "Server listening on UDP port 5001\nUsing virtual iface tap0 (AF_PACKET & SOCK_RAW)\n"},
    };
    // Each row gets its own record, but rows share the two sockets, so window sizes stay the same
    // across rows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPtr s = make_settings(kMode_Listener);
        c.setup(s.get());
        // UDP rows need a datagram socket and the "UDP buffer size" label. TCP rows use the stream
        // socket and "TCP window size".
        const Socket &sock = c.is_udp ? udp : tcp;
        s->sock = sock.fd();
        const char *label = c.is_udp ? "UDP buffer size" : "TCP window size";
        // Listeners report the receive side, hence false.
        EXPECT_EQ(banner(s.get()), kSep + c.lines + default_window(label, sock, false) + kSep);
    }
}

TEST(SettingsBanner, PermitKeyFollowsTheWindowLine) {
    Socket sock(SOCK_STREAM);
    // The window text is fixed once because both rows use the same socket.
    const std::string window = default_window("TCP window size", sock, false);
    const struct {
        double timeout_s;
        const char *line;
    } cases[] = {
        {20, "Permit key is 'abc' (timeout in 20.0 seconds)\n"},
        {0, "Permit key is 'abc' (WARN: no timeout)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        SettingsPtr s = make_settings(kMode_Listener);
        s->sock = sock.fd();
        s->test_flags |= TEST_PERMIT_KEY;
        // permit_key is a fixed array in the record, so the short key is copied in rather than
        // pointed to.
        strcpy(s->permit_key, "abc");
        // A timeout of 20 prints as "20.0 seconds". A timeout of 0 prints the no-timeout warning
        // instead.
        s->permit_key_timeout = c.timeout_s;
        EXPECT_EQ(banner(s.get()),
                  kSep + "Server listening on TCP port 5001\n" + window + c.line + kSep);
    }
}

// --- Window line ---

TEST(WindowLine, DefaultRequestedEqualAndDifferent) {
    Socket sock(SOCK_STREAM);
    // The listener's window line reports the receive buffer, so the expected actual comes from
    // that side.
    const int actual = sock.buffer_size(false);
    const std::string actual_text = size_text(actual, 'A');
    // Requested 0 gives "(default)". Requested equal to the actual gives no suffix. Any other
    // request adds a warning in which, in these rows, the requested size is printed with the
    // format letter upper-cased.
    const struct {
        int requested;
        char format;
        std::string text;
    } cases[] = {
        {0, 'a', "TCP window size: " + actual_text + " (default)"},
        {actual, 'a', "TCP window size: " + actual_text},
        {1000, 'a',
         "TCP window size: " + actual_text + " (WARNING: requested " + size_text(1000, 'A') + ")"},
        // 'B' stays bytes; any other letter prints adaptively.
        {0, 'b', "TCP window size: " + size_text(actual, 'B') + " (default)"},
        {0, 'k', "TCP window size: " + actual_text + " (default)"},
        {1000, 'k',
         "TCP window size: " + actual_text + " (WARNING: requested " + size_text(1000, 'K') + ")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SettingsPtr s = make_settings(kMode_Listener);
        s->sock = sock.fd();
        // window_size is the requested size. The actual size always comes from s->sock.
        s->window_size = c.requested;
        s->format = c.format;
        NodePtr node(InitSettingsReport(s.get()));
        // output_window_size alone writes no trailing newline, unlike the window line inside a
        // full banner.
        EXPECT_EQ(captured([&] { output_window_size(settings_of(node)); }), c.text);
    }
}

TEST(WindowLine, ClientReadsTheSendBuffer) {
    Socket sock(SOCK_STREAM);
    int size = 64 * 1024;
    // The request is only a hint. The expectation reads the send buffer back from the socket,
    // because the kernel may round or scale the value.
    setsockopt(sock.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // A client's window line must follow SO_SNDBUF, not the receive buffer a listener would show.
    SettingsPtr s = make_settings(kMode_Client);
    s->sock = sock.fd();
    NodePtr node(InitSettingsReport(s.get()));
    EXPECT_EQ(captured([&] { output_window_size(settings_of(node)); }),
              "TCP window size: " + size_text(sock.buffer_size(true), 'A') + " (default)");
}

// --- MSS lines ---

TEST(MssLine, RequestedOrReportedOrNone) {
    Socket sock(SOCK_STREAM);
    // Rows per mode: with TEST_MSS_SET the requested size and TCP_MAXSEG are shown; with
    // OPT_PRINT_MSS alone the report's mss is shown; with neither there is no line.
    const struct {
        ThreadMode mode;
        uint32_t option_flags;
        uint32_t test_flags;
        int mss;
        const char *line;
    } cases[] = {
        {kMode_Listener, OPT_PRINT_MSS, TEST_MSS_SET, 1400,
         "MSS req size 1400 bytes (per TCP_MAXSEG)\n"},
        {kMode_Listener, OPT_PRINT_MSS, 0, 1448, "MSS size 1448 bytes\n"},
        {kMode_Listener, 0, 0, 1448, ""},
        {kMode_Client, OPT_PRINT_MSS, TEST_MSS_SET, 9000,
         "MSS req size 9000 bytes (per TCP_MAXSEG)\n"},
        {kMode_Client, OPT_PRINT_MSS, 0, 536, "MSS size 536 bytes\n"},
        {kMode_Client, 0, 0, 536, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.line);
        SettingsPtr s = make_settings(c.mode);
        set_text(&s->host, "127.0.0.1");
        s->sock = sock.fd();
        s->option_flags |= c.option_flags;
        s->test_flags |= c.test_flags;
        // s->mss is the requested value used by the TEST_MSS_SET rows.
        s->mss = c.mss;
        NodePtr node(InitSettingsReport(s.get()));
        settings_of(node)->mss = c.mss;  // as read from the socket for -m alone
        // The MSS line sits between the first line and the window line, and the first line depends
        // on the mode.
        const std::string first = c.mode == kMode_Listener
                                      ? "Server listening on TCP port 5001\n"
                                      : "Client connecting to 127.0.0.1, TCP port 5001\n";
        // Clients show the send buffer in their window line, listeners the receive buffer.
        const bool client = c.mode == kMode_Client;
        EXPECT_EQ(captured([&] { reporter_print_settings_report(settings_of(node)); }),
                  kSep + first + c.line + default_window("TCP window size", sock, client) + kSep);
    }
}

// --- Client ---

TEST(SettingsBanner, UdpClient) {
    Socket sock(SOCK_DGRAM);
    SettingsPtr s = make_settings(kMode_Client);
    set_text(&s->host, "127.0.0.1");
    s->sock = sock.fd();
    s->option_flags |= OPT_UDP;
    // 1470-byte datagrams at 1048576 bit/s give 1470 × 8 / 1048576 = 0.01121521 s between sends,
    // printed as "11215.21 us".
    s->buf_len = 1470;
    s->rate = 1024 * 1024;
    EXPECT_EQ(banner(s.get()),
              kSep + "Client connecting to 127.0.0.1, UDP port 5001\n" +
                  "Sending 1470 byte datagrams, IPG target: 11215.21 us (kalman adjust)\n" +
                  default_window("UDP buffer size", sock, true) + kSep);
}

TEST(SettingsBanner, ClientVariants) {
    Socket tcp(SOCK_STREAM);
    Socket udp(SOCK_DGRAM);
    // Read once for the rows whose first line carries "with pid".
    const std::string pid = pid_text();
    const struct {
        const char *name;
        std::function<void(thread_Settings *)> setup;
        bool is_udp;
        // Lines after the client line and before the window line.
        std::string before_window;
        std::string after_window;  // with the closing separator left out
    } cases[] = {
        {"enhanced tcp, nodelay",
         [](thread_Settings *s) { s->option_flags |= OPT_ENHANCED | OPT_NODELAY; }, false,
         "Client connecting to 127.0.0.1, TCP port 5001 with pid " + pid +
             " (1 flows)\nWrite buffer size: 131072 Byte\nTOS set to 0x0 and nodelay (Nagle "
             "off)\n",
         ""},
        {"enhanced, four flows, write times, tos",
         [](thread_Settings *s) {
             // Four threads print "(4 flows)". Write times tag the write buffer line with
             // "writetimer-enabled". TOS 0x48 with Nagle on ends the TOS line.
             s->option_flags |= OPT_ENHANCED;
             s->extra_flags |= EXT_WRITE_TIMES;
             s->threads = 4;
             s->tos = 0x48;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001 with pid " + pid +
             " (4 flows)\nWrite buffer size: 131072 Byte (writetimer-enabled)\nTOS set to 0x48 "
             "(Nagle on)\n",
         ""},
        {"hidden host",
         [](thread_Settings *s) {
             // With IPs hidden, hidden_text replaces the host name in the connecting line.
             s->extra_flags |= EXT_HIDE_IPS;
             set_text(&s->hidden_text, "(**hidden**)");
         },
         false, "Client connecting to (**hidden**), TCP port 5001\n", ""},
        {"device", [](thread_Settings *s) { set_text(&s->host_device, "eth2"); }, false,
         "Client connecting to 127.0.0.1, TCP port 5001 with pid " + pid + " via eth2 (1 flows)\n",
         ""},
        {"a device found for the socket is not the -c device",
         [](thread_Settings *s) { set_text(&s->bind_device, "lo"); }, false,
         "Client connecting to 127.0.0.1, TCP port 5001\n", ""},
        {"no MSS line for udp",
         [](thread_Settings *s) {
             // A UDP client prints no MSS line, even with both MSS flags set and an mss value.
             s->option_flags |= OPT_UDP | OPT_PRINT_MSS;
             s->test_flags |= TEST_MSS_SET;
             s->mss = 1400;
             s->buf_len = 1470;
             s->rate = 1024 * 1024;
         },
         true,
         "Client connecting to 127.0.0.1, UDP port 5001\nSending 1470 byte datagrams, IPG "
         "target: 11215.21 us (kalman adjust)\n",
         ""},
        {"isochronous udp",
         [](thread_Settings *s) {
             s->option_flags |= OPT_UDP;
             s->test_flags |= TEST_ISOCH;
             // 60 frames/sec gives a 1000/60 = 16.67 ms period. Mean 20e6 and variance 1e6 print
             // in Mbit/s. burst_ipg 0.005 prints as the IPG in ms.
             s->frame_rate = 60;
             s->isoch_mean = 20e6;
             s->variance = 1e6;
             s->burst_ipg = 0.005;
         },
         true,
         "Client connecting to 127.0.0.1, UDP port 5001\nIsochronous: 60.00 frames/sec "
         "mean=20.0 Mbit/s, stddev=1.00 Mbit/s, Period/IPG=16.67/0.005 ms\n",
         ""},
        {"burst",
         [](thread_Settings *s) {
             s->extra_flags |= EXT_BURST;
             // 1 MiB per burst at frame_rate 4 prints "1.00 MByte every 0.25 second(s)", one burst
             // per quarter second.
             s->burst_size = 1024 * 1024;
             s->frame_rate = 4;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nBursting: 1.00 MByte every 0.25 "
         "second(s)\n",
         ""},
        {"burst with a count",
         [](thread_Settings *s) {
             s->extra_flags |= EXT_BURST;
             s->burst_size = 1024 * 1024;
             s->frame_rate = 4;
             // A bounceback_count turns the burst line into "writes 10 times every".
             s->bounceback_count = 10;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nBursting: 1.00 MByte writes 10 "
         "times every 0.25 second(s)\n",
         ""},
        {"bounce-back with quick-ack",
         [](thread_Settings *s) {
             s->extra_flags |= EXT_BOUNCEBACK | EXT_QUICKACK;
             // Hold is printed in usecs. The quick-ack flag appends "& tcp_quickack" inside the
             // same bracket.
             s->bounceback_size = 100;
             s->bounceback_hold = 50;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nBounce-back test (size= 100 Byte) "
         "(server hold req=50 usecs & tcp_quickack)\n",
         ""},
        {"bounce-back without quick-ack, fq pacing",
         [](thread_Settings *s) {
             s->extra_flags |= EXT_BOUNCEBACK;
             s->test_flags |= TEST_FQ_RATE;
             s->bounceback_size = 100;
             // fq_rate is in bytes per second: 125000 × 8 = 1e6 bit/s, shown as "1.00 Mbit/s" on
             // its own line after the bounce-back line.
             s->fq_rate = 125000;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nBounce-back test (size= 100 Byte) "
         "(server hold req=0 usecs)\nfair-queue socket pacing set to 1.00 Mbit/s\n",
         ""},
        {"near congestion at the default weight",
         [](thread_Settings *s) {
             s->test_flags |= TEST_NEAR_CONGESTION;
             // At weight 0.5 the line adds the hint about --near-congestion. At 0.25 the hint is
             // dropped. In both rows a write buffer line appears without OPT_ENHANCED.
             s->near_congest_weight = 0.5;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nWrite buffer size: 131072 Byte\nTCP "
         "near-congestion delay weight set to 0.5000 (use --near-congestion=<value> to "
         "change)\n",
         ""},
        {"near congestion at another weight",
         [](thread_Settings *s) {
             s->test_flags |= TEST_NEAR_CONGESTION;
             s->near_congest_weight = 0.25;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nWrite buffer size: 131072 Byte\nTCP "
         "near-congestion delay weight set to 0.2500\n",
         ""},
        {"-U on a client, packet rate",
         [](thread_Settings *s) {
             // -U on a client prints its own warning before the datagram line.
             s->option_flags |= OPT_UDP | OPT_SINGLE_CLIENT | OPT_SINGLE_UDP;
             s->buf_len = 100;
             s->rate = 1000;
             // With packets-per-second units, 1000 pps gives 1e6 / 1000 = "1000.00 us" between
             // datagrams, whatever buf_len is.
             s->rate_units = kRate_PPS;
         },
         true,
         "Client connecting to 127.0.0.1, UDP port 5001\nWARN: Client set to bypass reporter "
         "thread per -U (suggest use lower case -u instead)\nSending 100 byte datagrams, IPG "
         "target: 1000.00 us (kalman adjust)\n",
         ""},
        {"tcp with an interval gap",
         [](thread_Settings *s) {
             s->test_flags |= TEST_IPG;
             // burst_ipg is in ms here: 2.5 prints as "2500.00 us". A TCP client then still says
             // "byte datagrams" of the 131072-byte write size.
             s->burst_ipg = 2.5;
         },
         false,
         "Client connecting to 127.0.0.1, TCP port 5001\nSending 131072 byte datagrams, IPG "
         "target: 2500.00 us (kalman adjust)\n",
         ""},
        {"write prefetch and histograms",
         [](thread_Settings *s) {
             s->extra_flags |= EXT_WRITE_PREFETCH;
             s->write_prefetch = 4096;
             // These two lines come after the window line, unlike every other client row. Bin
             // width 1 at units 3 prints as "1.000 ms".
             s->test_flags |= TEST_HISTOGRAM;
             s->histogram_binwidth = 1;
             s->histogram_units = 3;
             s->histogram_bins = 100;
         },
         false, "Client connecting to 127.0.0.1, TCP port 5001\n",
         "Event based writes (pending queue watermark at 4096 bytes)\nEnabled write histograms "
         "bin-width=1.000 ms, bins=100\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsPtr s = make_settings(kMode_Client);
        // Set before setup so a row such as "hidden host" can still override what prints.
        set_text(&s->host, "127.0.0.1");
        c.setup(s.get());
        const Socket &sock = c.is_udp ? udp : tcp;
        s->sock = sock.fd();
        const char *label = c.is_udp ? "UDP buffer size" : "TCP window size";
        // Clients read the send side, and the after-window lines sit between the window line and
        // the closing separator.
        EXPECT_EQ(banner(s.get()), kSep + c.before_window + default_window(label, sock, true) +
                                       c.after_window + kSep);
    }
}

TEST(SettingsBanner, ConnectOnlyClientHasNoWindowLine) {
    // No socket is assigned. A connect-only client prints the 3WHS line and no window or buffer
    // line at all.
    SettingsPtr s = make_settings(kMode_Client);
    set_text(&s->host, "127.0.0.1");
    s->test_flags |= TEST_CONNECT_ONLY;
    EXPECT_EQ(banner(s.get()), kSep +
                                   "Client connecting to 127.0.0.1, TCP port 5001\nTCP "
                                   "three-way-handshake (3WHS) only\n" +
                                   kSep);
}

}  // namespace
