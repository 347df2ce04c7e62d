#pragma once

// The latest ping samples of one connection: round trips for GetLastPing and GetAveragePing,
// and the remote clock's difference from ours, which converts ID_TIMESTAMP values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CoreTime.h"

namespace RakNet::detail {

// RakNet keeps this many of the latest ping samples: their average is GetAveragePing, and the
// clock difference of the fastest one converts ID_TIMESTAMP values.
constexpr size_t PING_HISTORY = 5;

class PingHistory {
public:
    // sent: our time echoed back; remote: the remote clock when it answered; now: ours, in the
    // same milliseconds. An implausible sample is ignored (false): an echo of no time of ours.
    bool add(WireTime sent, WireTime remote, WireTime now);
    size_t count() const { return count_; }
    int lastMs() const;     // -1 before the first sample
    int averageMs() const;  // -1 before the first sample
    // As RakNet does: the sender's time after ID_TIMESTAMP, converted to our clock by the
    // fastest sample. Unchanged before the first sample or when the message is too short.
    void convertTimestamp(std::vector<uint8_t>& message) const;

private:
    struct Sample {
        int pingMs = 0;
        int64_t clockDifferenceMs = 0;  // remote clock minus ours
    };
    std::array<Sample, PING_HISTORY> samples_{};
    size_t count_ = 0;
};

}  // namespace RakNet::detail
