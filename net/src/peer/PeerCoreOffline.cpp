// The unconnected half of the peer core: pings and pongs, the open-connection handshake as
// responder and as initiator (with its request schedule), and the refusals.

#include <algorithm>

#include "KeyedHash.h"
#include "MessageIdentifiers.h"
#include "PeerCore.h"

namespace RakNet::detail {

namespace {

uint16_t clampMtu(uint16_t mtu) { return std::clamp(mtu, wire::MINIMUM_MTU, wire::MAXIMUM_MTU); }

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void PeerCore::handleOffline(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now) {
    auto message = wire::decodeOffline(datagram);
    if (!message) {
        peerDrops_.add(DropReason::MalformedDatagram);
        return;
    }
    std::visit(Overloaded{
                   [&](const wire::UnconnectedPing& m) { onUnconnectedPing(from, m, now); },
                   [&](const wire::UnconnectedPong& m) { onUnconnectedPong(from, m); },
                   [&](const wire::OpenConnectionRequest1& m) { onRequest1(from, m); },
                   [&](const wire::OpenConnectionReply1& m) { onReply1(from, m); },
                   [&](const wire::OpenConnectionRequest2& m) { onRequest2(from, m, datagram.size(), now); },
                   [&](const wire::OpenConnectionReply2& m) { onReply2(from, m, now); },
                   [&](const wire::OfflineRefusal& m) { onRefusal(from, m.id, m.guid); },
                   [&](const wire::IncompatibleProtocol& m) {
                       onRefusal(from, ID_INCOMPATIBLE_PROTOCOL_VERSION, m.guid);
                   },
               },
               *message);
}

// ---------------------------------------------------------------- responder

void PeerCore::onUnconnectedPing(const SystemAddress& from, const wire::UnconnectedPing& m, Microseconds now) {
    if (m.id == ID_UNCONNECTED_PING_OPEN_CONNECTIONS && provenIncoming() >= settings_.maxIncoming) return;
    if (!pingLimiter_.allow(from.address, now)) {
        peerDrops_.add(DropReason::PingLimit);
        return;
    }
    wire::UnconnectedPong pong;
    pong.time = m.time;
    pong.guid = guid_;
    pong.data = settings_.pingResponse;
    emit(from, wire::encode(pong));
    deliverByte(m.id, from, RakNetGUID(m.guid));
}

void PeerCore::onRequest1(const SystemAddress& from, const wire::OpenConnectionRequest1& m) {
    if (m.protocol != wire::RAKNET_PROTOCOL_VERSION) {
        emit(from, wire::encode(wire::IncompatibleProtocol{wire::RAKNET_PROTOCOL_VERSION, guid_}));
        return;
    }
    // Stateless: the reply only reports the MTU this probe proved.
    wire::OpenConnectionReply1 reply;
    reply.guid = guid_;
    reply.mtu = std::min(m.mtu, wire::MAXIMUM_MTU);
    emit(from, wire::encode(reply));
}

void PeerCore::onRequest2(const SystemAddress& from, const wire::OpenConnectionRequest2& m, size_t requestBytes,
                          Microseconds now) {
    Connection* byAddress = findByAddress(from);
    Connection* byGuid = findByGuid(m.guid);
    auto reply2 = [&](uint16_t mtu) {
        wire::OpenConnectionReply2 reply;
        reply.guid = guid_;
        reply.clientAddress = from;
        reply.clientAddress.systemIndex = 0xFFFF;
        reply.mtu = mtu;
        std::vector<uint8_t> bytes = wire::encode(reply);
        const size_t size = bytes.size();
        emit(from, std::move(bytes));
        return size;
    };
    auto refuse = [&](uint8_t id) { emit(from, wire::encode(wire::OfflineRefusal{id, guid_})); };

    if (byAddress && byAddress == byGuid && byAddress->state() == SlotState::Unverified) {
        reply2(byAddress->mtu());  // a retransmitted REQUEST_2
        return;
    }
    if (byAddress || byGuid || m.guid == guid_) {
        refuse(ID_ALREADY_CONNECTED);
        return;
    }
    if (HalfOpen* open = halfOpen_.find(from); open && open->guid == m.guid) {
        open->bytesReceived += requestBytes;
        open->bytesSent += reply2(open->mtu);  // a retransmitted REQUEST_2, still half-open
        return;
    }
    // A blocked address is not answered at all: no REPLY_2, no refusal.
    if (!mayTryPassword(from, now)) return;
    if (provenIncoming() >= settings_.maxIncoming) {
        refuse(ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    if (overAddressLimit(from.address)) {
        peerDrops_.add(DropReason::AddressCap);
        refuse(ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    // No slot yet: one is made when the first connected datagram comes (openFromHalfOpen).
    HalfOpen entry;
    entry.remote = from;
    entry.guid = m.guid;
    entry.mtu = clampMtu(m.mtu);
    entry.createdAt = now;
    entry.bytesReceived = requestBytes;
    bool evicted = false;
    HalfOpen& added = halfOpen_.add(entry, evicted);
    if (evicted) peerDrops_.add(DropReason::HandshakeCap);
    added.bytesSent = reply2(added.mtu);
}

Connection* PeerCore::openFromHalfOpen(const SystemAddress& from, Microseconds now) {
    HalfOpen* open = halfOpen_.find(from);
    if (!open) {  // unknown sender, not a handshake: dropped before anything is allocated
        peerDrops_.add(DropReason::Stranger);
        return nullptr;
    }
    const HalfOpen entry = *open;
    halfOpen_.remove(from);
    if (findByGuid(entry.guid)) {
        peerDrops_.add(DropReason::Stranger);
        return nullptr;
    }
    Connection* c = createSlot(from, entry.guid, entry.mtu, SlotState::Unverified, settings_.timeoutMs, now);
    if (c) c->expectProof(keyedHash(settings_.secret, ++pingKeys_), entry.bytesReceived, entry.bytesSent);
    return c;
}

// ---------------------------------------------------------------- initiator

PeerCore::ConnectAttempt* PeerCore::findAttempt(const SystemAddress& a) {
    for (auto& attempt : attempts_)
        if (attempt.target == a) return &attempt;
    return nullptr;
}

void PeerCore::dropAttempt(const SystemAddress& a) {
    std::erase_if(attempts_, [&](const ConnectAttempt& x) { return x.target == a; });
}

void PeerCore::runConnectAttempts(Microseconds now) {
    for (size_t i = 0; i < attempts_.size();) {
        ConnectAttempt& a = attempts_[i];
        if (now < a.nextRequestAt) {
            ++i;
            continue;
        }
        // attemptCount + 1 requests in all, then one more interval before giving up.
        if (a.requestsSent > a.attemptCount) {
            deliverByte(ID_CONNECTION_ATTEMPT_FAILED, a.target, UNASSIGNED_RAKNET_GUID);
            attempts_.erase(attempts_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        wire::OpenConnectionRequest1 request;
        request.mtu = MTU_PROBE_SIZES[probeSizeIndex(a, a.requestsSent)];
        emit(a.target, wire::encode(request), true);
        ++a.requestsSent;
        a.nextRequestAt = now + a.interval;
        ++i;
    }
}

// RakNet's schedule: a third of the attempts at each size, largest first.
size_t PeerCore::probeSizeIndex(const ConnectAttempt& a, unsigned request) {
    return std::min<size_t>(request / probeDivisor(a), MTU_PROBE_SIZES.size() - 1);
}

unsigned PeerCore::probeDivisor(const ConnectAttempt& a) { return std::max(1u, a.attemptCount / 3); }

void PeerCore::probeTooLarge(const SystemAddress& to, Microseconds now) {
    ConnectAttempt* a = findAttempt(to);
    if (!a || a->requestsSent == 0) return;
    const size_t refused = probeSizeIndex(*a, a->requestsSent - 1);
    if (refused + 1 >= MTU_PROBE_SIZES.size()) return;  // the smallest: only the schedule is left
    a->requestsSent = std::max(a->requestsSent, static_cast<unsigned>(refused + 1) * probeDivisor(*a));
    a->nextRequestAt = now;
}

void PeerCore::onReply1(const SystemAddress& from, const wire::OpenConnectionReply1& m) {
    ConnectAttempt* a = findAttempt(from);
    if (!a) return;
    if (m.hasSecurity) {  // this peer has no security support: it cannot connect there
        deliverByte(ID_CONNECTION_ATTEMPT_FAILED, from, RakNetGUID(m.guid));
        dropAttempt(from);
        return;
    }
    wire::OpenConnectionRequest2 request;
    request.serverAddress = a->target;
    request.mtu = clampMtu(m.mtu);
    request.guid = guid_;
    emit(from, wire::encode(request));
}

void PeerCore::onReply2(const SystemAddress& from, const wire::OpenConnectionReply2& m, Microseconds now) {
    ConnectAttempt* a = findAttempt(from);
    if (!a || findByAddress(from)) return;
    const uint32_t timeout = a->timeoutMs ? a->timeoutMs : settings_.timeoutMs;
    Connection* c = createSlot(from, m.guid, clampMtu(m.mtu), SlotState::Requested, timeout, now);
    if (!c) {
        deliverByte(ID_CONNECTION_ATTEMPT_FAILED, from, RakNetGUID(m.guid));
        dropAttempt(from);
        return;
    }
    c->sendConnectionRequest(*this, a->password, now);
    dropAttempt(from);
    scratch_.clear();
    c->update(now, *this, scratch_);  // the request leaves with this update, as RakNet's does
    for (auto& d : scratch_) emit(c->remote(), std::move(d));
    flushConnection(*c);
    settle(*c);
}

void PeerCore::onRefusal(const SystemAddress& from, uint8_t id, uint64_t responderGuid) {
    if (!findAttempt(from)) return;
    deliverByte(id, from, RakNetGUID(responderGuid));
    dropAttempt(from);
}

void PeerCore::onUnconnectedPong(const SystemAddress& from, const wire::UnconnectedPong& m) {
    // Rebuilt as RakNet hands it over: id, the echoed time cut to 32 bits, the response data.
    std::vector<uint8_t> bytes;
    bytes.reserve(5 + m.data.size());
    wire::ByteWriter w(bytes);
    w.u8(ID_UNCONNECTED_PONG);
    w.u32be(static_cast<uint32_t>(m.time.count()));
    w.bytes(m.data);
    deliver({std::move(bytes), from, RakNetGUID(m.guid), false});
}

}  // namespace RakNet::detail
