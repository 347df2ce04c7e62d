/*
 * Owns the connections by slot index and finds them by address through byAddress_ or by GUID
 * through a scan. create and remove change the slots and the address index together, so that an
 * address found leads to a live connection. The counts are taken afresh from the slots at each
 * call, so they follow state changes made inside the connections.
 */
#include "ConnectionTable.h"

namespace RakNet::detail {

Connection* ConnectionTable::findByAddress(const SystemAddress& a) const {
    auto it = byAddress_.find(addressKey(a));
    return it == byAddress_.end() ? nullptr : slots_[it->second].get();
}

Connection* ConnectionTable::findByGuid(uint64_t g) const {
    for (const auto& slot : slots_)
        if (slot && slot->remoteGuid() == g) return slot.get();
    return nullptr;
}

// A GUID, when given, decides alone: if no connection has it, the address is not tried.
Connection* ConnectionTable::find(const AddressOrGUID& t) const {
    if (t.rakNetGuid != UNASSIGNED_RAKNET_GUID) return findByGuid(t.rakNetGuid.g);
    return findByAddress(t.systemAddress);
}

Connection* ConnectionTable::create(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                                    uint32_t timeoutMs, Microseconds now, const PeerSettings& settings) {
    // An Unverified connection skips this limit, as established() leaves out incoming ones without
    // their proof; it needs only a free slot.
    if (state != SlotState::Unverified && established() >= applicationSlots_) return nullptr;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]) continue;
        SystemAddress address = remote;
        address.systemIndex = static_cast<uint16_t>(i);
        slots_[i] = std::make_unique<Connection>(address, remoteGuid, mtu, state, timeoutMs, now, settings.receiveLimits);
        slots_[i]->setSystemIndex(static_cast<uint16_t>(i));
        slots_[i]->setUnreliableTimeout(settings.unreliableTimeoutMs);
        slots_[i]->setAckDelay(settings.ackDelay);
        slots_[i]->setSendPolicy(settings.sendPolicy);
        byAddress_[addressKey(remote)] = static_cast<uint16_t>(i);
        return slots_[i].get();
    }
    return nullptr;
}

// Destroys `c` itself, so its index and address are read before the reset, and pointers to it are
// invalid afterwards.
void ConnectionTable::remove(const Connection& c) {
    const uint16_t index = c.systemIndex();
    byAddress_.erase(addressKey(c.remote()));
    slots_[index].reset();
}

size_t ConnectionTable::connected() const {
    size_t n = 0;
    forEach([&](const Connection& c) { n += c.isConnected(); });
    return n;
}

size_t ConnectionTable::provenIncoming() const {
    size_t n = 0;
    forEach([&](const Connection& c) {
        n += c.isIncoming() && c.isProven() && (c.isConnected() || c.state() == SlotState::HandlingRequest);
    });
    return n;
}

// Outgoing connections count from their creation, incoming ones from their proof, and both until
// they are removed, even while closing.
size_t ConnectionTable::established() const {
    size_t n = 0;
    forEach([&](const Connection& c) { n += !c.isUnproven(); });
    return n;
}

size_t ConnectionTable::unproven() const {
    size_t n = 0;
    forEach([&](const Connection& c) { n += c.isUnproven() && c.outcome() == CloseOutcome::Open; });
    return n;
}

Connection* ConnectionTable::oldestUnproven() const {
    Connection* oldest = nullptr;
    for (const auto& slot : slots_) {
        if (!slot || !slot->isUnproven() || slot->outcome() != CloseOutcome::Open) continue;
        // On equal times the lower slot stays chosen.
        if (!oldest || slot->createdAt() < oldest->createdAt()) oldest = slot.get();
    }
    return oldest;
}

bool ConnectionTable::hasFreeSlot() const {
    for (const auto& slot : slots_)
        if (!slot) return true;
    return false;
}

// A limit of 0 means no limit. Ports are not compared, and outgoing connections count too: with a
// limit of 3, three to one IP give true.
bool ConnectionTable::overAddressLimit(uint32_t ip, unsigned limit) const {
    if (limit == 0) return false;
    size_t n = 0;
    forEach([&](const Connection& c) { n += !c.isUnproven() && c.remote().address == ip; });
    return n >= limit;
}

}  // namespace RakNet::detail
