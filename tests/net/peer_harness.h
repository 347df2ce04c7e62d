#pragma once

// An in-memory network for PeerCore tests: cores at made-up addresses, a fake clock (each
// core may read it with its own offset, as separate processes would), a fixed one-way
// latency, an optional filter that drops datagrams, and a log of everything sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datagram.h"
#include "MessageIdentifiers.h"
#include "PeerCore.h"

namespace peertest {

using RakNet::SystemAddress;
using RakNet::detail::Microseconds;
using RakNet::detail::PeerCore;

inline SystemAddress address(const char* ip, uint16_t port) {
    SystemAddress a;
    a.FromStringExplicitPort(ip, port);
    return a;
}

inline RakNet::wire::InternalAddresses internalsFor(const SystemAddress& a) {
    RakNet::wire::InternalAddresses list;
    list.fill(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    list[0] = a;
    return list;
}

struct Sent {
    Microseconds time;
    SystemAddress from;
    SystemAddress to;
    std::vector<uint8_t> bytes;
};

class MemoryNetwork {
public:
    static constexpr Microseconds START = std::chrono::seconds(1);

    Microseconds now = START;
    Microseconds latency = std::chrono::microseconds(200);  // one way
    // Return false to drop a datagram on its way.
    std::function<bool(const Sent&)> filter;
    std::vector<Sent> log;

    PeerCore& add(const SystemAddress& at, uint64_t guid, unsigned slots = 16, Microseconds clockOffset = {},
                  const RakNet::detail::PeerSettings& settings = {}) {
        auto core = std::make_unique<PeerCore>(guid, slots, at, internalsFor(at), settings);
        PeerCore& ref = *core;
        nodes_[key(at)] = std::move(core);
        addresses_[&ref] = at;
        offsets_[&ref] = clockOffset;
        return ref;
    }
    // The time as `core` reads its own clock.
    Microseconds timeOf(const PeerCore& core) const { return now + offsets_.at(&core); }

    // Delivers whatever is in flight and runs every core's timers until `until`.
    void runUntil(Microseconds until) {
        // A core that keeps asking to run without time moving on would spin here for ever.
        constexpr int MAX_STEPS = 2'000'000;
        int steps = 0;
        for (; steps < MAX_STEPS; ++steps) {
            collect();
            Microseconds next = nextEvent();
            if (next > until) break;
            now = std::max(now, next);
            deliverDue();
            for (auto& [k, core] : nodes_) core->update(timeOf(*core));
        }
        if (steps == MAX_STEPS) ADD_FAILURE() << "the cores never went idle";
        now = std::max(now, until);
        collect();
    }
    void runFor(Microseconds duration) { runUntil(now + duration); }

    // Datagrams a core sent, oldest first.
    std::vector<Sent> sentBy(const SystemAddress& from) const {
        std::vector<Sent> out;
        for (const auto& s : log)
            if (s.from == from) out.push_back(s);
        return out;
    }

    // Injects a datagram as if `from` had sent it to `to` (which must be a core here).
    void inject(const SystemAddress& from, const SystemAddress& to, std::vector<uint8_t> bytes) {
        inFlight_.push_back({now, from, to, std::move(bytes)});
    }

    static std::vector<std::vector<uint8_t>> drainPackets(PeerCore& core) {
        std::vector<std::vector<uint8_t>> out;
        RakNet::detail::ApplicationPacket p;
        while (core.takePacket(p)) out.push_back(p.data);
        return out;
    }

private:
    static uint64_t key(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    void collect() {
        for (auto& [k, core] : nodes_) {
            std::vector<RakNet::detail::OutgoingDatagram> out;
            core->takeDatagrams(out);
            const SystemAddress from = addresses_[core.get()];
            for (auto& d : out) {
                Sent s{now, from, d.to, std::move(d.bytes)};
                log.push_back(s);
                if (filter && !filter(s)) continue;
                s.time = now + latency;
                inFlight_.push_back(std::move(s));
            }
        }
    }
    Microseconds nextEvent() const {
        Microseconds next = RakNet::detail::NEVER;
        for (const auto& s : inFlight_) next = std::min(next, s.time);
        for (const auto& [k, core] : nodes_) {
            const Microseconds local = core->nextDeadline(), offset = offsets_.at(core.get());
            if (local != RakNet::detail::NEVER) next = std::min(next, local > offset ? local - offset : Microseconds{});
        }
        return next;
    }
    void deliverDue() {
        std::vector<Sent> due;
        for (auto it = inFlight_.begin(); it != inFlight_.end();) {
            if (it->time <= now) {
                due.push_back(std::move(*it));
                it = inFlight_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& s : due) {
            auto it = nodes_.find(key(s.to));
            if (it != nodes_.end()) it->second->receive(s.from, s.bytes, timeOf(*it->second));
        }
    }

    std::map<uint64_t, std::unique_ptr<PeerCore>> nodes_;
    std::map<const PeerCore*, SystemAddress> addresses_;
    std::map<const PeerCore*, Microseconds> offsets_;
    std::vector<Sent> inFlight_;
};

// The messages of every data datagram in `sent` (ACKs, NAKs and offline datagrams skipped).
// Lets `server` accept and connects `client` to it with RakNet's default schedule, giving the
// handshake 100 ms of simulated time to finish.
inline void connectWithDefaults(MemoryNetwork& net, PeerCore& server, PeerCore& client, const SystemAddress& serverAt) {
    server.setMaximumIncomingConnections(16);
    client.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(std::chrono::milliseconds(100));
}

struct SeenMessage {
    uint8_t reliability;
    uint32_t reliableNumber;
    uint32_t orderingIndex;
    uint8_t channel;
    uint16_t bitLength;
    std::vector<uint8_t> payload;
};
inline std::vector<SeenMessage> dataMessages(const std::vector<Sent>& sent) {
    std::vector<SeenMessage> out;
    for (const auto& s : sent) {
        if (s.bytes.empty() || !(s.bytes[0] & 0x80) || (s.bytes[0] & 0x60)) continue;
        auto d = RakNet::detail::decodeData(s.bytes);
        if (!d) continue;
        for (const auto& m : d->messages)
            out.push_back({m.reliability, m.reliableNumber, m.orderingIndex, m.channel, m.bitLength,
                           {m.payload.begin(), m.payload.end()}});
    }
    return out;
}

inline std::optional<SeenMessage> firstWithId(const std::vector<SeenMessage>& ms, uint8_t id) {
    for (const auto& m : ms)
        if (!m.payload.empty() && m.payload[0] == id) return m;
    return std::nullopt;
}

}  // namespace peertest
