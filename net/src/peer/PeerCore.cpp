#include "PeerCore.h"

#include <algorithm>
#include <cstring>

#include "MessageIdentifiers.h"

namespace RakNet::detail {

namespace {

constexpr uint32_t LOOPBACK_IP = 0x7F000001;

}  // namespace

PeerCore::PeerCore(uint64_t guid, unsigned maxConnections, const SystemAddress& boundAddress,
                   const wire::InternalAddresses& internalAddresses, const PeerSettings& settings)
    : guid_(guid), bound_(boundAddress), internal_(internalAddresses), slots_(maxConnections), settings_(settings) {}

PeerCore::~PeerCore() = default;

// ---------------------------------------------------------------- input

void PeerCore::receive(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now) {
    // 1 and 2 bytes: RakNet treats them as offline and ignores them (its own stray datagrams).
    if (datagram.size() <= 2 || datagram.size() > MAX_DATAGRAM_BYTES) {
        peerDrops_.add(DropReason::MalformedDatagram);
        return;
    }
    if (wire::isOfflineDatagram(datagram)) {
        handleOffline(from, datagram, now);
        return;
    }
    Connection* c = findByAddress(from);
    if (!c) {  // unknown sender, not a handshake: dropped before anything is allocated
        peerDrops_.add(DropReason::Stranger);
        return;
    }
    c->receive(datagram, now, *this);
    flushConnection(*c);
    settle(*c);
}

void PeerCore::update(Microseconds now) {
    runConnectAttempts(now);
    for (auto& slot : slots_) {
        if (!slot) continue;
        Connection& c = *slot;
        scratch_.clear();
        c.update(now, *this, scratch_);
        for (auto& d : scratch_) emit(c.remote(), std::move(d));
        flushConnection(c);
        settle(c);
    }
}

void PeerCore::sendQueuedAtOnce(Microseconds now) {
    for (auto& slot : slots_) {
        if (!slot) continue;
        scratch_.clear();
        if (!slot->sendQueuedAtOnce(now, scratch_)) continue;
        for (auto& d : scratch_) emit(slot->remote(), std::move(d));
        flushConnection(*slot);
    }
}

bool PeerCore::sendAcksNow(Microseconds now) {
    bool sent = false;
    for (auto& slot : slots_) {
        if (!slot) continue;
        scratch_.clear();
        if (!slot->sendAcksNow(now, scratch_)) continue;
        for (auto& d : scratch_) emit(slot->remote(), std::move(d));
        flushConnection(*slot);
        sent = true;
    }
    return sent;
}

Microseconds PeerCore::nextDeadline() const {
    Microseconds d = NEVER;
    for (const auto& a : attempts_) d = std::min(d, a.nextRequestAt);
    for (const auto& slot : slots_)
        if (slot) d = std::min(d, slot->nextDeadline(*this));
    return d;
}

// ---------------------------------------------------------------- output

void PeerCore::takeDatagrams(std::vector<OutgoingDatagram>& out) {
    for (auto& d : outgoing_) out.push_back(std::move(d));
    outgoing_.clear();
}

bool PeerCore::takePacket(ApplicationPacket& out) {
    if (packets_.empty()) return false;
    if (!hasRoomForPackets()) roomFreed_ = true;
    out = std::move(packets_.front());
    packets_.pop_front();
    packetBytes_ -= out.data.size();
    return true;
}

bool PeerCore::takeRoomFreed() {
    const bool freed = roomFreed_;
    roomFreed_ = false;
    return freed;
}

void PeerCore::clearPackets() {
    packets_.clear();
    packetBytes_ = 0;
}

void PeerCore::emit(const SystemAddress& to, std::vector<uint8_t> bytes, bool dontFragment) {
    outgoing_.push_back({to, std::move(bytes), dontFragment});
}

bool PeerCore::hasRoomForPackets() const {
    // A connection asks before each message it hands on, so the queue exceeds its bytes by at
    // most one message.
    return packets_.size() < settings_.maxQueuedPackets && packetBytes_ < settings_.maxQueuedPacketBytes;
}

void PeerCore::deliver(ApplicationPacket packet) {
    if (packets_.size() >= settings_.maxQueuedPackets ||
        packetBytes_ + packet.data.size() > settings_.maxQueuedPacketBytes) {
        peerDrops_.add(DropReason::QueueFull);
        return;
    }
    deliverAlways(std::move(packet));
}

void PeerCore::deliverAlways(ApplicationPacket packet) {
    packetBytes_ += packet.data.size();
    packets_.push_back(std::move(packet));
}

void PeerCore::deliverByte(uint8_t id, const SystemAddress& from, const RakNetGUID& guid) {
    deliver({{id}, from, guid, true});
}

ApplicationPacket PeerCore::packetFrom(const Connection& from, std::vector<uint8_t> bytes) {
    SystemAddress address = from.remote();
    address.systemIndex = from.systemIndex();
    RakNetGUID g(from.remoteGuid());
    g.systemIndex = from.systemIndex();
    return {std::move(bytes), address, g, false};
}

void PeerCore::deliverFromConnection(const Connection& from, std::vector<uint8_t> bytes) {
    deliverAlways(packetFrom(from, std::move(bytes)));  // the connection asked for room first
}

void PeerCore::noteExternalAddress(const SystemAddress& ours) {
    if (external_.IsUnassigned() && !ours.IsUnassigned()) external_ = ours;
}

// ---------------------------------------------------------------- connection table

Connection* PeerCore::findByAddress(const SystemAddress& a) const {
    auto it = byAddress_.find(addressKey(a));
    return it == byAddress_.end() ? nullptr : slots_[it->second].get();
}

Connection* PeerCore::findByGuid(uint64_t g) const {
    for (const auto& slot : slots_)
        if (slot && slot->remoteGuid() == g) return slot.get();
    return nullptr;
}

Connection* PeerCore::find(const AddressOrGUID& t) const {
    if (t.rakNetGuid != UNASSIGNED_RAKNET_GUID) return findByGuid(t.rakNetGuid.g);
    return findByAddress(t.systemAddress);
}

Connection* PeerCore::createSlot(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                                 uint32_t timeoutMs, Microseconds now) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]) continue;
        SystemAddress address = remote;
        address.systemIndex = static_cast<uint16_t>(i);
        slots_[i] = std::make_unique<Connection>(address, remoteGuid, mtu, state, timeoutMs, now,
                                                 settings_.receiveLimits);
        slots_[i]->setSystemIndex(static_cast<uint16_t>(i));
        slots_[i]->setUnreliableTimeout(settings_.unreliableTimeoutMs);
        slots_[i]->setAckDelay(settings_.ackDelay);
        slots_[i]->setTailLossProbe(settings_.tailLossProbe);
        byAddress_[addressKey(remote)] = static_cast<uint16_t>(i);
        return slots_[i].get();
    }
    return nullptr;
}

