/*
 * Checks the standard-error text of warn and of the WARN, WARN_ERRNO and WARN_ERRNO_PEER macros,
 * using googletest's stderr capture around each call. Every message is the action followed by "
 * failed". The errno forms add the system error text and leave errno as it was, and the peer form
 * adds the address and port in the same line.
 */
#include "common/warn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// The file and line passed to warn do not appear in the output.
TEST(Warn, PrintsTheActionAndFailed) {
    testing::internal::CaptureStderr();
    warn("setsockopt TCP_NODELAY", __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "setsockopt TCP_NODELAY failed\n");
}

// The text is not trimmed, so its own newline stays and " failed" lands on the next line.
TEST(Warn, TextWithItsOwnNewlineKeepsIt) {
    testing::internal::CaptureStderr();
    WARN("Out of Memory!!\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Out of Memory!!\n failed\n");
}

// errno is set right before each macro. The expected texts are the C library's messages for those
// codes.
TEST(WarnErrno, AddsTheSystemErrorTextAndKeepsErrno) {
    const struct {
        int err;
        const char *expected;
    } cases[] = {
        {ECONNREFUSED, "tcp connect failed: Connection refused\n"},
        {EPIPE, "tcp connect failed: Broken pipe\n"},
        {EAGAIN, "tcp connect failed: Resource temporarily unavailable\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        errno = c.err;
        WARN_ERRNO("tcp connect");
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

// With full buffering, the 12 bytes of "pending line" stay in the stream until a flush, so the
// file size moves from 0 to 12 only if WARN_ERRNO flushed open streams.
TEST(WarnErrno, FlushesOpenStreamsFirst) {
    // A pending report line must reach its file before the warning appears.
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(setvbuf(out, nullptr, _IOFBF, 4096), 0);
    fputs("pending line", out);
    struct stat st;
    ASSERT_EQ(fstat(fileno(out), &st), 0);
    ASSERT_EQ(st.st_size, 0);  // still in the stream's buffer
    testing::internal::CaptureStderr();
    errno = EINVAL;
    WARN_ERRNO("bind");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bind failed: Invalid argument\n");
    ASSERT_EQ(fstat(fileno(out), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    fclose(out);
}

// With hide set, an IPv4 address keeps only its last octet. An IPv6 address prints whole either
// way, and the port always prints in host order.
TEST(WarnErrnoPeer, NamesTheAddressAndPortInTheOneLine) {
    sockaddr_storage v4{};
    auto *in = reinterpret_cast<sockaddr_in *>(&v4);
    in->sin_family = AF_INET;
    in->sin_port = htons(5001);
    ASSERT_EQ(inet_pton(AF_INET, "198.18.0.7", &in->sin_addr), 1);
    sockaddr_storage v6{};
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&v6);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(65535);
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::7", &in6->sin6_addr), 1);
    const struct {
        const sockaddr_storage *peer;
        bool hide;
        const char *expected;
    } cases[] = {
        {&v4, false, "tcp connect failed: Connection refused (198.18.0.7 port 5001)\n"},
        {&v4, true, "tcp connect failed: Connection refused (*.*.*.7 port 5001)\n"},
        {&v6, false, "tcp connect failed: Connection refused (fd00::7 port 65535)\n"},
        {&v6, true, "tcp connect failed: Connection refused (fd00::7 port 65535)\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        errno = ECONNREFUSED;
        WARN_ERRNO_PEER("tcp connect", c.peer, c.hide);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

}  // namespace
