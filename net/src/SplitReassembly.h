#pragma once

// Joins the fragments of split messages, per connection and across channels, by split index
// in any arrival order. Bounded: split count, messages in progress, bytes held, and age.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Datagram.h"
#include "ReliabilityLimits.h"

namespace RakNet::detail {

// What every fragment of one split message shares, and the joined message carries on.
struct SplitMessageFields {
    uint8_t reliability = 0;
    uint8_t channel = 0;
    uint32_t orderingIndex = 0;
    uint32_t sequencingIndex = 0;
};

class SplitReassembly {
public:
    enum class Result { Incomplete, Complete, Dropped };

    // One fragment that passed duplicate detection. On Complete, whole holds the joined
    // payload and fields the message's fields.
    Result add(const WireMessage& fragment, Microseconds now, std::vector<uint8_t>& whole,
               SplitMessageFields& fields);
    // Drops messages incomplete for longer than SPLIT_STALE_TIMEOUT.
    void dropStale(Microseconds now);
    Microseconds nextStaleTime() const;  // NEVER when nothing is in progress
    size_t bytesHeld() const { return bytes_; }
    size_t inProgress() const { return pending_.size(); }

private:
    struct Pending {
        SplitMessageFields fields;
        uint32_t count = 0;
        uint32_t received = 0;
        Microseconds firstSeen = 0;
        size_t bytes = 0;                 // payload bytes plus this entry's bookkeeping
        std::vector<uint8_t> have;        // one bit per split index
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fragments;
    };
    void erase(std::unordered_map<uint16_t, Pending>::iterator it);

    std::unordered_map<uint16_t, Pending> pending_;
    size_t bytes_ = 0;
};

}  // namespace RakNet::detail
