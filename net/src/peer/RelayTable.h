#pragma once

// Not in RakNet: both sides of a relay (frames: wire/RelayFrames.h).
//
// As an end: datagrams for a remote system that cannot be reached go inside frames of the
// route's tag to the relay, and frames from that relay with that tag come in as the remote
// system's datagrams.
// As the relay: a frame of a pair's tag from one of the two addresses of the pair goes on to
// the other, unchanged, within the pair's rate and the relay's total rate. Nothing else is
// forwarded, so a frame reaches only an address that asked for the pair, never more than once,
// and never larger than it came. A pair that carries nothing for PAIR_IDLE_TIMEOUT is gone.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "CoreTime.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// Routes an end keeps: one per remote system reached through a relay, as many as a peer has
// connections; the oldest gives way.
constexpr size_t MAX_RELAY_ROUTES = 256;
// Pairs a relay keeps: each costs a few dozen bytes.
constexpr size_t MAX_RELAY_PAIRS = 65536;
// A pair unused this long is forgotten: longer than any connection stays silent (its
// keep-alives come every few seconds).
constexpr Microseconds PAIR_IDLE_TIMEOUT = std::chrono::seconds(60);
// How often idle pairs are looked for.
constexpr Microseconds PAIR_SWEEP_INTERVAL = std::chrono::seconds(1);

class RelayTable {
public:
    struct Route {
        SystemAddress relay;
        uint64_t tag = 0;
    };

    // --- as an end
    void addRoute(const SystemAddress& remote, const SystemAddress& relay, uint64_t tag);
    void removeRoute(const SystemAddress& remote);
    const Route* routeTo(const SystemAddress& remote) const;
    // The remote system whose frames come from `relay` with `tag`, if any.
    std::optional<SystemAddress> remoteOf(const SystemAddress& relay, uint64_t tag) const;
    // The remote systems reached through `relay`.
    std::vector<SystemAddress> remotesThrough(const SystemAddress& relay) const;

    // --- as the relay
    // `bytesPerSecond`: the pair's rate, both ways together (a second's worth may come at once).
    bool addPair(uint64_t tag, const SystemAddress& a, const SystemAddress& b, uint32_t bytesPerSecond,
                 Microseconds now);
    void removePair(uint64_t tag);
    // 0: no total limit.
    void setTotalRate(uint64_t bytesPerSecond) { totalRate_ = bytesPerSecond; }
    // Where a frame of `bytes` from `from` with `tag` goes, or nothing: not of a pair, from
    // neither of its addresses, or over a rate.
    std::optional<SystemAddress> forward(uint64_t tag, const SystemAddress& from, size_t bytes, Microseconds now);
    void sweep(Microseconds now);
    size_t pairs() const { return pairs_.size(); }
    size_t routes() const { return routes_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        Microseconds updated{};
        // Takes `bytes` tokens when there are, refilling at `rate` a second up to one second's worth.
        bool take(double bytes, double rate, Microseconds now);
    };
    struct Pair {
        SystemAddress a, b;
        uint32_t rate;
        Bucket bucket;
        Microseconds lastUsed;
    };
    struct EndRoute {
        SystemAddress remote;
        Route route;
        uint64_t addedOrder;
    };
    static uint64_t key(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    std::vector<EndRoute> routes_;
    uint64_t nextOrder_ = 0;
    std::unordered_map<uint64_t, Pair> pairs_;
    uint64_t totalRate_ = 0;
    Bucket total_;
    Microseconds sweptAt_{};
};

}  // namespace RakNet::detail
