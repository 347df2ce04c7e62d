#pragma once

// The receive room that all of a peer's connections share (PeerSettings::peerReceiveBytes,
// PEER_RECEIVE_BYTES): what one connection's unfinished messages may hold beside the others',
// and which connection gives up what it holds when another is refused for want of room.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ConnectionTable.h"
#include "CoreTime.h"
#include "SlotSet.h"

namespace RakNet::detail {

// The connections that may hold some of the room: those that held some when last noted. A
// connection only comes to hold room by what it receives, so noting each after it received
// keeps every holder known, and what is left is summed over the few holders, not over every
// connection for every datagram.
class SharedReceiveRoom {
public:
    explicit SharedReceiveRoom(size_t slots) : holders_(slots) {}

    // After something was done to c: it joins the holders, or leaves them when it holds nothing.
    void note(const Connection& c);
    void forget(uint16_t slot) { holders_.erase(slot); }  // the slot was freed
    // What the connections other than c leave of `shared` for c.
    size_t leftFor(const ConnectionTable& table, const Connection& c, size_t shared) const;

private:
    SlotSet holders_;
};

// Of the connections other than `needing` that hold shared room, the one whose unfinished
// messages have stalled longest, RECEIVE_STALL_BEFORE_EVICTION at least; null when none has.
Connection* longestStalled(const ConnectionTable& table, const Connection& needing, Microseconds now);

}  // namespace RakNet::detail