void PeerCore::flushConnection(Connection& c) {
    uint32_t receipt = 0;
    bool acked = false;
    // Receipts wait in the layer (which keeps the newest MAX_PENDING_RECEIPTS) while the
    // application's queue is full.
    while (hasRoomForPackets() && c.nextReceipt(receipt, acked)) {
        // The receipt number in host byte order, as RakNet copies it.
        std::vector<uint8_t> bytes(5);
        bytes[0] = acked ? ID_SND_RECEIPT_ACKED : ID_SND_RECEIPT_LOSS;
        std::memcpy(bytes.data() + 1, &receipt, 4);
        SystemAddress address = c.remote();
        RakNetGUID g(c.remoteGuid());
        g.systemIndex = address.systemIndex;
        deliver({std::move(bytes), address, g, true});
    }
}

void PeerCore::settle(Connection& c) {
    if (c.outcome() == CloseOutcome::Open) return;
    const SystemAddress address = c.remote();
    RakNetGUID g(c.remoteGuid());
    g.systemIndex = address.systemIndex;
    switch (c.outcome()) {
        case CloseOutcome::ConnectionLost: deliverAlways({{ID_CONNECTION_LOST}, address, g, true}); break;
        case CloseOutcome::AttemptFailed: deliverAlways({{ID_CONNECTION_ATTEMPT_FAILED}, address, g, true}); break;
        case CloseOutcome::DisconnectionNotified:
            deliverAlways({{ID_DISCONNECTION_NOTIFICATION}, address, g, true});
            break;
        default: break;
    }
    closedConnectionDrops_ += c.drops();
    // What the connection received before it ended comes first, as far as the queue has room.
    for (auto& bytes : c.takeWaiting()) deliver(packetFrom(c, std::move(bytes)));
    const uint16_t index = c.systemIndex();
    byAddress_.erase(addressKey(address));
    slots_[index].reset();  // c is gone from here on
}

size_t PeerCore::connectedIncoming() const {
    size_t n = 0;
    for (const auto& slot : slots_)
        if (slot && slot->isIncoming() && slot->isConnected()) ++n;
    return n;
}

