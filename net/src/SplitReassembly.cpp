/*
 * Collects fragments per split id until every index has arrived once, then sorts them by index and
 * joins their payloads. Each charge goes both to the entry's own byte count and to the total in
 * bytes_, so erase() gives back exactly what add() took. A dropped fragment changes nothing that
 * is held.
 */
#include "SplitReassembly.h"

#include <algorithm>

namespace RakNet::detail {

namespace {
constexpr Microseconds NEVER_TIME = UINT64_MAX;
// Charged on top of the payload, so that even empty fragments use up the byte limit.
constexpr size_t FRAGMENT_OVERHEAD = sizeof(std::pair<uint32_t, std::vector<uint8_t>>);
}  // namespace

SplitReassembly::Result SplitReassembly::add(const WireMessage& f, Microseconds now,
                                             std::vector<uint8_t>& whole, SplitMessageFields& fields) {
    // Must come first: the count sizes the bitmap and the index addresses it.
    if (f.splitCount == 0 || f.splitCount > MAX_SPLIT_COUNT || f.splitIndex >= f.splitCount)
        return Result::Dropped;
    const SplitMessageFields mine{f.reliability, f.channel, f.orderingIndex, f.sequencingIndex};
    const size_t cost = f.payload.size() + FRAGMENT_OVERHEAD;

    auto it = pending_.find(f.splitId);
    if (it == pending_.end()) {
        if (pending_.size() >= MAX_INCOMPLETE_SPLITS) return Result::Dropped;
        // Rounded up to whole bytes: 9 fragments take 2, and index 8 is bit 0 of the second.
        const size_t bitmapBytes = (f.splitCount + 7) / 8;
        const size_t entryCost = sizeof(Pending) + bitmapBytes;
        // Entry and first fragment are checked together, before anything is stored, so a refusal
        // leaves no empty entry behind.
        if (bytes_ + entryCost + cost > MAX_REASSEMBLY_BYTES) return Result::Dropped;
        Pending p;
        p.fields = mine;
        p.count = f.splitCount;
        p.firstSeen = now;
        p.have.assign(bitmapBytes, 0);
        p.bytes = entryCost;
        bytes_ += entryCost;
        it = pending_.emplace(f.splitId, std::move(p)).first;
    } else {
        const auto& p = it->second;
        // The first fragment to arrive settles the shared fields; a later one that disagrees is
        // dropped and the entry stays.
        const bool consistent = p.count == f.splitCount && p.fields.reliability == mine.reliability &&
                                p.fields.channel == mine.channel &&
                                p.fields.orderingIndex == mine.orderingIndex &&
                                p.fields.sequencingIndex == mine.sequencingIndex;
        if (!consistent) return Result::Dropped;
        if (bytes_ + cost > MAX_REASSEMBLY_BYTES) return Result::Dropped;
    }

    Pending& p = it->second;
    uint8_t& bits = p.have[f.splitIndex / 8];
    const uint8_t bit = uint8_t(1u << (f.splitIndex % 8));
    if (bits & bit) return Result::Dropped;  // same index under another reliable number
    bits |= bit;
    p.fragments.emplace_back(f.splitIndex, std::vector<uint8_t>(f.payload.begin(), f.payload.end()));
    p.bytes += cost;
    bytes_ += cost;
    // Repeated indexes never get this far, so reaching the count means that no index is missing.
    if (++p.received < p.count) return Result::Incomplete;

    std::sort(p.fragments.begin(), p.fragments.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t total = 0;
    for (const auto& frag : p.fragments) total += frag.second.size();
    whole.clear();
    whole.reserve(total);
    for (const auto& frag : p.fragments) whole.insert(whole.end(), frag.second.begin(), frag.second.end());
    fields = p.fields;
    // Ends the life of p, so the payload and fields are copied out before it.
    erase(it);
    return Result::Complete;
}

void SplitReassembly::erase(std::unordered_map<uint16_t, Pending>::iterator it) {
    bytes_ -= it->second.bytes;
    pending_.erase(it);
}

void SplitReassembly::dropStale(Microseconds now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Taken before erase() invalidates it; erasing from an unordered_map leaves other
        // iterators valid.
        auto next = std::next(it);
        // Age runs from the first fragment; later ones do not extend it.
        if (now >= it->second.firstSeen + SPLIT_STALE_TIMEOUT) erase(it);
        it = next;
    }
}

Microseconds SplitReassembly::nextStaleTime() const {
    Microseconds t = NEVER_TIME;
    for (const auto& [id, p] : pending_) t = std::min(t, p.firstSeen + SPLIT_STALE_TIMEOUT);
    return t;
}

}  // namespace RakNet::detail
