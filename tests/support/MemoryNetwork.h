#pragma once

// Protocol cores (PeerCore) joined by an in-memory network on a fake clock, for the tests and
// benchmarks of the core: cores at made-up addresses, each reading the clock with its own
// offset (as separate processes would), a fixed one-way latency (0: a datagram arrives at the
// instant it leaves), an optional filter that drops datagrams, and a log of everything sent.
// The network holds its cores and what is in flight by value: a copy of it carries on as the
// original would, and apart from it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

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

// A core's own addresses: the one it is bound to, the rest unassigned.
inline RakNet::wire::InternalAddresses internalsFor(const SystemAddress& a) {
    RakNet::wire::InternalAddresses list;
    list.fill(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    list[0] = a;
    return list;
}

struct Sent {
    Microseconds time;  // when it left; in flight, when it arrives
    SystemAddress from;
    SystemAddress to;
    std::vector<uint8_t> bytes;
    bool operator==(const Sent&) const = default;
};

class MemoryNetwork {
public:
    static constexpr Microseconds START = std::chrono::seconds(1);

    Microseconds now = START;
    Microseconds latency = std::chrono::microseconds(200);  // one way
    // Return false to drop a datagram on its way.
    std::function<bool(const Sent&)> filter;
    // Off in benchmarks, whose loops would grow it without end.
    bool logging = true;
    std::vector<Sent> log;

    PeerCore& add(const SystemAddress& at, uint64_t guid, unsigned slots = 16, Microseconds clockOffset = {},
                  const RakNet::detail::PeerSettings& settings = {}) {
        nodes_.erase(key(at));
        Node& node = nodes_.emplace(key(at), Node{at, clockOffset, PeerCore(guid, slots, at, internalsFor(at), settings)})
                         .first->second;
        return node.core;
    }
    // The core at `at`, which must have been added.
    PeerCore& core(const SystemAddress& at) { return nodes_.at(key(at)).core; }
    // The time as `core` reads its own clock.
    Microseconds timeOf(const PeerCore& core) const { return now + nodeOf(core).offset; }

    // Delivers whatever is in flight and runs every core's timers until `until`.
    void runUntil(Microseconds until) {
        // A core that keeps asking to run without time moving on would spin here for ever.
        constexpr int MAX_STEPS = 2'000'000;
        for (int steps = 0;; ++steps) {
            if (steps == MAX_STEPS) throw std::runtime_error("the cores never went idle");
            collect();
            const Microseconds next = nextEvent();
            if (next > until) break;
            now = std::max(now, next);
            deliverDue();
            for (auto& [k, node] : nodes_) node.core.update(now + node.offset);
        }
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
    struct Node {
        SystemAddress at;
        Microseconds offset;
        PeerCore core;
    };

    static uint64_t key(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }
    const Node& nodeOf(const PeerCore& core) const {
        for (const auto& [k, node] : nodes_)
            if (&node.core == &core) return node;
        throw std::invalid_argument("not a core of this network");
    }

    void collect() {
        for (auto& [k, node] : nodes_) {
            out_.clear();
            node.core.takeDatagrams(out_);
            for (auto& d : out_) {
                Sent s{now, node.at, d.to, std::move(d.bytes)};
                if (logging) log.push_back(s);
                if (filter && !filter(s)) continue;
                s.time = now + latency;
                inFlight_.push_back(std::move(s));
            }
        }
    }
    Microseconds nextEvent() const {
        Microseconds next = RakNet::detail::NEVER;
        for (const auto& s : inFlight_) next = std::min(next, s.time);
        if (next <= now) return next;  // the cores' deadlines cannot come sooner
        for (const auto& [k, node] : nodes_) {
            const Microseconds local = node.core.nextDeadline();
            if (local != RakNet::detail::NEVER)
                next = std::min(next, local > node.offset ? local - node.offset : Microseconds{});
        }
        return next;
    }
    void deliverDue() {
        due_.clear();
        std::erase_if(inFlight_, [&](Sent& s) {
            if (s.time > now) return false;
            due_.push_back(std::move(s));
            return true;
        });
        for (const auto& s : due_) {
            auto it = nodes_.find(key(s.to));
            if (it != nodes_.end()) it->second.core.receive(s.from, s.bytes, now + it->second.offset);
        }
    }

    std::map<uint64_t, Node> nodes_;  // by address, so that cores run in the same order in every copy
    std::vector<Sent> inFlight_;
    std::vector<Sent> due_;
    std::vector<RakNet::detail::OutgoingDatagram> out_;
};

}  // namespace peertest
