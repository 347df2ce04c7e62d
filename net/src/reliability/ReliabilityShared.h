#pragma once

// What the send side and the receive side of one reliability layer share: the drop counts,
// the traffic metrics and the clock. The layer owns it and hands it to every call of either
// side that counts, measures or needs the time outside its arguments.

#include <algorithm>

#include "CoreTime.h"
#include "RakNetStatistics.h"
#include "TrafficMetrics.h"

namespace RakNet::detail {

struct ReliabilityShared {
    explicit ReliabilityShared(Microseconds now) : latestNow(now) {}

    DropCounters drops;
    TrafficMetrics metrics;
    Microseconds latestNow;  // the latest time any call passed: the clock of work done on the way

    void advanceClock(Microseconds now) { latestNow = std::max(latestNow, now); }
};

}  // namespace RakNet::detail