bool PeerCore::wantsPromptReads() const {
    if (!attempts_.empty()) return true;
    for (const auto& slot : slots_)
        if (slot && slot->wantsPromptReads()) return true;
    return false;
}

size_t PeerCore::pendingIncomingHandshakes() const {
    size_t n = 0;
    for (const auto& slot : slots_)
        if (slot && slot->isPendingIncoming()) ++n;
    return n;
}

size_t PeerCore::pendingIncomingFrom(uint32_t ip) const {
    size_t n = 0;
    for (const auto& slot : slots_)
        if (slot && slot->isPendingIncoming() && slot->remote().address == ip) ++n;
    return n;
}

bool PeerCore::isSelf(const AddressOrGUID& t) const {
    if (t.rakNetGuid != UNASSIGNED_RAKNET_GUID) return t.rakNetGuid.g == guid_;
    const SystemAddress& a = t.systemAddress;
    if (a.IsUnassigned() || a.port != bound_.port) return false;
    if (a.address == bound_.address || a == external_) return true;
    const bool boundToAllOrLoopback = bound_.address == 0 || bound_.IsLoopback();
    if (boundToAllOrLoopback && a.IsLoopback()) return true;
    for (const auto& own : internal_)
        if (!own.IsUnassigned() && own.address == a.address) return true;
    return false;
}

SystemAddress PeerCore::selfAddress() const {
    SystemAddress a = internal_[0];
    if (a.IsUnassigned()) a.address = bound_.address ? bound_.address : LOOPBACK_IP;
    a.port = bound_.port;
    return a;
}

// ---------------------------------------------------------------- commands

ConnectionAttemptResult PeerCore::connect(const SystemAddress& target, std::span<const uint8_t> password,
                                          unsigned attemptCount, unsigned intervalMs, uint32_t timeoutMs,
                                          Microseconds now) {
    if (target.IsUnassigned() || target.port == 0) return INVALID_PARAMETER;
    if (findByAddress(target)) return ALREADY_CONNECTED_TO_ENDPOINT;
    if (findAttempt(target)) return CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS;
    if (attempts_.size() >= MAX_CONNECT_ATTEMPTS) return INVALID_PARAMETER;
    ConnectAttempt a;
    a.target = target;
    a.target.systemIndex = 0xFFFF;
    a.password = PeerSettings::firstBytes(password, MAX_PASSWORD_LENGTH);
    a.attemptCount = attemptCount;
    a.interval = fromMilliseconds(intervalMs);
    a.timeoutMs = timeoutMs;
    a.nextRequestAt = now;  // the first request leaves on the next update
    attempts_.push_back(std::move(a));
    return CONNECTION_ATTEMPT_STARTED;
}

uint32_t PeerCore::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                        uint8_t channel, const AddressOrGUID& target, bool broadcast, uint32_t forceReceipt,
                        Microseconds now) {
    if (data.empty() || reliability < UNRELIABLE || reliability >= NUMBER_OF_RELIABILITIES) return 0;
    if (priority < IMMEDIATE_PRIORITY || priority >= NUMBER_OF_PRIORITIES) return 0;
    uint32_t receipt = forceReceipt;
    if (receipt == 0) {
        receipt = nextReceipt_++;
        if (nextReceipt_ == 0) nextReceipt_ = 1;
    }

    if (!broadcast) {
        if (isSelf(target)) {
            deliver({{data.begin(), data.end()}, selfAddress(), RakNetGUID(guid_), true});
            return receipt;
        }
        Connection* c = find(target);
        if (!c || !c->isConnected()) return receipt;  // not connected: nothing is sent
        return c->send(data, priority, reliability, channel, receipt, now) ? receipt : 0;
    }
    const bool excludeSomeone = !target.IsUndefined();
    const Connection* excluded = excludeSomeone ? find(target) : nullptr;
    for (auto& slot : slots_) {
        if (!slot || !slot->isConnected() || slot.get() == excluded) continue;
        slot->send(data, priority, reliability, channel, receipt, now);
    }
    return receipt;
}

void PeerCore::closeConnection(const AddressOrGUID& target, bool notify, uint8_t channel, PacketPriority priority,
                               Microseconds now) {
    if (!target.IsUndefined() && target.rakNetGuid == UNASSIGNED_RAKNET_GUID) dropAttempt(target.systemAddress);
    Connection* c = find(target);
    if (!c) return;
    if (notify) c->startDisconnect(channel, priority, true, now);
    else c->closeLocally();
    settle(*c);
}

