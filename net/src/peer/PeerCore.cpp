/*
 * Routes datagrams between the socket side, the connections and the application's packet queue,
 * with callers passing the time in. An incoming datagram goes to the relay code, the offline
 * handshake or the connection at its address; what comes of it gathers in outgoing_ and packets_
 * until it is taken. update() does the timed work, choosing connections by the deadlines in
 * schedule_. Code that changes a connection therefore ends with settle() or touch(), and does not
 * use the connection after settle(), which may end it.
 */
#include "PeerCore.h"

#include <algorithm>
#include <cstring>

#include "KeyedHash.h"
#include "MessageIdentifiers.h"
#include "RelayFrames.h"

namespace RakNet::detail {

// schedule_, receiveRoom_ and acksOwed_ are indexed by slot and sized from table_, so table_ must
// be declared before them. With 16 connections each covers 48 slots, the unproven ones included.
PeerCore::PeerCore(uint64_t guid, unsigned maxConnections, const SystemAddress& boundAddress,
                   const wire::InternalAddresses& internalAddresses, const PeerSettings& settings)
    : guid_(guid),
      own_(boundAddress, internalAddresses),
      settings_(settings),
      table_(maxConnections),
      offline_(settings.secret),
      admission_(settings.secret),
      schedule_(table_.slotCount()),
      receiveRoom_(table_.slotCount()),
      acksOwed_(table_.slotCount()),
      packets_(settings.maxQueuedPackets, settings.maxQueuedPacketBytes) {}

PeerCore::~PeerCore() = default;

// ---------------------------------------------------------------- input

void PeerCore::receive(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now) {
    // 1 and 2 bytes: RakNet treats them as offline and ignores them (its own stray datagrams).
    if (datagram.size() > MAX_DATAGRAM_BYTES) {
        peerDrops_.add(DropReason::Oversize);
        return;
    }
    if (datagram.size() <= 2) {
        peerDrops_.add(DropReason::MalformedDatagram);
        return;
    }
    if (wire::isRelayFrame(datagram)) {
        receiveRelayFrame(from, datagram, now);
        return;
    }
    // This test comes before the address lookup, so an offline message goes to offline_ even when
    // its sender has a connection.
    if (wire::isOfflineDatagram(datagram)) {
        offline_.receive(*this, from, datagram, now);
        return;
    }
    Connection* c = table_.findByAddress(from);
    // A datagram from an address without a connection may be the first after a finished offline
    // handshake, which is when the connection is created.
    if (!c) c = openFromHalfOpen(from, now);
    if (!c) return;
    c->receive(datagram, now, *this);
    acksOwed_.insert(c->systemIndex());
    if (c->takeSharedRoomShort()) giveUpStalled(*c, now);
    flushConnection(*c);
    settle(*c);
}

void PeerCore::emit(const SystemAddress& to, std::vector<uint8_t> bytes, bool dontFragment) {
    // For a remote behind a relay the datagram is wrapped with the route's tag and addressed to
    // the relay; callers keep using the remote's own address.
    if (const RelayTable::Route* route = relays_.routeTo(to)) {
        outgoing_.push_back({route->relay, wire::encodeRelayFrame(route->tag, bytes), dontFragment});
        return;
    }
    outgoing_.push_back({to, std::move(bytes), dontFragment});
}

// The bytes emit() adds around a datagram to this address, so a sender can leave space for them.
size_t PeerCore::framingBytes(const SystemAddress& to) const {
    return relays_.routeTo(to) ? wire::RELAY_FRAME_HEADER : 0;
}

void PeerCore::receiveRelayFrame(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now) {
    const std::optional<wire::RelayFrame> frame = wire::decodeRelayFrame(datagram);
    if (!frame) {
        peerDrops_.add(DropReason::MalformedDatagram);
        return;
    }
    if (const std::optional<SystemAddress> remote = relays_.remoteOf(from, frame->tag)) {
        // One relay deep: a frame inside a frame is nobody's datagram.
        if (wire::isRelayFrame(frame->datagram) || frame->datagram.size() <= 2) {
            peerDrops_.add(DropReason::MalformedDatagram);
            return;
        }
        // Handled as if it had come straight from the remote. Nested frames were dropped above, so
        // receive() cannot return here and the recursion ends after one step.
        receive(*remote, frame->datagram, now);
        return;
    }
    if (const std::optional<SystemAddress> to = relays_.forward(frame->tag, from, datagram.size(), now)) {
        // The whole frame is passed on as it came, header and tag included, so the next receiver
        // can decode it too.
        outgoing_.push_back({*to, std::vector<uint8_t>(datagram.begin(), datagram.end()), false});
        return;
    }
    peerDrops_.add(DropReason::RelayRefused);
}

void PeerCore::update(Microseconds now) {
    relays_.sweep(now);
    if (offline_.hasAttempts()) offline_.runAttempts(*this, now);
    offline_.expireHalfOpen(now);
    // Set by roomFreed(): every connection is visited whatever its deadline. The flag is cleared
    // before the walk, so room freed during it still counts for the next update.
    if (visitAll_) {
        visitAll_ = false;
        table_.forEach([&](Connection& c) { updateConnection(c, now); });
        return;
    }
    refreshSchedule();
    due_.clear();
    schedule_.collectDue(now, due_);
    // The due slots were collected beforehand, so each is looked up again and one that has become
    // empty is skipped.
    for (uint16_t slot : due_)
        if (Connection* c = table_.atSlot(slot)) updateConnection(*c, now);
}

// An empty slot yields no entry. update(), nextDeadline() and wantsPromptReads() each call this
// before reading the schedule, or they would act on deadlines from before the latest changes.
void PeerCore::refreshSchedule() const {
    schedule_.refresh([&](uint16_t slot) -> std::optional<ConnectionSchedule::Entry> {
        const Connection* c = table_.atSlot(slot);
        if (!c) return std::nullopt;
        return ConnectionSchedule::Entry{c->nextDeadline(*this), c->wantsPromptReads()};
    });
}

void PeerCore::updateConnection(Connection& c, Microseconds now) {
    // scratch_ is shared by the sending methods, and emitFrom() leaves moved-from vectors in it,
    // so it must be cleared before each use.
    scratch_.clear();
    c.update(now, *this, scratch_);
    emitFrom(c, scratch_);
    flushConnection(c);
    settle(c);
}

Connection* PeerCore::openFromHalfOpen(const SystemAddress& from, Microseconds now) {
    const std::optional<HalfOpen> open = offline_.takeHalfOpen(from);
    // A GUID that already has a connection is refused too, so one remote cannot hold two slots
    // under different addresses.
    if (!open || table_.findByGuid(open->guid)) {  // not a handshake: dropped before anything is allocated
        peerDrops_.add(DropReason::Stranger);
        return nullptr;
    }
    // Room is made before create() looks for a slot. With 32 unproven connections the oldest goes
    // even if other slots are free; with no unproven one to give up and every slot used, create()
    // returns null.
    if (table_.unproven() >= MAX_UNPROVEN_CONNECTIONS || !table_.hasFreeSlot()) {
        if (Connection* oldest = table_.oldestUnproven()) {
            oldest->giveUpUnproven();
            settle(*oldest);
        }
    }
    Connection* c = table_.create(from, open->guid, open->mtu, SlotState::Unverified, settings_.timeoutMs, now, settings_);
    if (c) {
        // The counter makes the hashed input differ for each connection, and the secret keeps the
        // result unpredictable. The bytes already exchanged in the handshake carry over into the
        // new connection's account.
        c->expectProof(keyedHash(settings_.secret, ++pingKeys_), open->bytesReceived, open->bytesSent);
        touch(*c);
    }
    return c;
}

void PeerCore::emitFrom(Connection& c, std::vector<std::vector<uint8_t>>& datagrams) {
    for (auto& d : datagrams) {
        // Each datagram is checked on its own; a refused one is counted and discarded, not kept
        // for later.
        if (c.maySend(d.size())) emit(c.remote(), std::move(d), false);
        else peerDrops_.add(DropReason::SendLimit);
    }
}

void PeerCore::giveUpStalled(const Connection& needing, Microseconds now) {
    if (Connection* stalled = longestStalled(table_, needing, now)) {
        stalled->giveUpUnfinished();
        settle(*stalled);
    }
}

void PeerCore::passwordWrong(const SystemAddress& from, const RakNetGUID& guid, Microseconds now) {
    std::vector<uint8_t> report = admission_.passwordWrong(from.address, now, peerDrops_);
    // An empty report means that this failure started no block, so the application hears nothing.
    if (!report.empty()) deliver({std::move(report), from, guid, true});
}

void PeerCore::startConnection(Connection& c, std::span<const uint8_t> password, Microseconds now) {
    c.sendConnectionRequest(*this, password, now);
    updateConnection(c, now);  // the request leaves with this update, as RakNet's does
}

void PeerCore::sendQueuedAtOnce(Microseconds now) {
    table_.forEach([&](Connection& c) {
        scratch_.clear();
        const bool sent = c.sendQueuedAtOnce(now, scratch_);
        touch(c);  // its layer's clock moved on, and it may have given up unreliable messages
        if (!sent) return;
        emitFrom(c, scratch_);
        flushConnection(c);
    });
}

bool PeerCore::sendAcksNow(Microseconds now) {
    bool sent = false;
    acksOwed_.drain([&](uint16_t slot) {
        // receive() notes the slot before it settles the connection, so the slot may be empty by
        // now.
        Connection* c = table_.atSlot(slot);
        scratch_.clear();
        if (!c || !c->sendAcksNow(now, scratch_)) return;
        emitFrom(*c, scratch_);
        flushConnection(*c);
        touch(*c);
        sent = true;
    });
    return sent;
}

Microseconds PeerCore::nextDeadline() const {
    refreshSchedule();
    return std::min(offline_.nextDeadline(), schedule_.earliest());
}

// ---------------------------------------------------------------- output

void PeerCore::takeDatagrams(std::vector<OutgoingDatagram>& out) {
    // Appends, so whatever the caller already had in out stays.
    for (auto& d : outgoing_) out.push_back(std::move(d));
    outgoing_.clear();
}

ApplicationPacket PeerCore::packetFrom(const Connection& from, std::vector<uint8_t> bytes, bool generatedLocally) {
    return {std::move(bytes), from.remote(), from.guid(), generatedLocally};  // remote() carries the index
}

void PeerCore::deliverFromConnection(const Connection& from, std::vector<uint8_t> bytes) {
    // push() could refuse a message that hasRoom() allowed: with a limit of 1000 bytes and 990
    // queued, a 50-byte message is taken here and brings the queue to 1040.
    packets_.pushAlways(packetFrom(from, std::move(bytes), false));  // the connection asked for room first
}

void PeerCore::flushConnection(Connection& c) {
    uint32_t receipt = 0;
    bool acked = false;
    // Receipts wait in the layer (which keeps the newest MAX_PENDING_RECEIPTS) while the
    // application's queue is full.
    while (packets_.hasRoom() && c.nextReceipt(receipt, acked)) {
        // The receipt number in host byte order, as RakNet copies it.
        std::vector<uint8_t> bytes(5);
        bytes[0] = acked ? ID_SND_RECEIPT_ACKED : ID_SND_RECEIPT_LOSS;
        std::memcpy(bytes.data() + 1, &receipt, 4);
        deliver(packetFrom(c, std::move(bytes), true));
    }
}

void PeerCore::release(Connection& c) {
    uint8_t report = 0;
    switch (c.outcome()) {
        case CloseOutcome::ConnectionLost: report = ID_CONNECTION_LOST; break;
        case CloseOutcome::AttemptFailed: report = ID_CONNECTION_ATTEMPT_FAILED; break;
        case CloseOutcome::DisconnectionNotified: report = ID_DISCONNECTION_NOTIFICATION; break;
        default: break;
    }
    if (report != 0) packets_.pushAlways(packetFrom(c, {report}, true));
    // The peer's totals take over these counts, which would otherwise vanish with the connection.
    closedConnectionDrops_ += c.drops();
    // What the connection received before it ended comes first, as far as the queue has room.
    for (auto& bytes : c.takeWaiting()) deliver(packetFrom(c, std::move(bytes), false));
    // The slot number must be read before remove() destroys c. Touching the slot afterwards lets
    // the next refresh find it empty and drop its deadline.
    const uint16_t slot = c.systemIndex();
    table_.remove(c);  // c is gone from here on
    schedule_.touch(slot);
    receiveRoom_.forget(slot);
}

bool PeerCore::wantsPromptReads() const {
    // Any handshake in progress is reason enough, without asking the schedule.
    if (offline_.hasAttempts() || offline_.halfOpenHandshakes() > 0) return true;
    refreshSchedule();
    return schedule_.anyWantsPromptReads();
}

bool PeerCore::takePacket(ApplicationPacket& out) {
    // This must be read before the take, which may itself end the fullness. A queue well over its
    // byte limit can still be full after one packet; the next take then reports freed room again.
    const bool wasFull = !packets_.hasRoom();
    if (!packets_.take(out)) return false;
    if (wasFull) roomFreed();
    return true;
}

void PeerCore::clearPackets() {
    // Asked before clearing, since an empty queue no longer shows that connections were held up.
    if (!packets_.hasRoom()) roomFreed();
    packets_.clear();
}

void PeerCore::roomFreed() {
    visitAll_ = true;
    touchAll();  // a connection with messages waiting for room is due at once
}

// ---------------------------------------------------------------- commands

uint32_t PeerCore::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                        uint8_t channel, const AddressOrGUID& target, bool broadcast, uint32_t forceReceipt,
                        Microseconds now) {
    if (data.empty() || reliability < UNRELIABLE || reliability >= NUMBER_OF_RELIABILITIES) return 0;
    if (priority < IMMEDIATE_PRIORITY || priority >= NUMBER_OF_PRIORITIES) return 0;
    uint32_t receipt = forceReceipt;
    if (receipt == 0) {
        receipt = nextReceipt_++;
        // Zero is skipped when the counter wraps, because a return of 0 tells the caller that the
        // send was refused.
        if (nextReceipt_ == 0) nextReceipt_ = 1;
    }

    if (!broadcast) {
        // A message to this peer itself goes straight into its own packet queue and never reaches
        // a connection.
        if (isSelf(target)) {
            deliver({{data.begin(), data.end()}, own_.self(), RakNetGUID(guid_), true});
            return receipt;
        }
        Connection* c = table_.find(target);
        if (!c || !c->isConnected()) return receipt;  // not connected: nothing is sent
        const bool queued = c->send(data, priority, reliability, channel, receipt, now);
        touch(*c);
        return queued ? receipt : 0;
    }
    // In a broadcast the target is the one system to leave out; an undefined target leaves out
    // nobody.
    const Connection* excluded = target.IsUndefined() ? nullptr : table_.find(target);
    table_.forEach([&](Connection& c) {
        if (!c.isConnected() || &c == excluded) return;
        // Every copy carries the same receipt number, and a connection that refuses its copy does
        // not change what the caller gets back.
        c.send(data, priority, reliability, channel, receipt, now);
        touch(c);
    });
    return receipt;
}

void PeerCore::closeConnection(const AddressOrGUID& target, bool notify, uint8_t channel, PacketPriority priority,
                               Microseconds now) {
    // An attempt still in the offline handshake has no connection to find, so it is dropped here
    // by address, and only when the target gives no GUID.
    if (!target.IsUndefined() && target.rakNetGuid == UNASSIGNED_RAKNET_GUID) offline_.dropAttempt(target.systemAddress);
    Connection* c = table_.find(target);
    if (!c) return;
    if (notify) c->startDisconnect(channel, priority, true, now);
    else c->closeLocally();
    settle(*c);
}

void PeerCore::disconnectAll(uint8_t channel, PacketPriority priority, Microseconds now) {
    offline_.dropAttempts();
    table_.forEach([&](Connection& c) {
        c.startDisconnect(channel, priority, false, now);
        // This may remove c, which forEach() allows for the connection it has just handed over.
        settle(c);
    });
}

}  // namespace RakNet::detail
