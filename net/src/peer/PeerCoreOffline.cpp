/*
 * Handles the traffic that happens before a connection exists: unconnected pings and pongs, and
 * both sides of the opening handshake. receive() decodes a datagram and passes it to one handler
 * by message type; what the handlers send, deliver or count goes out through the host. As
 * responder it keeps no state until REQUEST_2, which leaves a half-open entry for takeHalfOpen to
 * collect. As initiator it keeps a list of attempts: connect() adds one, runAttempts() sends its
 * probes when they are due, and REPLY_2 turns it into a connection. An attempt also ends on a
 * refusal, on a reply that demands security, or when its requests run out.
 */
#include "PeerCoreOffline.h"

#include <algorithm>

#include "Connection.h"
#include "MessageIdentifiers.h"

namespace RakNet::detail {

namespace {

// The MTU in a message is only a number the other side sent; this brings it into the supported
// range before it is stored or answered.
uint16_t clampMtu(uint16_t mtu) { return std::clamp(mtu, wire::MINIMUM_MTU, wire::MAXIMUM_MTU); }

// Joins several lambdas into one visitor whose call operator is chosen by argument type.
// std::visit needs a match for every alternative, so a new offline message type without a handler
// fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void PeerCoreOffline::receive(OfflineHost& host, const SystemAddress& from, std::span<const uint8_t> datagram,
                              Microseconds now) {
    auto message = wire::decodeOffline(datagram);
    if (!message) {
        host.countDrop(DropReason::MalformedDatagram);
        return;
    }
    std::visit(Overloaded{
                   [&](const wire::UnconnectedPing& m) { onUnconnectedPing(host, from, m, now); },
                   [&](const wire::UnconnectedPong& m) { onUnconnectedPong(host, from, m); },
                   [&](const wire::OpenConnectionRequest1& m) { onRequest1(host, from, m); },
                   [&](const wire::OpenConnectionReply1& m) { onReply1(host, from, m); },
                   [&](const wire::OpenConnectionRequest2& m) { onRequest2(host, from, m, datagram.size(), now); },
                   [&](const wire::OpenConnectionReply2& m) { onReply2(host, from, m, now); },
                   [&](const wire::OfflineRefusal& m) { onRefusal(host, from, m.id, m.guid); },
                   [&](const wire::IncompatibleProtocol& m) {
                       onRefusal(host, from, ID_INCOMPATIBLE_PROTOCOL_VERSION, m.guid);
                   },
               },
               *message);
}

void PeerCoreOffline::deliverByte(OfflineHost& host, uint8_t id, const SystemAddress& from, const RakNetGUID& guid) {
    host.deliver({{id}, from, guid, true});
}

// ---------------------------------------------------------------- responder

void PeerCoreOffline::onUnconnectedPing(OfflineHost& host, const SystemAddress& from, const wire::UnconnectedPing& m,
                                        Microseconds now) {
    // Tested before the limiter, so these pings use none of the sender's allowance while the peer
    // is full. With maxIncoming 0 they get no answer.
    if (m.id == ID_UNCONNECTED_PING_OPEN_CONNECTIONS &&
        host.connections().provenIncoming() >= host.settings().maxIncoming)
        return;
    if (!pingLimiter_.allow(from.address, now)) {
        host.countDrop(DropReason::PingLimit);
        return;
    }
    wire::UnconnectedPong pong;
    // The sender's own time goes back unchanged, so it can work out the round trip without
    // remembering the ping.
    pong.time = m.time;
    pong.guid = host.localGuid();
    pong.data = host.settings().pingResponse;
    host.emit(from, wire::encode(pong), false);
    deliverByte(host, m.id, from, RakNetGUID(m.guid));
}

void PeerCoreOffline::onRequest1(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionRequest1& m) {
    if (m.protocol != wire::RAKNET_PROTOCOL_VERSION) {
        host.emit(from, wire::encode(wire::IncompatibleProtocol{wire::RAKNET_PROTOCOL_VERSION, host.localGuid()}),
                  false);
        return;
    }
    // Stateless: the reply only reports the MTU this probe proved.
    wire::OpenConnectionReply1 reply;
    reply.guid = host.localGuid();
    // A larger value is cut to MAXIMUM_MTU; a smaller one passes as it is, and the initiator
    // clamps it again in onReply1.
    reply.mtu = std::min(m.mtu, wire::MAXIMUM_MTU);
    host.emit(from, wire::encode(reply), false);
}

// The order of the checks matters. Repeats of a request already accepted are answered first,
// because a lost REPLY_2 must be sent again even if the limits have been reached since. Only a new
// request meets the password block, the connection limit and the address limit, and only one that
// passes them all gets an entry.
void PeerCoreOffline::onRequest2(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionRequest2& m,
                                 size_t requestBytes, Microseconds now) {
    ConnectionTable& table = host.connections();
    Connection* byAddress = table.findByAddress(from);
    Connection* byGuid = table.findByGuid(m.guid);
    // Returns the encoded size so that the half-open entry can count what was sent to an address
    // that has proved nothing yet.
    auto reply2 = [&](uint16_t mtu) {
        wire::OpenConnectionReply2 reply;
        reply.guid = host.localGuid();
        reply.clientAddress = from;
        reply.clientAddress.systemIndex = 0xFFFF;
        reply.mtu = mtu;
        std::vector<uint8_t> bytes = wire::encode(reply);
        const size_t size = bytes.size();
        host.emit(from, std::move(bytes), false);
        return size;
    };
    auto refuse = [&](uint8_t id) { host.emit(from, wire::encode(wire::OfflineRefusal{id, host.localGuid()}), false); };

    if (byAddress && byAddress == byGuid && byAddress->state() == SlotState::Unverified) {
        reply2(byAddress->mtu());  // a retransmitted REQUEST_2
        return;
    }
    // Either match alone is a conflict: a known address with another GUID, or a known GUID from
    // another address. The last test catches this peer connecting to itself.
    if (byAddress || byGuid || m.guid == host.localGuid()) {
        refuse(ID_ALREADY_CONNECTED);
        return;
    }
    // The GUID must match too; another GUID from the same address is a new request and goes
    // through the checks below.
    if (HalfOpen* open = halfOpen_.find(from); open && open->guid == m.guid) {
        open->bytesReceived += requestBytes;
        open->bytesSent += reply2(open->mtu);  // a retransmitted REQUEST_2, still half-open
        return;
    }
    // A blocked address is not answered at all: no REPLY_2, no refusal.
    if (!host.mayTryPassword(from, now)) return;
    // Only proven connections count, so unfinished handshakes do not use up the incoming limit.
    if (table.provenIncoming() >= host.settings().maxIncoming) {
        refuse(ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    if (table.overAddressLimit(from.address, host.settings().maxPerAddress)) {
        // The requester sees the same refusal as for a full peer; only this counter tells the two
        // apart.
        host.countDrop(DropReason::AddressCap);
        refuse(ID_NO_FREE_INCOMING_CONNECTIONS);
        return;
    }
    // No slot yet: the core makes one when the first connected datagram comes (takeHalfOpen).
    HalfOpen entry;
    entry.remote = from;
    entry.guid = m.guid;
    entry.mtu = clampMtu(m.mtu);
    entry.createdAt = now;
    entry.bytesReceived = requestBytes;
    bool evicted = false;
    HalfOpen& added = halfOpen_.add(entry, evicted);
    if (evicted) host.countDrop(DropReason::HandshakeCap);
    added.bytesSent = reply2(added.mtu);
}

std::optional<HalfOpen> PeerCoreOffline::takeHalfOpen(const SystemAddress& from) {
    const HalfOpen* open = halfOpen_.find(from);
    if (!open) return std::nullopt;
    // Copied before the removal, because open points at the table's entry. A second call for this
    // address finds nothing until another REQUEST_2 arrives.
    const HalfOpen entry = *open;
    halfOpen_.remove(from);
    return entry;
}

// ---------------------------------------------------------------- initiator

ConnectionAttemptResult PeerCoreOffline::connect(OfflineHost& host, const SystemAddress& target,
                                                 std::span<const uint8_t> password, unsigned attemptCount,
                                                 unsigned intervalMs, uint32_t timeoutMs, Microseconds now) {
    if (target.IsUnassigned() || target.port == 0) return INVALID_PARAMETER;
    if (host.connections().findByAddress(target)) return ALREADY_CONNECTED_TO_ENDPOINT;
    if (findAttempt(target)) return CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS;
    // A full list gives the same result as a bad address.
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

void PeerCoreOffline::ping(OfflineHost& host, const SystemAddress& target, bool onlyReplyOnAcceptingConnections,
                           Microseconds now) {
    wire::UnconnectedPing p;
    p.id = onlyReplyOnAcceptingConnections ? ID_UNCONNECTED_PING_OPEN_CONNECTIONS : ID_UNCONNECTED_PING;
    p.time = wireTime(now);
    p.guid = host.localGuid();
    host.emit(target, wire::encode(p), false);
}

// The pointer leads into attempts_, so adding or dropping an attempt invalidates it.
PeerCoreOffline::ConnectAttempt* PeerCoreOffline::findAttempt(const SystemAddress& a) {
    for (auto& attempt : attempts_)
        if (attempt.target == a) return &attempt;
    return nullptr;
}

bool PeerCoreOffline::isAttempting(const SystemAddress& target) const {
    return std::any_of(attempts_.begin(), attempts_.end(), [&](const ConnectAttempt& a) { return a.target == target; });
}

void PeerCoreOffline::dropAttempt(const SystemAddress& a) {
    std::erase_if(attempts_, [&](const ConnectAttempt& x) { return x.target == a; });
}

Microseconds PeerCoreOffline::nextDeadline() const {
    Microseconds d = halfOpen_.nextExpiry();
    for (const auto& a : attempts_) d = std::min(d, a.nextRequestAt);
    return d;
}

void PeerCoreOffline::runAttempts(OfflineHost& host, Microseconds now) {
    // The index moves on only when the attempt stays; after an erase the next one already sits at
    // i.
    for (size_t i = 0; i < attempts_.size();) {
        ConnectAttempt& a = attempts_[i];
        if (now < a.nextRequestAt) {
            ++i;
            continue;
        }
        // attemptCount + 1 requests in all, then one more interval before giving up.
        if (a.requestsSent > a.attemptCount) {
            // With attemptCount 6 and an interval of 500 ms, requests leave at 0, 500 and so on to
            // 3000 ms, and the failure is reported at 3500. It is delivered before the erase
            // because a refers to the erased element.
            deliverByte(host, ID_CONNECTION_ATTEMPT_FAILED, a.target, UNASSIGNED_RAKNET_GUID);
            attempts_.erase(attempts_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        wire::OpenConnectionRequest1 request;
        // The probe's datagram, framing included, is the size probed: through a relay the
        // connection's datagrams then fill the path as a direct connection's do.
        const size_t probe = MTU_PROBE_SIZES[probeSizeIndex(a, a.requestsSent)];
        request.mtu = uint16_t(std::max<size_t>(wire::MINIMUM_MTU, probe - host.framingBytes(a.target)));
        host.emit(a.target, wire::encode(request), true);
        ++a.requestsSent;
        // Counted from now, not from the missed deadline, so a late update does not send a burst
        // to catch up.
        a.nextRequestAt = now + a.interval;
        ++i;
    }
}

// RakNet's schedule: a third of the attempts at each size, largest first.
size_t PeerCoreOffline::probeSizeIndex(const ConnectAttempt& a, unsigned request) {
    // With attemptCount 6 the divisor is 2: requests 0 and 1 use index 0, 2 and 3 use index 1, 4
    // and 5 use index 2. Request 6 would give 3, and the cap keeps it within the table.
    return std::min<size_t>(request / probeDivisor(a), MTU_PROBE_SIZES.size() - 1);
}

// Below three attempts the division gives 0; the floor of 1 prevents a division by zero and moves
// to the next size with every request.
unsigned PeerCoreOffline::probeDivisor(const ConnectAttempt& a) { return std::max(1u, a.attemptCount / 3); }

void PeerCoreOffline::probeTooLarge(const SystemAddress& to, Microseconds now) {
    ConnectAttempt* a = findAttempt(to);
    if (!a || a->requestsSent == 0) return;
    const size_t refused = probeSizeIndex(*a, a->requestsSent - 1);
    if (refused + 1 >= MTU_PROBE_SIZES.size()) return;  // the smallest: only the schedule is left
    // Skips the requests left at the refused size. With attemptCount 12 the divisor is 4: refused
    // after 2 requests, the count jumps to 4 and the next request uses index 1. Skipped requests
    // count as sent, so the attempt ends sooner.
    a->requestsSent = std::max(a->requestsSent, static_cast<unsigned>(refused + 1) * probeDivisor(*a));
    a->nextRequestAt = now;
}

void PeerCoreOffline::onReply1(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionReply1& m) {
    ConnectAttempt* a = findAttempt(from);
    if (!a) return;
    if (m.hasSecurity) {  // this peer has no security support: it cannot connect there
        deliverByte(host, ID_CONNECTION_ATTEMPT_FAILED, from, RakNetGUID(m.guid));
        dropAttempt(from);
        return;
    }
    // The attempt stays listed and its probes go on, so a lost REQUEST_2 is made good by the
    // REPLY_1 to a later probe.
    wire::OpenConnectionRequest2 request;
    request.serverAddress = a->target;
    request.mtu = clampMtu(m.mtu);
    request.guid = host.localGuid();
    host.emit(from, wire::encode(request), false);
}

void PeerCoreOffline::onReply2(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionReply2& m,
                               Microseconds now) {
    ConnectAttempt* a = findAttempt(from);
    ConnectionTable& table = host.connections();
    // A repeated REPLY_2 stops here, since the first one dropped the attempt.
    if (!a || table.findByAddress(from)) return;
    // A timeout of 0 in connect() means the peer's setting, read now rather than when the attempt
    // began.
    const uint32_t timeout = a->timeoutMs ? a->timeoutMs : host.settings().timeoutMs;
    Connection* c = table.create(from, m.guid, clampMtu(m.mtu), SlotState::Requested, timeout, now, host.settings());
    if (!c) {
        deliverByte(host, ID_CONNECTION_ATTEMPT_FAILED, from, RakNetGUID(m.guid));
        dropAttempt(from);
        return;
    }
    // Moved out first, because dropAttempt destroys the attempt that a points to.
    const std::vector<uint8_t> password = std::move(a->password);
    dropAttempt(from);
    host.startConnection(*c, password, now);
}

void PeerCoreOffline::onRefusal(OfflineHost& host, const SystemAddress& from, uint8_t id, uint64_t responderGuid) {
    // Without this test, a late or unasked refusal would reach the application for an attempt it
    // does not have.
    if (!findAttempt(from)) return;
    deliverByte(host, id, from, RakNetGUID(responderGuid));
    dropAttempt(from);
}

void PeerCoreOffline::onUnconnectedPong(OfflineHost& host, const SystemAddress& from, const wire::UnconnectedPong& m) {
    // Rebuilt as RakNet hands it over: id, the echoed time cut to 32 bits, the response data.
    std::vector<uint8_t> bytes;
    // One byte for the id and four for the time.
    bytes.reserve(5 + m.data.size());
    wire::ByteWriter w(bytes);
    w.u8(ID_UNCONNECTED_PONG);
    // Keeps the low 32 bits: a count of 4294967301 becomes 5.
    w.u32be(static_cast<uint32_t>(m.time.count()));
    w.bytes(m.data);
    host.deliver({std::move(bytes), from, RakNetGUID(m.guid), false});
}

}  // namespace RakNet::detail
