/*
 * Entries queue in arrival order in a deque, and the index finds them by sequence number, which
 * stays right while older slots leave at the front. A removed entry is only marked dead and keeps
 * its place until it reaches the front.
 */
#include "HalfOpenTable.h"

namespace RakNet::detail {

HalfOpen* HalfOpenTable::find(const SystemAddress& a) {
    auto it = index_.find(key(a));
    // With firstSequence_ at 100, sequence number 103 is order_[3].
    return it == index_.end() ? nullptr : &order_[it->second - firstSequence_].entry;
}

HalfOpen& HalfOpenTable::add(const HalfOpen& entry, bool& evicted) {
    evicted = false;
    remove(entry.remote);
    while (order_.size() >= HALF_OPEN_CAPACITY) {
        // Dead slots fill the capacity too, but dropping one loses no handshake, so it does not
        // count as an eviction.
        evicted = evicted || order_.front().live;
        popOldest();
    }
    order_.push_back({entry, true});
    index_[key(entry.remote)] = firstSequence_ + order_.size() - 1;
    return order_.back().entry;
}

void HalfOpenTable::remove(const SystemAddress& a) {
    auto it = index_.find(key(a));
    if (it == index_.end()) return;
    order_[it->second - firstSequence_].live = false;
    index_.erase(it);
}

void HalfOpenTable::popOldest() {
    Slot& oldest = order_.front();
    if (oldest.live) index_.erase(key(oldest.entry.remote));
    order_.pop_front();
    ++firstSequence_;
}

void HalfOpenTable::expire(Microseconds now) {
    while (!order_.empty() && (!order_.front().live || now - order_.front().entry.createdAt >= HALF_OPEN_LIFETIME))
        popOldest();
}

Microseconds HalfOpenTable::nextExpiry() const {
    for (const Slot& s : order_)
        if (s.live) return s.entry.createdAt + HALF_OPEN_LIFETIME;
    return NEVER;
}

}  // namespace RakNet::detail
