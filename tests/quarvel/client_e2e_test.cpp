// quarvel as a client, run as a user would: against a loopback peer of the
// test, and the NAT options' own check.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/quarvel/client_test_peers.h"
#include "tests/support/process.h"

namespace {

using clienttest::Bound;
using clienttest::word;

TEST(ClientProgram, NatClientWithoutPortStopsAtOnce) {
    const auto result = testsupport::run({QUARVEL_BIN, "-E"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "Please provide -a (Client Local Port) when using -e or -E option");
}

TEST(ClientProgram, TcpTestAgainstAPeer) {
    Bound listener(SOCK_STREAM);
    ASSERT_EQ(listen(listener.fd(), 5), 0);
    std::string data;
    std::thread peer([&] { data = clienttest::accept_and_read(listener.fd()); });
    const auto result =
        testsupport::run({QUARVEL_BIN, "-c", "127.0.0.1", "-p", std::to_string(listener.port()),
                          "-n", "4000", "-l", "1000"});
    peer.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Client connecting to 127.0.0.1, TCP port " +
                              std::to_string(listener.port()) + "\n"),
              std::string::npos)
        << result.out;
    ASSERT_EQ(data.size(), 36u + 4000);
    EXPECT_EQ(word(data, 20), 4000u);
}

TEST(ClientProgram, UdpTestPrintsTheServerReport) {
    Bound server(SOCK_DGRAM);
    clienttest::UdpLog log;
    std::thread peer(
        [&] { log = clienttest::serve_udp(server.fd(), clienttest::FinAnswer::kReport); });
    const auto result =
        testsupport::run({QUARVEL_BIN, "-c", "127.0.0.1", "-p", std::to_string(server.port()), "-u",
                          "-t", "0.5", "-b", "100p"});
    peer.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Server Report:\n"), std::string::npos) << result.out;
    ASSERT_GE(log.datagrams.size(), 3u);
    EXPECT_EQ(log.finals, 1);
}

// -I: what comes on standard input is what goes out after the header; the
// test ends with the input although the byte count asks for more.
TEST(ClientProgram, StandardInputIsThePayload) {
    Bound listener(SOCK_STREAM);
    ASSERT_EQ(listen(listener.fd(), 5), 0);
    std::string data;
    std::thread peer([&] { data = clienttest::accept_and_read(listener.fd()); });
    testsupport::RunOptions opts;
    opts.stdin_text = std::string(2500, 'q') + "the end";
    const auto result =
        testsupport::run({QUARVEL_BIN, "-c", "127.0.0.1", "-p", std::to_string(listener.port()),
                          "-n", "1M", "-l", "1000", "-I"},
                         opts);
    peer.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    ASSERT_EQ(data.size(), 36u + 2507);
    EXPECT_EQ(data.substr(36), opts.stdin_text);
}

// Bytes written count once the server has them: against a peer that takes
// nothing for 1.5 s, a 0.3 s test ends when the peer took the last byte, and
// its final line carries what the peer received.
TEST(ClientProgram, TcpTestEndsWhenThePeerHasTakenTheLastByte) {
    Bound listener(SOCK_STREAM);
    ASSERT_EQ(listen(listener.fd(), 5), 0);
    size_t received = 0;
    std::thread peer([&] {
        if (!clienttest::readable(listener.fd(), 5000)) return;
        const int conn = accept(listener.fd(), nullptr, nullptr);
        if (conn < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        received = clienttest::read_all(conn).size();
        close(conn);
    });
    const auto result = testsupport::run({QUARVEL_BIN, "-c", "127.0.0.1", "-p",
                                          std::to_string(listener.port()), "-t", "0.3", "-y", "C"});
    peer.join();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // time stamp,local,port,peer,port,id,start-end,bytes,bits per second
    const std::regex line(R"(,-?[0-9]+,([0-9.]+)-([0-9.]+),([0-9]+),[0-9]+\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result.out, m, line)) << result.out;
    EXPECT_EQ(std::stod(m[1].str()), 0.0);
    EXPECT_GE(std::stod(m[2].str()), 1.5) << "the test ended before the peer had its bytes";
    ASSERT_GT(received, 36u);
    EXPECT_EQ(std::stoull(m[3].str()), received - 36) << "the header is not test data";
}

}  // namespace
