#pragma once

// The receive room that all of a peer's connections share (PeerSettings::peerReceiveBytes,
// PEER_RECEIVE_BYTES): what one connection's unfinished messages may hold beside the others',
// and which connection gives up what it holds when another is refused for want of room.

#include <cstddef>

#include "ConnectionTable.h"
#include "CoreTime.h"

namespace RakNet::detail {

// What the connections other than c leave of `shared` for c.
size_t receiveRoomLeft(const ConnectionTable& table, const Connection& c, size_t shared);
// Of the connections other than `needing` that hold shared room, the one whose unfinished
// messages have stalled longest, RECEIVE_STALL_BEFORE_EVICTION at least; null when none has.
Connection* longestStalled(const ConnectionTable& table, const Connection& needing, Microseconds now);

}  // namespace RakNet::detail
