/*
 * Shares one receive allowance by summing what the noted holders have, and picks the connection to
 * give way when room runs out. The sum is only right if note follows each change in what a
 * connection holds.
 */
#include "SharedReceiveRoom.h"

#include "ReliabilityLimits.h"

namespace RakNet::detail {

void SharedReceiveRoom::note(const Connection& c) {
    if (c.sharedReceiveHeld() > 0) holders_.insert(c.systemIndex());
    else holders_.erase(c.systemIndex());
}

size_t SharedReceiveRoom::leftFor(const ConnectionTable& table, const Connection& c, size_t shared) const {
    size_t others = 0;
    for (uint16_t slot : holders_.members()) {
        const Connection* other = table.atSlot(slot);
        if (other && other != &c) others += other->sharedReceiveHeld();
    }
    // What c holds itself is not subtracted, so this is its whole allowance: 1000 shared with 700
    // held by others gives 300. The test keeps the unsigned subtraction from wrapping.
    return others >= shared ? 0 : shared - others;
}

Connection* longestStalled(const ConnectionTable& table, const Connection& needing, Microseconds now) {
    Connection* stalled = nullptr;
    table.forEach([&](Connection& c) {
        if (&c == &needing || c.sharedReceiveHeld() == 0) return;
        const Microseconds progress = c.leastRecentReceiveProgress();
        // NEVER is ruled out before the addition, which could otherwise overflow.
        if (progress == NEVER || progress + RECEIVE_STALL_BEFORE_EVICTION > now) return;
        if (!stalled || progress < stalled->leastRecentReceiveProgress()) stalled = &c;
    });
    return stalled;
}

}  // namespace RakNet::detail
