/*
 * Keeps each listing in entries_ under its address key, with byCode_ and byHeartbeat_ as indexes
 * that hold only that key. put() and eraseEntry() change all three together, and eviction,
 * remove() and expire() all go through eraseEntry(). Lookups by code and newest() use at(), so
 * they rely on the indexes naming no erased entry.
 */
#include "ServerRegistry.h"

using RakNet::SystemAddress;

std::optional<SystemAddress> ServerRegistry::put(const ServerListing& listing, uint64_t nowMs) {
    const uint64_t k = key(listing.address);
    auto it = entries_.find(k);
    if (it != entries_.end()) {
        // The old time is part of the set's element, so this must come before heartbeatMs is
        // overwritten.
        byHeartbeat_.erase({it->second.heartbeatMs, k});
        // byCode_ still maps the old code to this key, so the new listing's code is ignored; reach
        // is kept likewise.
        const std::string code = it->second.listing.code;
        const Reach reach = it->second.listing.reach;
        it->second.listing = listing;
        it->second.listing.code = code;
        it->second.listing.reach = reach;
        it->second.heartbeatMs = nowMs;
        byHeartbeat_.insert({nowMs, k});
        return std::nullopt;
    }
    std::optional<SystemAddress> evicted;
    // Nothing fits, so the newcomer's own address is returned; going on would dereference begin()
    // of an empty set.
    if (capacity_ == 0) return listing.address;
    if (entries_.size() >= capacity_) {
        auto oldest = entries_.find(byHeartbeat_.begin()->second);
        evicted = oldest->second.listing.address;
        eraseEntry(oldest);
    }
    entries_.emplace(k, Entry{listing, nowMs});
    byCode_[listing.code] = k;
    byHeartbeat_.insert({nowMs, k});
    return evicted;
}

void ServerRegistry::eraseEntry(std::unordered_map<uint64_t, Entry>::iterator it) {
    byHeartbeat_.erase({it->second.heartbeatMs, it->first});
    byCode_.erase(it->second.listing.code);
    // Last, because the iterator supplies the keys for both indexes.
    entries_.erase(it);
}

bool ServerRegistry::remove(const SystemAddress& address) {
    auto it = entries_.find(key(address));
    if (it == entries_.end()) return false;
    eraseEntry(it);
    return true;
}

std::vector<SystemAddress> ServerRegistry::expire(uint64_t cutoffMs) {
    std::vector<SystemAddress> gone;
    // Stops at the first fresh entry: with cutoff 5000, 4999 goes and 5000 stays.
    while (!byHeartbeat_.empty() && byHeartbeat_.begin()->first < cutoffMs) {
        auto it = entries_.find(byHeartbeat_.begin()->second);
        gone.push_back(it->second.listing.address);
        eraseEntry(it);
    }
    return gone;
}

ServerListing* ServerRegistry::findByAddress(const SystemAddress& address) {
    auto it = entries_.find(key(address));
    return it == entries_.end() ? nullptr : &it->second.listing;
}

const ServerListing* ServerRegistry::findByCode(const std::string& code) const {
    auto it = byCode_.find(code);
    return it == byCode_.end() ? nullptr : &entries_.at(it->second).listing;
}

std::vector<ServerListing> ServerRegistry::newest(size_t limit) const {
    std::vector<ServerListing> out;
    for (auto it = byHeartbeat_.rbegin(); it != byHeartbeat_.rend() && out.size() < limit; ++it)
        out.push_back(entries_.at(it->second).listing);
    return out;
}
