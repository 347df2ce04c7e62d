#pragma once

// Incoming handshakes between OPEN_CONNECTION_REQUEST_2 and the first connected datagram:
// what REPLY_2 promised (the remote's address, GUID and MTU) and the bytes exchanged so far.
// A small entry each, not a connection slot: forged requests from any number of addresses
// cost a bounded table and nothing else. Full, it gives up its oldest entry for a new one;
// entries also expire. An honest initiator sends its connection request one round trip
// after REPLY_2, long before its entry is pushed out by anything but a very large flood.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "CoreTime.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// Entries at most: at 2 000 forged requests a second an entry lives two seconds.
constexpr size_t HALF_OPEN_CAPACITY = 4096;
// An initiator whose connection request was lost resends it after its retransmission
// time-out, a second or two; after this the entry is gone.
constexpr Microseconds HALF_OPEN_LIFETIME = std::chrono::seconds(5);

struct HalfOpen {
    SystemAddress remote;
    uint64_t guid = 0;
    uint16_t mtu = 0;
    Microseconds createdAt{};
    uint64_t bytesReceived = 0;  // REQUEST_2s from the address
    uint64_t bytesSent = 0;      // REPLY_2s to it
};

class HalfOpenTable {
public:
    // The entry for the address, or null.
    HalfOpen* find(const SystemAddress& a);
    // A new entry; the oldest is given up when the table is full (then `evicted` is true).
    HalfOpen& add(const HalfOpen& entry, bool& evicted);
    void remove(const SystemAddress& a);
    // Forgets expired entries.
    void expire(Microseconds now);
    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // When the oldest entry expires; NEVER when there is none.
    Microseconds nextExpiry() const;

private:
    static uint64_t key(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }
    struct Slot {
        HalfOpen entry;
        bool live = false;
    };
    void popOldest();

    std::deque<Slot> order_;                     // oldest first; removed entries stay, not live
    uint64_t firstSequence_ = 0;                 // the sequence number of order_.front()
    std::unordered_map<uint64_t, uint64_t> index_;  // address -> sequence number of its live slot
};

}  // namespace RakNet::detail