void PeerCore::disconnectAll(uint8_t channel, PacketPriority priority, Microseconds now) {
    attempts_.clear();
    for (auto& slot : slots_) {
        if (!slot) continue;
        Connection& c = *slot;
        c.startDisconnect(channel, priority, false, now);
        settle(c);
    }
}

void PeerCore::ping(const SystemAddress& target, bool onlyReplyOnAcceptingConnections, Microseconds now) {
    wire::UnconnectedPing p;
    p.id = onlyReplyOnAcceptingConnections ? ID_UNCONNECTED_PING_OPEN_CONNECTIONS : ID_UNCONNECTED_PING;
    p.time = wireTime(now);
    p.guid = guid_;
    emit(target, wire::encode(p));
}

// ---------------------------------------------------------------- settings

void PeerCore::setTimeoutTime(uint32_t ms, const SystemAddress& target) {
    if (target == UNASSIGNED_SYSTEM_ADDRESS) {
        settings_.timeoutMs = ms;
        for (auto& slot : slots_)
            if (slot) slot->setTimeoutMs(ms);
    } else if (Connection* c = findByAddress(target)) {
        c->setTimeoutMs(ms);
    }
}

uint32_t PeerCore::timeoutTime(const SystemAddress& target) const {
    const Connection* c = target == UNASSIGNED_SYSTEM_ADDRESS ? nullptr : findByAddress(target);
    return c ? c->timeoutMs() : settings_.timeoutMs;
}

void PeerCore::setUnreliableTimeout(uint32_t ms) {
    settings_.unreliableTimeoutMs = ms;
    for (auto& slot : slots_)
        if (slot) slot->setUnreliableTimeout(ms);
}

void PeerCore::setAckDelay(Microseconds delay) {
    settings_.ackDelay = delay;
    for (auto& slot : slots_)
        if (slot) slot->setAckDelay(delay);
}

void PeerCore::setTailLossProbe(bool on) {
    settings_.tailLossProbe = on;
    for (auto& slot : slots_)
        if (slot) slot->setTailLossProbe(on);
}

// ---------------------------------------------------------------- queries

ConnectionState PeerCore::connectionState(const AddressOrGUID& target) const {
    if (target.rakNetGuid == UNASSIGNED_RAKNET_GUID) {
        for (const auto& a : attempts_)
            if (a.target == target.systemAddress) return IS_PENDING;
    }
    const Connection* c = find(target);
    if (!c) return IS_NOT_CONNECTED;
    switch (c->state()) {
        case SlotState::Connected: return IS_CONNECTED;
        case SlotState::Disconnecting:
        case SlotState::RemoteDisconnected: return IS_DISCONNECTING;
        case SlotState::ClosingSilently: return IS_SILENTLY_DISCONNECTING;
        default: return IS_CONNECTING;
    }
}

unsigned short PeerCore::numberOfConnections() const {
    unsigned short n = 0;
    for (const auto& slot : slots_)
        if (slot && slot->isConnected()) ++n;
    return n;
}

int PeerCore::averagePing(const AddressOrGUID& target) const {
    const Connection* c = find(target);
    return c ? c->averagePingMs() : -1;
}

int PeerCore::lastPing(const AddressOrGUID& target) const {
    const Connection* c = find(target);
    return c ? c->lastPingMs() : -1;
}

RakNetGUID PeerCore::guidFromAddress(const SystemAddress& a) const {
    if (a == UNASSIGNED_SYSTEM_ADDRESS) return RakNetGUID(guid_);
    const Connection* c = findByAddress(a);
    if (!c) return UNASSIGNED_RAKNET_GUID;
    RakNetGUID g(c->remoteGuid());
    g.systemIndex = c->systemIndex();
    return g;
}

SystemAddress PeerCore::addressFromGuid(const RakNetGUID& g) const {
    if (g.g == guid_) return selfAddress();
    const Connection* c = findByGuid(g.g);
    return c ? c->remote() : UNASSIGNED_SYSTEM_ADDRESS;
}

bool PeerCore::statistics(const SystemAddress& target, RakNetStatistics& out, Microseconds now) const {
    const Connection* c = findByAddress(target);
    if (!c) return false;
    out = RakNetStatistics{};
    c->fillStatistics(out, now);
    return true;
}

DropCounters PeerCore::totalDrops() const {
    DropCounters all = peerDrops_;
    all += closedConnectionDrops_;
    for (const auto& slot : slots_)
        if (slot) all += slot->drops();
    return all;
}

size_t PeerCore::bytesHeld() const {
    size_t n = packetBytes_;
    for (const auto& slot : slots_)
        if (slot) n += slot->bytesHeld();
    return n;
}

}  // namespace RakNet::detail
