// Big-endian words at explicit offsets of a byte buffer, as the wire formats
// of both traffic generators carry them.
//
// Reads and writes only the caller's bytes; the caller checks the bounds.
// No state; any thread.
#pragma once

#include <cstdint>

inline void put_be16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

inline void put_be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

inline void put_be64(uint8_t *at, uint64_t value) {
    put_be32(at, static_cast<uint32_t>(value >> 32));
    put_be32(at + 4, static_cast<uint32_t>(value));
}

inline uint16_t get_be16(const uint8_t *at) {
    return static_cast<uint16_t>((static_cast<uint16_t>(at[0]) << 8) | at[1]);
}

inline uint32_t get_be32(const uint8_t *at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

// A two's complement word, as the formats carry negative numbers.
inline int32_t get_be32s(const uint8_t *at) {
    return static_cast<int32_t>(get_be32(at));
}

inline uint64_t get_be64(const uint8_t *at) {
    return (static_cast<uint64_t>(get_be32(at)) << 32) | get_be32(at + 4);
}
