#include "common/exit_status.h"

#include <atomic>

namespace {

std::atomic<bool> client_process{false};
std::atomic<bool> client_failed{false};
std::atomic<bool> listener_failed{false};

static_assert(std::atomic<bool>::is_always_lock_free, "read by signal handlers");

}  // namespace

void exit_status_set_client(bool client) {
    client_process.store(client);
}

void exit_status_network_failure(FailureOf who) {
    if (who == FailureOf::kClient) {
        client_failed.store(true);
    } else {
        listener_failed.store(true);
    }
}

int exit_status() {
    const bool failed = listener_failed.load() || (client_process.load() && client_failed.load());
    return failed ? kExitNetwork : kExitRan;
}
