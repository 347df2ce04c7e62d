#include "Connection.h"

#include <algorithm>

#include "Datagram.h"
#include "MessageIdentifiers.h"

namespace RakNet::detail {

Connection::Connection(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                       uint32_t timeoutMs, Microseconds now, const ReceiveLimits& limits)
    : remote_(remote),
      remoteGuid_(remoteGuid),
      mtu_(mtu),
      state_(state),
      incoming_(state == SlotState::Unverified),
      layer_(mtu, now, limits),
      timers_(timeoutMs, now) {}

bool Connection::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                      uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                      bool evenIfQueueFull) {
    if (!layer_.send(data, priority, reliability, channel, receipt, now, bitLength, evenIfQueueFull)) return false;
    timers_.sent(reliability, now);
    return true;
}

void Connection::sendConnectionRequest(const ConnectionHost& host, std::span<const uint8_t> password,
                                       Microseconds now) {
    const wire::ConnectionRequest request{host.localGuid(), wireTime(now), false, {password.begin(), password.end()}};
    send(wire::encode(request), IMMEDIATE_PRIORITY, RELIABLE, 0, 0, now);
}

bool Connection::apply(SlotEvent event) {
    if (outcome_ != CloseOutcome::Open) return false;
    const auto t = slotTransition(state_, event, notifyLocalOnClose_);
    if (!t) return false;
    state_ = t->to;
    outcome_ = t->outcome;
    return true;
}

void Connection::startDisconnect(uint8_t channel, PacketPriority priority, bool notifyLocal, Microseconds now) {
    const bool alreadyDisconnecting = state_ == SlotState::Disconnecting;
    // Before the handshake completes nothing may be sent: the table just drops the slot.
    if (!apply(SlotEvent::LocalDisconnect) || state_ != SlotState::Disconnecting) return;
    notifyLocalOnClose_ = notifyLocalOnClose_ || notifyLocal;
    if (alreadyDisconnecting) return;
    const uint8_t notification = ID_DISCONNECTION_NOTIFICATION;
    send({&notification, 1}, priority, RELIABLE_ORDERED, channel, 0, now, 0, true);
}

void Connection::receive(std::span<const uint8_t> datagram, Microseconds now, ConnectionHost& host) {
    proof_.countReceived(datagram.size());
    if (layer_.receive(datagram, now, host.sharedReceiveRoom(*this))) timers_.heard(now);
    drainLayer(now, host);
    checkClosing();
}

void Connection::drainLayer(Microseconds now, ConnectionHost& host) {
    deliverWaiting(host);
    std::vector<uint8_t> message;
    uint8_t reliability = 0;
    while (outcome_ == CloseOutcome::Open && layer_.nextMessage(message, reliability))
        handleMessage(message, reliability, now, host);
}

void Connection::toApplication(std::vector<uint8_t>&& message, ConnectionHost& host) {
    if (proof_.proven() && waiting_.empty() && host.hasRoomForPackets()) {
        host.deliverFromConnection(*this, std::move(message));
        return;
    }
    waiting_.push(std::move(message));
    layer_.noteWaitingOutside(waiting_.count(), waiting_.bytes());
}

void Connection::deliverWaiting(ConnectionHost& host) {
    if (waiting_.empty() || !proof_.proven()) return;
    while (!waiting_.empty() && host.hasRoomForPackets()) host.deliverFromConnection(*this, waiting_.pop());
    layer_.noteWaitingOutside(waiting_.count(), waiting_.bytes());
}

std::deque<std::vector<uint8_t>> Connection::takeWaiting() {
    layer_.noteWaitingOutside(0, 0);
    std::deque<std::vector<uint8_t>> taken = waiting_.takeAll();
    if (!proof_.proven()) taken.clear();  // the application never heard of this connection
    return taken;
}

