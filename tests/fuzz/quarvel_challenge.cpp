// quarvel's return-routability datagrams from peer bytes: the challenge a
// client reads from a server and the answer a server reads from a sender.
// Whatever the bytes, a decoder reads no further than the length it is
// given, and what it accepts encodes back to the same bytes.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quarvel/challenge.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    // An exact-size copy, so that reading past the length is caught.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);

    uint64_t cookie = 0;
    if (challenge_decode(in.get(), size, &cookie) == ChallengeDecode::kOk) {
        uint8_t again[kChallengeBytes];
        challenge_encode(cookie, again);
        FUZZ_CHECK(std::memcmp(again, in.get(), kChallengeBytes) == 0);
    }
    if (answer_decode(in.get(), size, &cookie) == ChallengeDecode::kOk) {
        FUZZ_CHECK(size >= kAnswerMinBytes);
        std::vector<uint8_t> again(in.get(), in.get() + size);
        FUZZ_CHECK(answer_encode(again.data(), again.size(), cookie));
        FUZZ_CHECK(std::memcmp(again.data(), in.get(), size) == 0);
        // A cookie that was never handed out does not open the door: the
        // one for this sender and slot is the only one that does.
        sockaddr_storage peer{};
        auto *a = reinterpret_cast<sockaddr_in *>(&peer);
        a->sin_family = AF_INET;
        a->sin_port = htons(40000);
        a->sin_addr.s_addr = htonl(0xC6120014);
        const int64_t now_ms = 1000000;
        const bool valid = cookie == challenge_cookie(peer, now_ms) ||
                           cookie == challenge_cookie(peer, now_ms - kCookieSlot_ms);
        FUZZ_CHECK(challenge_verify(peer, cookie, now_ms) == valid);
    }
    return 0;
}
