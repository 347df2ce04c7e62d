#pragma once

// The peer's clock: monotonic microseconds since the first reading in this process.
// The protocol core never reads it; the socket shell passes its readings in, so tests can
// drive the core with a fake clock.

#include <chrono>
#include <cstdint>

namespace RakNet::detail {

inline uint64_t monotonicMicroseconds() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now() - origin).count());
}

}  // namespace RakNet::detail
