// A child process cut off from every network but a loopback device that is
// down: for tests of name resolution that must fail without any lookup leaving
// the machine, and of behaviour that needs addresses of the test's own.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// What a child process ended with: exit status (or 128 + signal) and its stderr.
struct ChildResult {
    int status = -1;
    std::string err;
};

constexpr int kNoIsolation = 77;  // the child could not get a namespace of its own

// Runs body in a child inside a network namespace of its own: only a loopback
// device that is down, so no name lookup can leave the machine and every
// lookup of a name fails. The namespace goes away with the child. Bounded by
// a 20 s limit, after which the child is killed. The child's exit status is
// body's own exit, else 0.
ChildResult run_isolated(const std::function<void()> &body);

}  // namespace testsupport

#define SKIP_WITHOUT_ISOLATION(result)                                                     \
    if ((result).status == testsupport::kNoIsolation) {                                    \
        GTEST_SKIP() << "cannot create a network namespace of the test's own (needs root " \
                        "or user namespaces)";                                             \
    }
