/*
 * Keeps two independent tables: routes, searched in order by remote address or by relay and tag,
 * and pairs, looked up by tag. A frame to be relayed passes through forward, which checks its
 * sender, then the pair's bucket, then the total one, and names the other address. Idle pairs are
 * removed only by sweep, so it has to be called regularly; until then forward still serves them.
 */
#include "RelayTable.h"

#include <algorithm>

namespace RakNet::detail {

bool RelayTable::Bucket::take(double bytes, double rate, Microseconds now) {
    // A time that is not later adds nothing, so the bucket never refills twice for one moment. At
    // a rate of 1000, 200 tokens become 700 after half a second and stop at 1000, so a datagram
    // larger than one second's rate never passes.
    if (now > updated) {
        tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(now - updated).count());
        updated = now;
    }
    if (tokens < bytes) return false;
    tokens -= bytes;
    return true;
}

void RelayTable::addRoute(const SystemAddress& remote, const SystemAddress& relay, uint64_t tag) {
    // Removing the old route first keeps one per remote, and lets a full table replace a route
    // without evicting another.
    removeRoute(remote);
    if (routes_.size() >= MAX_RELAY_ROUTES) {
        auto oldest = std::min_element(routes_.begin(), routes_.end(),
                                       [](const EndRoute& x, const EndRoute& y) { return x.addedOrder < y.addedOrder; });
        routes_.erase(oldest);
    }
    routes_.push_back({remote, {relay, tag}, nextOrder_++});
}

void RelayTable::removeRoute(const SystemAddress& remote) {
    std::erase_if(routes_, [&](const EndRoute& r) { return r.remote == remote; });
}

const RelayTable::Route* RelayTable::routeTo(const SystemAddress& remote) const {
    for (const EndRoute& r : routes_)
        if (r.remote == remote) return &r.route;
    return nullptr;
}

std::optional<SystemAddress> RelayTable::remoteOf(const SystemAddress& relay, uint64_t tag) const {
    for (const EndRoute& r : routes_)
        if (r.route.relay == relay && r.route.tag == tag) return r.remote;
    return std::nullopt;
}

std::vector<SystemAddress> RelayTable::remotesThrough(const SystemAddress& relay) const {
    std::vector<SystemAddress> out;
    for (const EndRoute& r : routes_)
        if (r.route.relay == relay) out.push_back(r.remote);
    return out;
}

bool RelayTable::addPair(uint64_t tag, const SystemAddress& a, const SystemAddress& b, uint32_t bytesPerSecond,
                         Microseconds now) {
    // A full table still accepts a tag it already holds, which then starts over with a full bucket
    // and the new addresses.
    if (a == b || (pairs_.size() >= MAX_RELAY_PAIRS && pairs_.count(tag) == 0)) return false;
    pairs_[tag] = Pair{a, b, bytesPerSecond, Bucket{double(bytesPerSecond), now}, now};
    return true;
}

void RelayTable::removePair(uint64_t tag) { pairs_.erase(tag); }

std::optional<SystemAddress> RelayTable::forward(uint64_t tag, const SystemAddress& from, size_t bytes,
                                                 Microseconds now) {
    auto it = pairs_.find(tag);
    if (it == pairs_.end()) return std::nullopt;
    Pair& pair = it->second;
    if (from != pair.a && from != pair.b) return std::nullopt;
    if (!pair.bucket.take(double(bytes), double(pair.rate), now)) return std::nullopt;
    if (totalRate_ != 0 && !total_.take(double(bytes), double(totalRate_), now)) {
        // The pair's bucket was charged before the total refused, so the bytes go back.
        pair.bucket.tokens += double(bytes);  // not forwarded: the pair keeps its share
        return std::nullopt;
    }
    // Reached only by forwarded frames, so refused ones do not keep a pair alive.
    pair.lastUsed = now;
    return from == pair.a ? pair.b : pair.a;
}

void RelayTable::sweep(Microseconds now) {
    if (pairs_.empty() || now - sweptAt_ < PAIR_SWEEP_INTERVAL) return;
    sweptAt_ = now;
    std::erase_if(pairs_, [&](const auto& entry) { return now - entry.second.lastUsed >= PAIR_IDLE_TIMEOUT; });
}

}  // namespace RakNet::detail
