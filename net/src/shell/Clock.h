#pragma once

// The peer's clock: monotonic microseconds since the first reading in this process.
// The protocol core never reads it; the socket shell passes its readings in, so tests can
// drive the core with a fake clock.

#include <chrono>
#include <cstdint>

#include "CoreTime.h"

namespace RakNet::detail {

inline Microseconds monotonicMicroseconds() {
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return duration_cast<Microseconds>(steady_clock::now() - origin);
}

}  // namespace RakNet::detail
