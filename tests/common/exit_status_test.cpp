// Which failures decide the status: each case runs in a child of its own, so
// that it starts with nothing noted.
#include "common/exit_status.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct Case {
    const char *name;
    bool client;
    bool client_failed;
    bool listener_failed;
    int status;
};

std::ostream &operator<<(std::ostream &os, const Case &c) {
    return os << c.name;
}

class ExitStatusDeathTest : public testing::TestWithParam<Case> {};

TEST_P(ExitStatusDeathTest, CountsTheFailuresOfTheProcesssRole) {
    const Case &c = GetParam();
    EXPECT_EXIT(
        {
            exit_status_set_client(c.client);
            if (c.client_failed) exit_status_network_failure(FailureOf::kClient);
            if (c.listener_failed) exit_status_network_failure(FailureOf::kListener);
            exit(exit_status());
        },
        testing::ExitedWithCode(c.status), "");
}

std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ExitStatusDeathTest,
    testing::Values(Case{"client_that_ran", true, false, false, kExitRan},
                    Case{"client_with_a_stream_that_failed", true, true, false, kExitNetwork},
                    Case{"client_whose_own_listener_failed", true, false, true, kExitNetwork},
                    Case{"server_that_ran", false, false, false, kExitRan},
                    // A server's connection back to a peer is that peer's test.
                    Case{"server_whose_return_test_failed", false, true, false, kExitRan},
                    Case{"server_that_could_not_bind", false, false, true, kExitNetwork}),
    case_name);

}  // namespace
