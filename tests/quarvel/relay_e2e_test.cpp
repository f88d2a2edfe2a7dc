// The server reports a quarvel UDP client relays, with several streams: each
// relayed line carries the stream's id at the client (the one its own lines
// and connection have) and the figures the server printed for that stream.
// The server numbers its tests by its own sockets in the order their first
// datagrams came, so the two ends' ids of one stream may differ; a relayed
// line is matched to the server's line by the client's port.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;

std::vector<std::vector<std::string>> csv_rows(const std::string &out) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

struct ServerStream {
    std::string client_port;
    std::string lost_total;  // "lost/total" of its final line
};

// The server's streams by id: "[  3] local ... connected with 127.0.0.1 port P"
// and "[  3]  0.0- 1.0 sec ... ms    2/  900 (0.22%)".
std::map<std::string, ServerStream> server_streams(const std::string &out) {
    std::map<std::string, ServerStream> by_id;
    const std::regex connected(R"(^\[ *(\d+)\] local .* connected with 127\.0\.0\.1 port (\d+)$)");
    const std::regex final_line(R"(^\[ *(\d+)\]  0\.0- *\d+\.\d sec .* ms +(\d+)/ *(\d+) \()");
    std::istringstream lines(out);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, connected)) by_id[m[1]].client_port = m[2];
        if (std::regex_search(line, m, final_line))
            by_id[m[1]].lost_total = std::string(m[2]) + "/" + std::string(m[3]);
    }
    return by_id;
}

TEST(QuarvelRelay, EachRelayedReportIsItsOwnStreamsWithItsOwnId) {
    const std::string port = std::to_string(testsupport::free_port());
    testsupport::Background server;
    ASSERT_TRUE(server.start({QUARVEL_BIN, "-s", "-u", "-p", port}));
    ASSERT_TRUE(server.wait_for_output("Server listening", milliseconds(3000)));
    testsupport::RunOptions opts;
    opts.timeout = milliseconds(15000);
    const testsupport::RunResult client =
        testsupport::run({QUARVEL_BIN, "-c", "127.0.0.1", "-p", port, "-u", "-P", "3", "-t", "1",
                          "-b", "20M", "-y", "C"},
                         opts);
    ASSERT_FALSE(client.timed_out);
    EXPECT_EQ(client.exit_code, 0) << client.err;

    // The client's own lines: id by local port; the relayed lines: 14 fields.
    std::map<std::string, std::string> id_of_port;
    std::vector<std::vector<std::string>> relayed;
    for (const auto &row : csv_rows(client.out)) {
        if (row.size() == 9 && row[5] != "-1") id_of_port[row[2]] = row[5];
        if (row.size() == 14) relayed.push_back(row);
    }
    ASSERT_EQ(id_of_port.size(), 3u) << client.out;
    ASSERT_EQ(relayed.size(), 3u) << client.out;

    std::map<std::string, ServerStream> at_server;
    for (int i = 0; i < 100; ++i) {
        at_server = server_streams(server.out());
        size_t finals = 0;
        for (const auto &entry : at_server) finals += !entry.second.lost_total.empty();
        if (finals == 3) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    server.stop();
    for (const auto &row : relayed) {
        SCOPED_TRACE(row[2]);
        EXPECT_EQ(row[5], id_of_port[row[2]]) << client.out;
        bool found = false;
        for (const auto &entry : at_server) {
            if (entry.second.client_port != row[2]) continue;
            found = true;
            EXPECT_EQ(row[10] + "/" + row[11], entry.second.lost_total) << server.out();
        }
        EXPECT_TRUE(found) << server.out();
    }
}

}  // namespace
