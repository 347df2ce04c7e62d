/*
 * Collects the fragments of each split id in a Pending entry and joins them once every index has
 * come. Two totals run side by side: bytes_ is what the entries hold now, booked_ what they may
 * grow to, and only booked_ is held against the limit. The first fragment books room for the whole
 * message and fixes the fields that later ones must match. An entry leaves through erase(), on
 * completion or when stale, which gives back both amounts.
 */
#include "SplitReassembly.h"

#include <algorithm>

namespace RakNet::detail {

namespace {
constexpr size_t FRAGMENT_OVERHEAD = sizeof(std::pair<uint32_t, std::vector<uint8_t>>);
}  // namespace

// The index check also keeps has() inside the bitmap, so callers test this before they call has().
bool SplitReassembly::consistent(const Pending& p, const WireMessage& f) const {
    return p.count == f.splitCount && p.fields.reliability == f.reliability && p.fields.channel == f.channel &&
           p.fields.orderingIndex == f.orderingIndex && p.fields.sequencingIndex == f.sequencingIndex &&
           f.splitIndex < p.count;
}

// A forecast that changes nothing. With no entry yet, only a fragment that is its whole message
// (count 1, index 0) can complete one.
size_t SplitReassembly::bytesIfCompletedBy(const WireMessage& f) const {
    auto it = pending_.find(f.splitId);
    if (it == pending_.end()) return f.splitCount == 1 && f.splitIndex == 0 ? f.payload.size() : 0;
    const Pending& p = it->second;
    if (!consistent(p, f) || p.has(f.splitIndex) || p.received + 1 != p.count) return 0;
    size_t total = f.payload.size();
    for (const auto& frag : p.fragments) total += frag.second.size();
    return total;
}

SplitReassembly::Result SplitReassembly::add(const WireMessage& f, Microseconds now, bool admitted,
                                             std::vector<uint8_t>& whole, SplitMessageFields& fields,
                                             DropReason& reason) {
    if (!countFits(f.splitCount) || f.splitIndex >= f.splitCount) {
        // A zero count or an index past the end can never be valid; what is left is a well-formed
        // count too large for the limits.
        reason = f.splitCount == 0 || f.splitIndex >= f.splitCount ? DropReason::SplitMalformed : DropReason::SplitLimit;
        return Result::Dropped;
    }
    const size_t cost = f.payload.size() + FRAGMENT_OVERHEAD;

    auto it = pending_.find(f.splitId);
    if (it == pending_.end()) {
        // Room is asked for only when a message starts: later fragments, even unreliable ones, use
        // what was booked then.
        if (!admitted && !roomToStart(1, booking(f.splitCount), 0)) {
            reason = DropReason::SplitLimit;
            return Result::Dropped;
        }
        const size_t bitmapBytes = (f.splitCount + 7) / 8;
        const size_t entryCost = sizeof(Pending) + bitmapBytes;
        Pending p;
        p.fields = {f.reliability, f.channel, f.orderingIndex, f.sequencingIndex};
        p.count = f.splitCount;
        p.firstSeen = now;
        p.have.assign(bitmapBytes, 0);
        p.bytes = entryCost;
        bytes_ += entryCost;
        booked_ += booking(f.splitCount);
        it = pending_.emplace(f.splitId, std::move(p)).first;
    } else if (!consistent(it->second, f)) {
        reason = DropReason::SplitMalformed;
        return Result::Dropped;
    }

    Pending& p = it->second;
    if (p.has(f.splitIndex)) {  // the same index under another reliable number
        reason = DropReason::DuplicateMessage;
        return Result::Dropped;
    }
    // Index 10 sets bit 2 of byte 1.
    p.have[f.splitIndex / 8] |= uint8_t(1u << (f.splitIndex % 8));
    p.lastProgress = now;
    p.fragments.emplace_back(f.splitIndex, std::vector<uint8_t>(f.payload.begin(), f.payload.end()));
    p.bytes += cost;
    bytes_ += cost;
    // Repeated indexes were turned away above, so received == count means each index from 0 to
    // count - 1 is here exactly once, and sorting by index gives the payload order.
    if (++p.received < p.count) return Result::Incomplete;

    std::sort(p.fragments.begin(), p.fragments.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t total = 0;
    for (const auto& frag : p.fragments) total += frag.second.size();
    whole.clear();
    whole.reserve(total);
    for (const auto& frag : p.fragments) whole.insert(whole.end(), frag.second.begin(), frag.second.end());
    // Copied before erase(), which destroys the entry p refers to.
    fields = p.fields;
    erase(it);
    return Result::Complete;
}

// The booking is worked out again from count, so count must not change while the entry lives.
void SplitReassembly::erase(std::unordered_map<uint16_t, Pending>::iterator it) {
    bytes_ -= it->second.bytes;
    booked_ -= booking(it->second.count);
    pending_.erase(it);
}

size_t SplitReassembly::dropStale(Microseconds now) {
    size_t reliable = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        // Age runs from the first fragment, so a slow trickle of new ones does not extend it. The
        // >= matches nextStaleTime(): a call at exactly that time drops the entry.
        if (now >= it->second.firstSeen + SPLIT_STALE_TIMEOUT) {
            if (hasReliableNumber(it->second.fields.reliability)) ++reliable;
            erase(it);
        }
        it = next;
    }
    return reliable;
}

Microseconds SplitReassembly::leastRecentProgress() const {
    Microseconds t = NEVER;
    for (const auto& [id, p] : pending_) t = std::min(t, p.lastProgress);
    return t;
}

Microseconds SplitReassembly::nextStaleTime() const {
    Microseconds t = NEVER;
    for (const auto& [id, p] : pending_) t = std::min(t, p.firstSeen + SPLIT_STALE_TIMEOUT);
    return t;
}

}  // namespace RakNet::detail
