#include "SharedReceiveRoom.h"

#include "ReliabilityLimits.h"

namespace RakNet::detail {

size_t receiveRoomLeft(const ConnectionTable& table, const Connection& c, size_t shared) {
    size_t others = 0;
    table.forEach([&](const Connection& other) {
        if (&other != &c) others += other.sharedReceiveHeld();
    });
    return others >= shared ? 0 : shared - others;
}

Connection* longestStalled(const ConnectionTable& table, const Connection& needing, Microseconds now) {
    Connection* stalled = nullptr;
    table.forEach([&](Connection& c) {
        if (&c == &needing || c.sharedReceiveHeld() == 0) return;
        const Microseconds progress = c.leastRecentReceiveProgress();
        if (progress == NEVER || progress + RECEIVE_STALL_BEFORE_EVICTION > now) return;
        if (!stalled || progress < stalled->leastRecentReceiveProgress()) stalled = &c;
    });
    return stalled;
}

}  // namespace RakNet::detail
