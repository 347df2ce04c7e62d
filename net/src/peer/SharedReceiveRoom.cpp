#include "SharedReceiveRoom.h"

#include <algorithm>

#include "ReliabilityLimits.h"

namespace RakNet::detail {

void SharedReceiveRoom::note(const Connection& c) {
    const uint16_t slot = c.systemIndex();
    const bool holds = c.sharedReceiveHeld() > 0;
    if (holds == isHolder_[slot]) return;
    if (holds) holders_.push_back(slot);
    else forget(slot);
    isHolder_[slot] = holds;
}

void SharedReceiveRoom::forget(uint16_t slot) {
    if (!isHolder_[slot]) return;
    isHolder_[slot] = false;
    holders_.erase(std::find(holders_.begin(), holders_.end(), slot));
}

size_t SharedReceiveRoom::leftFor(const ConnectionTable& table, const Connection& c, size_t shared) const {
    size_t others = 0;
    for (uint16_t slot : holders_) {
        const Connection* other = table.atSlot(slot);
        if (other && other != &c) others += other->sharedReceiveHeld();
    }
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
