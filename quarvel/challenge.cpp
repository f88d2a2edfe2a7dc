// The return-routability challenge: its two datagram forms and the cookie.
#include "quarvel/challenge.h"

#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "common/bytes.h"
#include "common/siphash.h"

namespace {

// Written only inside the call_once of challenge_init. It is read by every cookie computation on
// any thread after that.
uint8_t process_key[kSipHashKeyBytes];
std::once_flag key_made;

}  // namespace

void challenge_encode(uint64_t cookie, uint8_t *out) {
    put_be32(out, kChallengeMagic);
    put_be32(out + 4, kChallengeVersion);
    put_be64(out + 8, cookie);
}

ChallengeDecode challenge_decode(const uint8_t *in, size_t len, uint64_t *cookie) {
    // Extra bytes beyond the 16 are ignored.
    if (len < kChallengeBytes) return ChallengeDecode::kTooShort;
    if (get_be32(in) != kChallengeMagic || get_be32(in + 4) != kChallengeVersion)
        return ChallengeDecode::kNotOurs;
    *cookie = get_be64(in + 8);
    return ChallengeDecode::kOk;
}

bool answer_encode(uint8_t *datagram, size_t len, uint64_t cookie) {
    if (len < kAnswerMinBytes) return false;
    put_be32(datagram, kAnswerMagic);
    put_be64(datagram + kAnswerCookieOffset, cookie);
    return true;
}

ChallengeDecode answer_decode(const uint8_t *in, size_t len, uint64_t *cookie) {
    // A datagram of 4 to 47 bytes without the answer magic is reported as not ours rather than too
    // short. Only a short datagram that does start with the magic gets kTooShort.
    if (len < 4) return ChallengeDecode::kTooShort;
    if (get_be32(in) != kAnswerMagic) return ChallengeDecode::kNotOurs;
    if (len < kAnswerMinBytes) return ChallengeDecode::kTooShort;
    *cookie = get_be64(in + kAnswerCookieOffset);
    return ChallengeDecode::kOk;
}

void challenge_init() {
    std::call_once(key_made, [] { siphash_random_key(process_key); });
}

uint64_t challenge_cookie(const sockaddr_storage &peer, int64_t now_ms) {
    // Makes sure the key exists even if challenge_init was not called at start-up.
    challenge_init();
    // family (2), port (2), address (16, IPv4 in the first 4), slot (8)
    uint8_t message[28] = {};
    // The family is stored high byte first. Port and address are copied as the socket address
    // holds them. Any family other than AF_INET6 is read in the IPv4 layout.
    message[0] = static_cast<uint8_t>(peer.ss_family >> 8);
    message[1] = static_cast<uint8_t>(peer.ss_family);
    if (peer.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer);
        memcpy(message + 2, &a.sin6_port, 2);
        memcpy(message + 4, &a.sin6_addr, 16);
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(peer);
        memcpy(message + 2, &a.sin_port, 2);
        memcpy(message + 4, &a.sin_addr, 4);
    }
    // Example: now_ms 95000 falls in slot 3, which covers 90000 to 119999 ms.
    const int64_t slot = now_ms / kCookieSlot_ms;
    put_be64(message + 20, static_cast<uint64_t>(slot));
    return siphash24(process_key, message, sizeof(message));
}

bool challenge_verify(const sockaddr_storage &peer, uint64_t cookie, int64_t now_ms) {
    // The second check covers the slot before. A cookie made at 95000 (slot 3) still passes at
    // 125000, because 125000 - 30000 = 95000 is again slot 3. A cookie therefore holds for between
    // 30 and 60 seconds, depending on when in its slot it was made.
    return cookie == challenge_cookie(peer, now_ms) ||
           cookie == challenge_cookie(peer, now_ms - kCookieSlot_ms);
}
