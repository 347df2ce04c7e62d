#pragma once

// Receive-side ordering and sequencing on the 32 channels of one connection.
//
// Per channel: ordered messages are delivered in ordering-index order (later ones held back,
// older ones dropped); a sequenced message is delivered when it carries the expected ordering
// index and is not older than the newest sequenced one delivered, else dropped. Held-back
// messages come out by ordering index, and within one index the sequenced ones (by sequencing
// index) before the ordered one that ends it.
//
// Room for reliable messages held back is decided before their datagram is ACKed
// (isHeldBackFull, wouldHold); receive() then always holds them. Unreliable sequenced ones
// over the limits are dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "Datagram.h"
#include "RakNetStatistics.h"
#include "ReliabilityLimits.h"

namespace RakNet::detail {

struct SequencedMessage {
    uint8_t reliability = 0;  // wire code 1, 3 or 4
    uint8_t channel = 0;
    uint32_t orderingIndex = 0;
    uint32_t sequencingIndex = 0;
    std::vector<uint8_t> data;
};

// A message ready for the connection, with the wire reliability it arrived with.
struct ReadyMessage {
    std::vector<uint8_t> data;
    uint8_t reliability = 0;
};

class OrderingChannels {
public:
    explicit OrderingChannels(const ReceiveLimits& limits) : limits_(limits) {}

    // Appends what becomes deliverable to out, and counts what it drops in `drops`.
    void receive(SequencedMessage&& m, std::deque<ReadyMessage>& out, DropCounters& drops);
    // A message of this channel and ordering index would be held back (it is ahead of the next
    // expected one), or, for `isNext`, is the next expected one.
    bool wouldHold(uint8_t channel, uint32_t orderingIndex) const;
    bool isNext(uint8_t channel, uint32_t orderingIndex) const;
    // Holding `messages` more of `bytes` payload would go over the limits.
    bool isHeldBackFull(size_t messages, size_t bytes) const;
    size_t bytesHeld() const { return heldBytes_; }
    size_t messagesHeld() const { return heldCount_; }
    // Test hook: every channel expects this ordering index and sequencing index first.
    void startAt(uint32_t first);

private:
    // (ordering index extended to 64 bits, ordered after sequenced, sequencing index)
    using Key = std::tuple<uint64_t, bool, uint32_t>;
    struct Channel {
        uint32_t expected = 0;        // next ordering index, 24 bits
        uint64_t expectedLong = 0;    // the same, never wrapping: keys stay sorted across wrap
        uint32_t acceptableSequence = 0;
        std::multimap<Key, SequencedMessage> held;
    };
    void deliverSequenced(Channel& ch, SequencedMessage&& m, std::deque<ReadyMessage>& out, DropCounters& drops);
    void advance(Channel& ch);

    ReceiveLimits limits_;
    std::array<Channel, ORDERING_CHANNELS> channels_{};
    size_t heldCount_ = 0;  // messages held on all channels
    size_t heldBytes_ = 0;
};

}  // namespace RakNet::detail