void Connection::handleMessage(std::vector<uint8_t>& message, uint8_t reliability, Microseconds now,
                               ConnectionHost& host) {
    if (message.empty()) return;
    const uint8_t id = message[0];
    if (state_ == SlotState::Unverified) {
        if (id == ID_CONNECTION_REQUEST) handleConnectionRequest(message, now, host);
        else if (id == ID_CONNECTED_PONG && wrongPasswordPending_) handlePong(message, now, host);
        else apply(SlotEvent::UnexpectedMessage);
        return;
    }
    switch (id) {
        case ID_CONNECTED_PING:
            // Answered before ACCEPTED too, as RakNet does: a responder that pings then wants
            // to know that we receive at our address.
            if (state_ == SlotState::ClosingSilently) return;
            if (auto ping = wire::decodeConnectedPing(message)) {
                wire::ConnectedPong pong{ping->time, wireTime(now)};
                send(wire::encode(pong), IMMEDIATE_PRIORITY, UNRELIABLE, 0, 0, now);
            }
            return;
        case ID_CONNECTED_PONG:
            handlePong(message, now, host);
            return;
        case ID_CONNECTION_REQUEST:
            // A repeated request on an established incoming connection gets a fresh ACCEPTED.
            if (incoming_ && state_ == SlotState::Connected) handleConnectionRequest(message, now, host);
            return;
        case ID_CONNECTION_REQUEST_ACCEPTED:
            if (state_ == SlotState::Requested || (host.allowConnectionResponseIPMigration() && !incoming_ &&
                                                   state_ == SlotState::HandlingRequest))
                handleAccepted(message, now, host);
            return;
        case ID_NEW_INCOMING_CONNECTION:
            if (state_ == SlotState::HandlingRequest) handleNewIncoming(message, now, host);
            return;
        case ID_INVALID_PASSWORD:
            if (message.size() >= wire::INVALID_PASSWORD_SIZE && apply(SlotEvent::PasswordRefused))
                toApplication(std::move(message), host);
            return;
        case ID_DISCONNECTION_NOTIFICATION:
            // A peer sends its notification alone and reliable ordered (RakNet 4.081 on the
            // channel its caller names, as we do): in any other form it is not the remote
            // system's. Unreliable, anyone who knows the address could send it; reliable
            // ordered, it needs a reliable number the remote system is about to use.
            if (reliability == WIRE_RELIABLE_ORDERED && message.size() == 1) apply(SlotEvent::RemoteDisconnect);
            else drops_.add(DropReason::StrayDisconnection);
            return;
        default:
            break;
    }
    // Only application identifiers and receipts reach the application from a connection.
    const bool forApplication = id >= ID_TIMESTAMP || id == ID_SND_RECEIPT_ACKED || id == ID_SND_RECEIPT_LOSS;
    if (!forApplication || state_ == SlotState::ClosingSilently) return;
    // Closing: whatever the remote still sends is not the application's any more.
    if (isClosing()) {
        drops_.add(DropReason::Closing);
        return;
    }
    // As RakNet does: the sender's time after ID_TIMESTAMP arrives converted to our clock.
    if (id == ID_TIMESTAMP) pings_.convertTimestamp(message);
    toApplication(std::move(message), host);
}

void Connection::handleConnectionRequest(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host) {
    auto request = wire::decodeConnectionRequest(message);
    if (!request || request->security) {
        if (state_ == SlotState::Unverified) apply(SlotEvent::UnexpectedMessage);
        return;
    }
    if (state_ == SlotState::Unverified) {
        if (wrongPasswordPending_) return;  // a repeated request: the verdict is on its way
        if (!host.mayTryPassword(remote_, now)) {
            apply(SlotEvent::UnexpectedMessage);  // blocked: no answer at all
            return;
        }
    }
    if (request->password != host.incomingPassword()) {
        if (state_ != SlotState::Unverified) return;
        if (proof_.proven()) {
            refusePassword(host, now);
            return;
        }
        // Counted, and answered, only once the sender has shown that it receives at its
        // address: a forged sender can neither guess blindly nor get someone else blocked.
        wrongPasswordPending_ = true;
        sendProofPing(now);
        return;
    }
    if (state_ == SlotState::Unverified) apply(SlotEvent::RequestAccepted);
    const wire::ConnectionRequestAccepted accepted{remote_, systemIndex_, host.internalAddresses(), request->time,
                                                   wireTime(now)};
    send(wire::encode(accepted), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, 0, now);
    if (!proof_.proven()) sendProofPing(now);
}

void Connection::refusePassword(ConnectionHost& host, Microseconds now) {
    host.passwordWrong(remote_, guid(), now);
    // 9 bits of a 2-byte payload, exactly as RakNet sends it.
    if (apply(SlotEvent::PasswordWrong))
        send(wire::encodeInvalidPassword(host.localGuid()), IMMEDIATE_PRIORITY, RELIABLE, 0, 0, now, 9);
}

void Connection::sendProofPing(Microseconds now) {
    sendPing(UNRELIABLE, now);
    proof_.pinged(now);
}

void Connection::handlePong(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host) {
    auto pong = wire::decodeConnectedPong(message);
    if (!pong) return;
    if (pings_.add(proof_.unkeyed(pong->pingTime), pong->pongTime, wireTime(now)) && !proof_.proven() && !isClosing())
        becomeProven(now, host);
}

