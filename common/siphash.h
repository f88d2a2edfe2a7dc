// SipHash-2-4, the keyed hash of the servers' return-routability cookies: a
// peer who does not know the key cannot forge a value, and it is cheap enough
// to answer every datagram of a flood.
//
// siphash24 keeps no state and may run on any thread. The caller owns the key;
// siphash_random_key fills one, once per process at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSipHashKeyBytes = 16;

// SipHash-2-4 of len bytes at data with a 16-byte key (two little-endian
// words, as the reference takes it).
uint64_t siphash24(const uint8_t key[kSipHashKeyBytes], const uint8_t *data, size_t len);

// Fills key from the system's random source: getrandom, failing that
// /dev/urandom, failing that the clock and the process number.
void siphash_random_key(uint8_t key[kSipHashKeyBytes]);
