#pragma once

// The connection slots of a peer core, each empty or owning one connection, and the index by
// remote address that routes a received datagram to its connection. Copying a table copies
// its connections (the fuzzers start every input from a copy of one connected pair).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "PeerSettings.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// Incoming connections that have not yet shown that they receive at their address hold slots
// of their own beside the application's maxConnections, so forged ones cannot take those; a
// new one pushes the oldest out once these are taken (the core does). Twice the game's
// sixteen connections: a forger must open 32 connections within an honest player's handshake
// (two round trips) to push that player out.
constexpr size_t MAX_UNPROVEN_CONNECTIONS = 32;

class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot& other)
        : connection_(other.connection_ ? std::make_unique<Connection>(*other.connection_) : nullptr) {}
    ConnectionSlot& operator=(const ConnectionSlot& other) {
        if (this != &other) connection_ = other.connection_ ? std::make_unique<Connection>(*other.connection_) : nullptr;
        return *this;
    }
    ConnectionSlot& operator=(std::unique_ptr<Connection> c) {
        connection_ = std::move(c);
        return *this;
    }
    explicit operator bool() const { return connection_ != nullptr; }
    Connection* get() const { return connection_.get(); }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }
    void reset() { connection_.reset(); }

private:
    std::unique_ptr<Connection> connection_;
};

class ConnectionTable {
public:
    explicit ConnectionTable(unsigned maxConnections)
        : slots_(maxConnections + MAX_UNPROVEN_CONNECTIONS), applicationSlots_(maxConnections) {}

    Connection* findByAddress(const SystemAddress& a) const;
    Connection* findByGuid(uint64_t g) const;
    // By GUID when one is given, else by address.
    Connection* find(const AddressOrGUID& t) const;
    // A new connection in the first free slot, set up with `settings`; nullptr when all are
    // used, or for one of ours (not Unverified) when the application's maxConnections are.
    Connection* create(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                       uint32_t timeoutMs, Microseconds now, const PeerSettings& settings);
    // Frees the slot of c; c is gone afterwards.
    void remove(const Connection& c);
    // The connection in a slot (its systemIndex), or null for a free one.
    Connection* atSlot(uint16_t slot) const { return slots_[slot].get(); }
    size_t slotCount() const { return slots_.size(); }

    // f(Connection&) for every connection in slot order; f may remove the one it is given.
    template <typename F>
    void forEach(F&& f) const {
        for (const auto& slot : slots_)
            if (slot) f(*slot);
    }
    size_t activeSlots() const { return byAddress_.size(); }
    size_t connected() const;
    // Incoming connections that have shown they receive at their address and are not closing.
    size_t provenIncoming() const;
    // Connections in any state but unproven ones: what holds the application's maxConnections.
    size_t established() const;
    size_t applicationSlots() const { return applicationSlots_; }
    // Unproven incoming connections still open, and the oldest of them (null: none).
    size_t unproven() const;
    Connection* oldestUnproven() const;
    bool hasFreeSlot() const;
    // The proven connections from the address (any state) have reached `limit` (0: none).
    bool overAddressLimit(uint32_t ip, unsigned limit) const;

private:
    static uint64_t addressKey(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    std::vector<ConnectionSlot> slots_;
    size_t applicationSlots_;
    std::unordered_map<uint64_t, uint16_t> byAddress_;  // address -> slot index
};

}  // namespace RakNet::detail
