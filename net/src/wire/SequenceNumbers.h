#pragma once

// 24-bit counters on the circle (datagram numbers, reliable numbers, ordering and
// sequencing indexes): they wrap modulo 2^24, and a value is "newer" than another when it
// is ahead by less than half the range.

#include <cstdint>

namespace RakNet::detail {

constexpr uint32_t SEQUENCE_MODULUS = 1u << 24;
constexpr uint32_t SEQUENCE_MASK = SEQUENCE_MODULUS - 1;
constexpr uint32_t SEQUENCE_HALF = SEQUENCE_MODULUS / 2;

constexpr uint32_t seqAdd(uint32_t a, uint32_t n) { return (a + n) & SEQUENCE_MASK; }
// How far b is ahead of a, going forward on the circle (0 .. 2^24-1).
constexpr uint32_t seqDistance(uint32_t a, uint32_t b) { return (b - a) & SEQUENCE_MASK; }
// b is a or ahead of a by less than half the range.
constexpr bool seqNewerOrEqual(uint32_t b, uint32_t a) { return seqDistance(a, b) < SEQUENCE_HALF; }

}  // namespace RakNet::detail
