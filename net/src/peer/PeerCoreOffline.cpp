// The unconnected half of the peer core: pings and pongs, the open-connection handshake as
// responder and as initiator (with its request schedule), and the refusals.

#include <algorithm>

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
                   [&](const wire::OpenConnectionRequest2& m) { onRequest2(from, m, now); },
                   [&](const wire::OpenConnectionReply2& m) { onReply2(from, m, now); },
                   [&](const wire::OfflineRefusal& m) { onRefusal(from, m.id, m.guid); },
                   [&](const wire::IncompatibleProtocol& m) {
                       onRefusal(from, ID_INCOMPATIBLE_PROTOCOL_VERSION, m.guid);
                   },
               },
               *message);
}

// ---------------------------------------------------------------- responder

bool PeerCore::pingAllowed(uint32_t ip, Microseconds now) {
    const Microseconds second = std::chrono::seconds(1);
    auto found = pingWindows_.find(ip);
    if (found == pingWindows_.end()) {
        // Expired entries are swept at most once a second, so a flood from ever new
        // addresses costs one look-up per ping, not a sweep per ping.
        if (pingWindows_.size() >= MAX_PING_SOURCES && now - pingWindowsSweptAt_ >= second) {
            std::erase_if(pingWindows_, [&](const auto& entry) { return now - entry.second.start >= second; });
            pingWindowsSweptAt_ = now;
        }
        if (pingWindows_.size() >= MAX_PING_SOURCES) return false;
        found = pingWindows_.emplace(ip, PingWindow{now, 0}).first;
    }
    PingWindow& window = found->second;
    if (now - window.start >= second) window = PingWindow{now, 0};
    if (window.count >= MAX_PONGS_PER_SECOND_PER_ADDRESS) return false;
    ++window.count;
    return true;
}

void PeerCore::onUnconnectedPing(const SystemAddress& from, const wire::UnconnectedPing& m, Microseconds now) {
    if (m.id == ID_UNCONNECTED_PING_OPEN_CONNECTIONS && connectedIncoming() >= settings_.maxIncoming) return;
    if (!pingAllowed(from.address, now)) return;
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

void PeerCore::onRequest2(const SystemAddress& from, const wire::OpenConnectionRequest2& m, Microseconds now) {
    Connection* byAddress = findByAddress(from);
    Connection* byGuid = findByGuid(m.guid);
    auto reply2 = [&](uint16_t mtu) {
        wire::OpenConnectionReply2 reply;
        reply.guid = guid_;
        reply.clientAddress = from;
        reply.clientAddress.systemIndex = 0xFFFF;
        reply.mtu = mtu;
        emit(from, wire::encode(reply));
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
    if (connectedIncoming() >= settings_.maxIncoming) {
        refuse(ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    // Over a handshake limit, or no slot: say nothing; a genuine initiator retries its requests.
    if (pendingIncomingHandshakes() >= MAX_PENDING_HANDSHAKES ||
        pendingIncomingFrom(from.address) >= MAX_PENDING_HANDSHAKES_PER_IP) {
        peerDrops_.add(DropReason::HandshakeCap);
        return;
    }
    const uint16_t mtu = clampMtu(m.mtu);
    if (!createSlot(from, m.guid, mtu, SlotState::Unverified, settings_.timeoutMs, now)) return;
    reply2(mtu);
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
