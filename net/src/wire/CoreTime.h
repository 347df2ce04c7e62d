#pragma once

// Time in the protocol core. Every clock reading, deadline and span of time is a Microseconds
// (the shell reads its clock once and passes the reading to every call, so a fake clock drives
// the tests). A reading is the span since the clock's origin. Being a std::chrono duration,
// it takes any std::chrono value (10ms, std::chrono::seconds(2)) and refuses a bare integer, so
// milliseconds and microseconds cannot mix. RakNet's millisecond settings and message fields
// (WireTime) go through fromMilliseconds() and wholeMilliseconds() at the edges.

#include <chrono>
#include <cstdint>

namespace RakNet::detail {

// Unsigned, as the clock never reads before its origin; NEVER is a deadline that never comes.
using Microseconds = std::chrono::duration<uint64_t, std::micro>;
constexpr Microseconds NEVER = Microseconds::max();

constexpr Microseconds fromMilliseconds(uint64_t ms) { return std::chrono::duration<uint64_t, std::milli>(ms); }
constexpr uint64_t wholeMilliseconds(Microseconds t) {
    return std::chrono::duration_cast<std::chrono::duration<uint64_t, std::milli>>(t).count();
}

// A time field of a RakNet message: a peer's clock in whole milliseconds, ours (see
// wholeMilliseconds()) or a remote one, echoed back as it came.
using WireTime = std::chrono::duration<uint64_t, std::milli>;

}  // namespace RakNet::detail
