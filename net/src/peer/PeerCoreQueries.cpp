// What the application sets on the core and asks of it: time-outs and sending policy, each
// connection's state, pings, addresses and statistics, the drops and the bytes held.

#include "PeerCore.h"

namespace RakNet::detail {

// ---------------------------------------------------------------- settings

void PeerCore::setTimeoutTime(uint32_t ms, const SystemAddress& target) {
    // The unassigned address stands for every connection and also changes the default. A single
    // address leaves the default alone, and one without a connection changes nothing.
    if (target == UNASSIGNED_SYSTEM_ADDRESS) {
        settings_.timeoutMs = ms;
        table_.forEach([&](Connection& c) { c.setTimeoutMs(ms); });
        touchAll();
    } else if (Connection* c = table_.findByAddress(target)) {
        c->setTimeoutMs(ms);
        touch(*c);
    }
}

uint32_t PeerCore::timeoutTime(const SystemAddress& target) const {
    // Without a connection to ask, whether the address is unassigned or just unknown, the answer
    // is the default, so a caller cannot tell an unknown address from a connection that uses the
    // default.
    const Connection* c = target == UNASSIGNED_SYSTEM_ADDRESS ? nullptr : table_.findByAddress(target);
    return c ? c->timeoutMs() : settings_.timeoutMs;
}

void PeerCore::setUnreliableTimeout(uint32_t ms) {
    settings_.unreliableTimeoutMs = ms;
    table_.forEach([&](Connection& c) { c.setUnreliableTimeout(ms); });
    touchAll();
}

void PeerCore::setAckDelay(Microseconds delay) {
    settings_.ackDelay = delay;
    table_.forEach([&](Connection& c) { c.setAckDelay(delay); });
    touchAll();
}

void PeerCore::setSendPolicy(const SendPolicy& policy) {
    settings_.sendPolicy = policy;
    table_.forEach([&](Connection& c) { c.setSendPolicy(policy); });
    touchAll();
}

// ---------------------------------------------------------------- queries

ConnectionState PeerCore::connectionState(const AddressOrGUID& target) const {
    // An attempt is kept by address alone, so a target that names a GUID skips this test. It comes
    // before the table lookup because an attempt gets its connection only on REPLY_2 and would
    // otherwise read as not connected.
    if (target.rakNetGuid == UNASSIGNED_RAKNET_GUID && offline_.isAttempting(target.systemAddress)) return IS_PENDING;
    const Connection* c = table_.find(target);
    if (!c) return IS_NOT_CONNECTED;
    switch (c->state()) {
        case SlotState::Connected: return IS_CONNECTED;
        case SlotState::Disconnecting:
        case SlotState::RemoteDisconnected: return IS_DISCONNECTING;
        case SlotState::ClosingSilently: return IS_SILENTLY_DISCONNECTING;
        // Every state not named above reads as connecting, and so would one added to SlotState
        // later without its own case.
        default: return IS_CONNECTING;
    }
}

int PeerCore::averagePing(const AddressOrGUID& target) const {
    const Connection* c = table_.find(target);
    // -1 stands for no connection, so it must not be taken for a time.
    return c ? c->averagePingMs() : -1;
}

int PeerCore::lastPing(const AddressOrGUID& target) const {
    const Connection* c = table_.find(target);
    return c ? c->lastPingMs() : -1;
}

RakNetGUID PeerCore::guidFromAddress(const SystemAddress& a) const {
    // The unassigned address asks for this peer's own GUID, while an address without a connection
    // gives the unassigned GUID.
    if (a == UNASSIGNED_SYSTEM_ADDRESS) return RakNetGUID(guid_);
    const Connection* c = table_.findByAddress(a);
    return c ? c->guid() : UNASSIGNED_RAKNET_GUID;
}

SystemAddress PeerCore::addressFromGuid(const RakNetGUID& g) const {
    // Our own GUID is answered before the table is searched, so it needs no connection.
    if (g.g == guid_) return own_.self();
    const Connection* c = table_.findByGuid(g.g);
    return c ? c->remote() : UNASSIGNED_SYSTEM_ADDRESS;
}

bool PeerCore::statistics(const SystemAddress& target, RakNetStatistics& out, Microseconds now) const {
    const Connection* c = table_.findByAddress(target);
    if (!c) return false;
    // Cleared first so that nothing from the caller's earlier use survives in a field
    // fillStatistics leaves alone. When there is no connection, out stays untouched.
    out = RakNetStatistics{};
    c->fillStatistics(out, now);
    return true;
}

DropCounters PeerCore::totalDrops() const {
    DropCounters all = peerDrops_;
    // The table covers present connections only, so the counts of those gone come from this
    // separate sum. With 2 drops of the peer, 3 of closed connections and 1 and 4 of two open
    // ones, the total is 10.
    all += closedConnectionDrops_;
    table_.forEach([&](const Connection& c) { all += c.drops(); });
    return all;
}

size_t PeerCore::bytesHeld() const {
    // Starts from the packets queued for the application, then adds what each connection holds
    // itself.
    size_t n = packets_.bytes();
    table_.forEach([&](const Connection& c) { n += c.bytesHeld(); });
    return n;
}

}  // namespace RakNet::detail
