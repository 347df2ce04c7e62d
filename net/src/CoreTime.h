#pragma once

// Time in the protocol core. Every clock reading and every span of time is a count of
// microseconds (the shell reads its clock once and passes the reading to every call, so a
// fake clock drives the tests). Spans are written as std::chrono values and turned into
// counts by micros(); RakNet's millisecond settings and message fields go through
// fromMilliseconds() and wholeMilliseconds(). Nothing multiplies or divides by 1000 by hand.

#include <chrono>
#include <cstdint>

namespace RakNet::detail {

using Microseconds = uint64_t;
constexpr Microseconds NEVER = UINT64_MAX;

constexpr Microseconds micros(std::chrono::microseconds span) { return Microseconds(span.count()); }
constexpr Microseconds fromMilliseconds(uint64_t ms) { return micros(std::chrono::milliseconds(ms)); }
constexpr uint64_t wholeMilliseconds(Microseconds t) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(t)).count());
}

}  // namespace RakNet::detail
