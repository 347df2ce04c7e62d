#pragma once

// How eagerly a connection's sender recovers what the path loses, beyond RakNet's NAKs and
// timeouts. Local policy only: what goes on the wire is RakNet 4.081's either way.

namespace RakNet::detail {

struct SendPolicy {
    // The tail-loss probe: when the newest datagram holding reliable messages is still
    // unACKed two smoothed round trips after it left (at least 20 ms), and nothing has left
    // behind it, its messages go once more, long before the timeout would send them.
    bool tailLossProbe = true;
    // Repair copies: on a new path and while the path has lost datagrams lately, a datagram
    // carrying new reliable messages also carries, in the room it has left, a copy of the
    // still-unACKed messages of the REPAIR_DEPTH such datagrams before it. A lost datagram of
    // a steady stream is then repaired by the next one instead of by a NAK's round trip. Each
    // message is copied at most REPAIR_DEPTH times, only into datagrams that leave anyway.
    bool repairCopies = true;
};

}  // namespace RakNet::detail
