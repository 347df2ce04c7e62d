#pragma once

// Joins the fragments of split messages, per connection and across channels, by split index
// in any arrival order. Bounded: split count, messages in progress, booked bytes, and age.
// When a message starts, room for all of its fragments is booked, so a started message can
// always complete; whether a new one may start is asked before its datagram is ACKed.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Datagram.h"
#include "RakNetStatistics.h"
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

    explicit SplitReassembly(const ReceiveLimits& limits) : limits_(limits) {}

    // A fragment's split count is one this reassembly can ever hold.
    bool countFits(uint32_t splitCount) const {
        return splitCount != 0 && splitCount <= limits_.splitCount &&
               size_t(splitCount) * FRAGMENT_RESERVATION_BYTES <= limits_.reassemblyBytes;
    }
    bool isStarted(uint16_t splitId) const { return pending_.count(splitId) != 0; }
    // Whether `starting` more messages of `bookedBytes` fit, after `freedBytes` of messages
    // completing meanwhile are released.
    bool roomToStart(size_t starting, size_t bookedBytes, size_t freedBytes) const {
        return pending_.size() + starting <= limits_.incompleteSplits &&
               booked_ + bookedBytes <= limits_.reassemblyBytes + freedBytes;
    }
    static size_t booking(uint32_t splitCount) { return size_t(splitCount) * FRAGMENT_RESERVATION_BYTES; }
    // The joined size if `fragment` is consistent and the last one its message lacks, else 0.
    size_t bytesIfCompletedBy(const WireMessage& fragment) const;

    // One fragment that passed duplicate detection. On Complete, whole holds the joined
    // payload and fields the message's fields. admitted: room was checked for it before its
    // datagram was ACKed (a reliable fragment); an unreliable one is dropped when over the
    // limits. On Dropped, `reason` says why.
    Result add(const WireMessage& fragment, Microseconds now, bool admitted, std::vector<uint8_t>& whole,
               SplitMessageFields& fields, DropReason& reason);
    // Gives up messages incomplete for longer than SPLIT_STALE_TIMEOUT; returns how many of
    // them were reliable (their fragments were ACKed).
    size_t dropStale(Microseconds now);
    Microseconds nextStaleTime() const;  // NEVER when nothing is in progress
    size_t bytesHeld() const { return bytes_; }
    size_t bytesBooked() const { return booked_; }
    // The last time the message that has waited longest for its next fragment got one;
    // NEVER when nothing is in progress.
    Microseconds leastRecentProgress() const;

private:
    struct Pending {
        SplitMessageFields fields;
        uint32_t count = 0;
        uint32_t received = 0;
        Microseconds firstSeen{};
        Microseconds lastProgress{};      // its latest new fragment
        size_t bytes = 0;                 // payload bytes plus this entry's bookkeeping
        std::vector<uint8_t> have;        // one bit per split index
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> fragments;
        bool has(uint32_t index) const { return have[index / 8] >> (index % 8) & 1; }
    };
    bool consistent(const Pending& p, const WireMessage& f) const;
    void erase(std::unordered_map<uint16_t, Pending>::iterator it);

    ReceiveLimits limits_;
    std::unordered_map<uint16_t, Pending> pending_;
    size_t bytes_ = 0;
    size_t booked_ = 0;
};

}  // namespace RakNet::detail
