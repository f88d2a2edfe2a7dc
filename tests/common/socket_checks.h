// Small helpers of the address and socket-option tests of common, toril and
// quarvel (each program's own resolver and option sequence is tested in its
// own binary, since the two programs' settings records cannot link together).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/sockaddr.h"

namespace sockchecks {

// A socket closed at the end of the test.
struct Sock {
    int fd;
    Sock(int family, int type) : fd(socket(family, type, 0)) {}
    ~Sock() {
        if (fd >= 0) close(fd);
    }
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
};

// An integer socket option as the kernel reports it.
inline int get_int(int fd, int level, int opt) {
    int value = -12345;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, opt, &value, &len), 0) << strerror(errno);
    return value;
}

// The address as text, "<none>" when it has none.
inline std::string text_of(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN];
    return SockAddr_getHostAddress(&a, text, sizeof text) == 0 ? text : "<none>";
}

// What a resolver filled into a: the address expect, no port, and nothing of
// the old contents past the address proper.
inline void expect_filled(const sockaddr_storage &a, const std::string &expect,
                          const std::string &what) {
    EXPECT_EQ(text_of(a), expect) << what;
    EXPECT_EQ(SockAddr_getPort(&a), 0) << what;
    const size_t used = SockAddr_get_sizeof_sockaddr(&a);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&a);
    for (size_t i = used; i < sizeof a; ++i) ASSERT_EQ(bytes[i], 0) << what << " byte " << i;
}

}  // namespace sockchecks