void Connection::becomeProven(Microseconds now, ConnectionHost& host) {
    proof_.stopPinging();
    if (wrongPasswordPending_) {
        proof_.complete();
        wrongPasswordPending_ = false;
        // Blocked meanwhile (by another guess from the address): no answer.
        if (!host.mayTryPassword(remote_, now)) {
            apply(SlotEvent::UnexpectedMessage);
            return;
        }
        refusePassword(host, now);
        return;
    }
    if (!host.admitProven(*this)) {
        // No room after all: the remote is told, the application never hears of it.
        startDisconnect(0, LOW_PRIORITY, false, now);
        return;
    }
    proof_.complete();
    deliverWaiting(host);
}

void Connection::handleAccepted(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host) {
    auto accepted = wire::decodeConnectionRequestAccepted(message);
    if (!accepted) return;
    becomeConnected(SlotEvent::Accepted, accepted->clientAddress, now, host);
    pings_.add(accepted->requestTime, accepted->replyTime, wireTime(now));

    const wire::NewIncomingConnection reply{remote_, host.internalAddresses(), accepted->replyTime, wireTime(now)};
    toApplication(std::move(message), host);
    send(wire::encode(reply), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, 0, now);
    sendPing(UNRELIABLE, now);
}

void Connection::handleNewIncoming(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host) {
    auto incoming = wire::decodeNewIncomingConnection(message);
    if (!incoming) return;
    becomeConnected(SlotEvent::NewIncoming, incoming->serverAddress, now, host);
    pings_.add(incoming->pongTime, incoming->time, wireTime(now));
    sendPing(UNRELIABLE, now);
    toApplication(std::move(message), host);
}

void Connection::becomeConnected(SlotEvent event, const SystemAddress& ours, Microseconds now, ConnectionHost& host) {
    host.noteExternalAddress(ours);
    apply(event);
    timers_.startOccasionalPings(host.occasionalPing(), now);
}

void Connection::sendPing(PacketReliability reliability, Microseconds now) {
    wire::ConnectedPing ping{proof_.keyed(wireTime(now))};
    send(wire::encode(ping), IMMEDIATE_PRIORITY, reliability, 0, 0, now);
}

void Connection::update(Microseconds now, ConnectionHost& host, std::vector<std::vector<uint8_t>>& out) {
    if (outcome_ != CloseOutcome::Open) return;
    drainLayer(now, host);  // what waited for room in the application's queue
    checkTimers(now);
    if (outcome_ != CloseOutcome::Open) return;
    if (!isClosing() && proof_.pingDue(now)) sendProofPing(now);
    // Only once the request is ACKed: before it, a responder takes nothing but the request.
    if (state_ == SlotState::Requested && timers_.requestedPingDue(now) && !layer_.hasUnackedReliable())
        sendPing(UNRELIABLE, now);
    if (state_ == SlotState::Connected) {
        if (timers_.occasionalPingDue(host.occasionalPing(), now)) sendPing(UNRELIABLE, now);
        if (timers_.keepAliveDue(layer_.hasUnackedReliable(), now)) sendPing(RELIABLE, now);
    }
    layer_.update(now, out);
    checkClosing();
}

void Connection::checkTimers(Microseconds now) {
    if (proof_.expired(now)) {
        giveUpUnproven();
        if (outcome_ != CloseOutcome::Open) return;
    }
    if (timers_.handshakeExpired(now) && apply(SlotEvent::HandshakeExpired)) return;
    if (timers_.closingExpired(state_, now) && apply(SlotEvent::ClosingExpired)) return;
    if (timers_.timedOut(layer_.hasUnackedReliable(), now)) apply(SlotEvent::TimedOut);
}

void Connection::checkClosing() {
    if (outcome_ != CloseOutcome::Open) return;
    if (layer_.isBroken()) {
        apply(SlotEvent::Broken);
        return;
    }
    const bool idle = layer_.isSendIdle(), acksFlushed = !layer_.hasPendingAcks();
    if (idle) apply(SlotEvent::SendIdle);
    if (acksFlushed) apply(SlotEvent::AcksFlushed);
    if (idle && acksFlushed) apply(SlotEvent::Flushed);
}

Microseconds Connection::nextDeadline(const ConnectionHost& host) const {
    if (outcome_ != CloseOutcome::Open) return Microseconds{};
    if (proof_.proven() && !waiting_.empty() && host.hasRoomForPackets()) return Microseconds{};
    return std::min({layer_.nextUpdateTime(), proof_.nextDeadline(isClosing()),
                     timers_.nextDeadline(state_, layer_.hasUnackedReliable(), host.occasionalPing())});
}

}  // namespace RakNet::detail
