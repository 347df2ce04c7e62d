#pragma once

// Two reliability layers joined by an in-memory link on a fake clock, with seeded faults:
// drop, duplicate, reorder (extra random delay) and a fixed one-way delay. Deterministic for
// a given seed. Each side behaves like the peer: it calls update() right after every receive
// burst and whenever its nextUpdateTime() is due, and drains delivered messages and receipts.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "ReliabilityLayer.h"

namespace testlink {

using RakNet::detail::Microseconds;
using RakNet::detail::ReliabilityLayer;
constexpr Microseconds MS = std::chrono::milliseconds(1);

struct Faults {
    double drop = 0;       // probability a datagram is lost
    double duplicate = 0;  // probability it arrives twice
    double reorder = 0;    // probability it is held back by up to maxReorderDelay
    Microseconds delay = 5 * MS;  // one-way
    Microseconds maxReorderDelay = 30 * MS;
};

struct Endpoint {
    explicit Endpoint(uint16_t mtu, Microseconds now) : layer(mtu, now) {}
    ReliabilityLayer layer;
    std::vector<std::vector<uint8_t>> delivered;
    struct Receipt {
        uint32_t number;
        bool acked;
    };
    std::vector<Receipt> receipts;
    uint64_t datagramsSent = 0;
};

class InMemoryLink {
public:
    enum Side { A = 0, B = 1 };

    InMemoryLink(uint64_t seed, Faults faults, uint16_t mtu = 1492)
        : faults_(faults), rng_(seed), a(mtu, START), b(mtu, START) {}

    static constexpr Microseconds START = std::chrono::seconds(1);

    Faults faults_;
    // Optional: decides per datagram whether it is delivered (after the random faults).
    std::function<bool(Side from, const std::vector<uint8_t>&)> filter;
    // Optional: sees every datagram put on the wire.
    std::function<void(Side from, Microseconds at, const std::vector<uint8_t>&)> tap;

    Microseconds now = START;
    // Most update() calls at one instant without time moving on; a busy loop shows up here.
    int maxUpdatesAtOneInstant = 0;

private:
    std::mt19937_64 rng_;

public:
    Endpoint a;
    Endpoint b;

    Endpoint& side(Side s) { return s == A ? a : b; }

    // Runs until done() holds or the fake clock has advanced by `limit`; true if done().
    bool runUntil(const std::function<bool()>& done, Microseconds limit) {
        const Microseconds end = now + limit;
        int updatesHere = 0;
        Microseconds lastInstant = now;
        while (!done()) {
            deliverDue();
            for (Side s : {A, B}) {
                if (side(s).layer.nextUpdateTime() <= now) {
                    update(s);
                    if (now == lastInstant) ++updatesHere;
                    else updatesHere = 1, lastInstant = now;
                    maxUpdatesAtOneInstant = std::max(maxUpdatesAtOneInstant, updatesHere);
                    if (updatesHere > 1000) throw std::runtime_error("update() busy loop");
                }
            }
            if (done()) return true;
            Microseconds next = std::min(a.layer.nextUpdateTime(), b.layer.nextUpdateTime());
            if (!inFlight_.empty()) next = std::min(next, inFlight_.begin()->first);
            if (next <= now) continue;
            if (next > end) {
                now = end;
                return done();
            }
            now = next;
        }
        return true;
    }
    void runFor(Microseconds duration) {
        runUntil([] { return false; }, duration);
    }

    void update(Side s) {
        out_.clear();
        side(s).layer.update(now, out_);
        for (auto& d : out_) transmit(s, std::move(d));
    }

private:
    struct Flight {
        Side to;
        std::vector<uint8_t> bytes;
    };

    void transmit(Side from, std::vector<uint8_t>&& d) {
        ++side(from).datagramsSent;
        if (tap) tap(from, now, d);
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < faults_.drop) return;
        if (filter && !filter(from, d)) return;
        const int copies = u(rng_) < faults_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            Microseconds at = now + faults_.delay;
            if (u(rng_) < faults_.reorder)
                at += Microseconds(std::uniform_int_distribution<uint64_t>(1, faults_.maxReorderDelay.count())(rng_));
            inFlight_.emplace(at, Flight{from == A ? B : A, d});
        }
    }

    void deliverDue() {
        bool received[2] = {false, false};
        while (!inFlight_.empty() && inFlight_.begin()->first <= now) {
            auto node = inFlight_.extract(inFlight_.begin());
            Endpoint& to = side(node.mapped().to);
            to.layer.receive(node.mapped().bytes, now);
            received[node.mapped().to] = true;
        }
        for (Side s : {A, B}) {
            if (!received[s]) continue;
            drain(side(s));
            update(s);  // the peer updates right after each receive burst
        }
        drain(a);
        drain(b);
    }

    static void drain(Endpoint& e) {
        std::vector<uint8_t> m;
        while (e.layer.nextMessage(m)) e.delivered.push_back(m);
        uint32_t r;
        bool acked;
        while (e.layer.nextReceipt(r, acked)) e.receipts.push_back({r, acked});
    }

    std::multimap<Microseconds, Flight> inFlight_;
    std::vector<std::vector<uint8_t>> out_;
};

}  // namespace testlink
