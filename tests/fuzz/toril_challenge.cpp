// toril's return-routability challenge and answer as the server and the
// client read them from a stranger; an accepted one must read back the same
// after its own encoding, and a cookie check must never read past the input.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "toril/core/challenge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    ChallengeMsg msg;
    const int rc = challenge_read(data, static_cast<int>(size), &msg);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc != 0) return 0;
    FUZZ_CHECK(size >= static_cast<size_t>(kChallengeLen));
    FUZZ_CHECK(challenge_is_marked(data, static_cast<int>(size)));
    FUZZ_CHECK(msg.kind == kChallengeKind || msg.kind == kAnswerKind);

    uint8_t out[kChallengeLen];
    FUZZ_CHECK(challenge_write(out, sizeof out, msg) == kChallengeLen);
    FUZZ_CHECK(memcmp(out, data, 28) == 0);
    ChallengeMsg again;
    FUZZ_CHECK(challenge_read(out, kChallengeLen, &again) == 0);
    FUZZ_CHECK(again.kind == msg.kind && again.slot == msg.slot && again.cookie == msg.cookie &&
               again.first_len == msg.first_len);
    // A forged cookie for some peer: checked, not trusted.
    sockaddr_storage peer{};
    peer.ss_family = AF_INET;
    (void)challenge_valid(peer, msg);
    return 0;
}
