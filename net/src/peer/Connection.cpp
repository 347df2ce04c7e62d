#include "Connection.h"

#include <algorithm>

#include "Datagram.h"
#include "MessageIdentifiers.h"

namespace RakNet::detail {

namespace {

// Time from `since` to `now`, zero if the clock reading is older.
Microseconds elapsed(Microseconds now, Microseconds since) { return now > since ? now - since : Microseconds{}; }

bool isReliable(PacketReliability r) {
    return r == RELIABLE || r == RELIABLE_ORDERED || r == RELIABLE_SEQUENCED || r == RELIABLE_WITH_ACK_RECEIPT ||
           r == RELIABLE_ORDERED_WITH_ACK_RECEIPT;
}

}  // namespace

Connection::Connection(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                       uint32_t timeoutMs, Microseconds now, const ReceiveLimits& limits)
    : remote_(remote),
      remoteGuid_(remoteGuid),
      mtu_(mtu),
      state_(state),
      incoming_(state == SlotState::Unverified),
      timeout_(fromMilliseconds(timeoutMs)),
      layer_(mtu, now, limits),
      createdAt_(now),
      lastHeard_(now),
      lastReliableSend_(now) {}

bool Connection::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                      uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                      bool evenIfQueueFull) {
    if (!layer_.send(data, priority, reliability, channel, receipt, now, bitLength, evenIfQueueFull)) return false;
    if (isReliable(reliability)) lastReliableSend_ = now;
    return true;
}

void Connection::expectProof(uint64_t pingKey, uint64_t bytesIn, uint64_t bytesOut) {
    proven_ = false;
    pingKey_ = pingKey;
    bytesIn_ = bytesIn;
    bytesOut_ = bytesOut;
}

bool Connection::maySend(size_t bytes) {
    if (proven_) return true;
    if (bytesOut_ + bytes > UNPROVEN_SEND_FACTOR * bytesIn_) return false;
    bytesOut_ += bytes;
    return true;
}

void Connection::sendConnectionRequest(const ConnectionHost& host, std::span<const uint8_t> password,
                                       Microseconds now) {
    wire::ConnectionRequest request;
    request.guid = host.localGuid();
    request.time = wireTime(now);
    request.password.assign(password.begin(), password.end());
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
    if (!proven_) bytesIn_ += datagram.size();
    if (layer_.receive(datagram, now, host.sharedReceiveRoom(*this))) lastHeard_ = now;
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
    if (proven_ && waiting_.empty() && host.hasRoomForPackets()) {
        host.deliverFromConnection(*this, std::move(message));
        return;
    }
    waitingBytes_ += message.size();
    waiting_.push_back(std::move(message));
    layer_.noteWaitingOutside(waiting_.size(), waitingBytes_);
}

void Connection::deliverWaiting(ConnectionHost& host) {
    if (waiting_.empty() || !proven_) return;
    while (!waiting_.empty() && host.hasRoomForPackets()) {
        waitingBytes_ -= waiting_.front().size();
        host.deliverFromConnection(*this, std::move(waiting_.front()));
        waiting_.pop_front();
    }
    layer_.noteWaitingOutside(waiting_.size(), waitingBytes_);
}

std::deque<std::vector<uint8_t>> Connection::takeWaiting() {
    waitingBytes_ = 0;
    layer_.noteWaitingOutside(0, 0);
    std::deque<std::vector<uint8_t>> taken = std::move(waiting_);
    waiting_.clear();
    if (!proven_) taken.clear();  // the application never heard of this connection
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
        if (proven_) {
            host.passwordWrong(remote_, guid(), now);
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
    wire::ConnectionRequestAccepted accepted;
    accepted.clientAddress = remote_;
    accepted.systemIndex = systemIndex_;
    accepted.internalAddresses = host.internalAddresses();
    accepted.requestTime = request->time;
    accepted.replyTime = wireTime(now);
    send(wire::encode(accepted), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, 0, now);
    if (!proven_) sendProofPing(now);
}

void Connection::refusePassword(const ConnectionHost& host, Microseconds now) {
    // 9 bits of a 2-byte payload, exactly as RakNet sends it.
    if (apply(SlotEvent::PasswordWrong))
        send(wire::encodeInvalidPassword(host.localGuid()), IMMEDIATE_PRIORITY, RELIABLE, 0, 0, now, 9);
}

void Connection::sendProofPing(Microseconds now) {
    sendPing(UNRELIABLE, now);
    nextProofPing_ = now + PROOF_PING_INTERVAL;
}

void Connection::handlePong(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host) {
    auto pong = wire::decodeConnectedPong(message);
    if (!pong) return;
    const WireTime sent(pong->pingTime.count() - pingKey_);
    if (pings_.add(sent, pong->pongTime, wireTime(now)) && !proven_ && !isClosing()) becomeProven(now, host);
}

void Connection::becomeProven(Microseconds now, ConnectionHost& host) {
    nextProofPing_ = NEVER;
    if (wrongPasswordPending_) {
        proven_ = true;
        wrongPasswordPending_ = false;
        // Blocked meanwhile (by another guess from the address): no answer.
        if (!host.mayTryPassword(remote_, now)) {
            apply(SlotEvent::UnexpectedMessage);
            return;
        }
        host.passwordWrong(remote_, guid(), now);
        refusePassword(host, now);
        return;
    }
    if (!host.admitProven(*this)) {
        // No room after all: the remote is told, the application never hears of it.
        startDisconnect(0, LOW_PRIORITY, false, now);
        return;
    }
    proven_ = true;
    deliverWaiting(host);
}

void Connection::handleAccepted(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host) {
    constexpr size_t MIN_ACCEPTED_LENGTH = 26;  // RakNet ignores anything of 25 bytes or fewer
    if (message.size() < MIN_ACCEPTED_LENGTH) return;
    auto accepted = wire::decodeConnectionRequestAccepted(message);
    if (!accepted) return;
    host.noteExternalAddress(accepted->clientAddress);
    pings_.add(accepted->requestTime, accepted->replyTime, wireTime(now));
    becomeConnected(SlotEvent::Accepted, now, host);

    wire::NewIncomingConnection reply;
    reply.serverAddress = remote_;
    reply.internalAddresses = host.internalAddresses();
    reply.pongTime = accepted->replyTime;
    reply.time = wireTime(now);
    toApplication(std::move(message), host);
    send(wire::encode(reply), IMMEDIATE_PRIORITY, RELIABLE_ORDERED, 0, 0, now);
    sendPing(UNRELIABLE, now);
}

void Connection::handleNewIncoming(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host) {
    constexpr size_t MIN_NEW_INCOMING_LENGTH = 24;  // RakNet ignores anything of 23 bytes or fewer
    if (message.size() < MIN_NEW_INCOMING_LENGTH) return;
    auto incoming = wire::decodeNewIncomingConnection(message);
    if (!incoming) return;
    host.noteExternalAddress(incoming->serverAddress);
    becomeConnected(SlotEvent::NewIncoming, now, host);
    sendPing(UNRELIABLE, now);
    pings_.add(incoming->pongTime, incoming->time, wireTime(now));
    toApplication(std::move(message), host);
}

void Connection::becomeConnected(SlotEvent event, Microseconds now, const ConnectionHost& host) {
    apply(event);
    nextOccasionalPing_ = host.occasionalPing() ? now : NEVER;
}

void Connection::sendPing(PacketReliability reliability, Microseconds now) {
    wire::ConnectedPing ping{WireTime(wireTime(now).count() + pingKey_)};
    send(wire::encode(ping), IMMEDIATE_PRIORITY, reliability, 0, 0, now);
}

void Connection::update(Microseconds now, ConnectionHost& host, std::vector<std::vector<uint8_t>>& out) {
    if (outcome_ != CloseOutcome::Open) return;
    drainLayer(now, host);  // what waited for room in the application's queue
    checkTimers(now);
    if (outcome_ != CloseOutcome::Open) return;
    if (!proven_ && !isClosing() && now >= nextProofPing_) sendProofPing(now);
    if (state_ == SlotState::Connected) {
        if (!host.occasionalPing()) {
            nextOccasionalPing_ = NEVER;
        } else {
            if (nextOccasionalPing_ == NEVER) nextOccasionalPing_ = now;
            if (now >= nextOccasionalPing_) {
                sendPing(UNRELIABLE, now);
                nextOccasionalPing_ = now + OCCASIONAL_PING_INTERVAL;
            }
        }
        // Keep-alive: without outstanding reliable data a vanished peer is never noticed.
        if (!layer_.hasUnackedReliable() && elapsed(now, lastReliableSend_) > timeout_ / 2) {
            sendPing(RELIABLE, now);
            lastReliableSend_ = now;  // even if the layer refused it: the timer must move on
        }
    }
    layer_.update(now, out);
    checkClosing();
}

void Connection::checkTimers(Microseconds now) {
    if (!proven_ && elapsed(now, createdAt_) >= PROOF_TIMEOUT) {
        giveUpUnproven();
        if (outcome_ != CloseOutcome::Open) return;
    }
    if (elapsed(now, createdAt_) >= HANDSHAKE_TIMEOUT && apply(SlotEvent::HandshakeExpired)) return;
    if (isClosing()) {
        if (closingSince_ == NEVER) closingSince_ = now;
        if (elapsed(now, closingSince_) >= CLOSING_TIMEOUT && apply(SlotEvent::ClosingExpired)) return;
    }
    if (layer_.hasUnackedReliable() && elapsed(now, lastHeard_) > timeout_) apply(SlotEvent::TimedOut);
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
    Microseconds d = layer_.nextUpdateTime();
    if (proven_ && !waiting_.empty() && host.hasRoomForPackets()) return Microseconds{};
    if (inHandshake()) d = std::min(d, createdAt_ + HANDSHAKE_TIMEOUT);
    if (!proven_) d = std::min({d, createdAt_ + PROOF_TIMEOUT, isClosing() ? NEVER : nextProofPing_});
    if (isClosing()) d = std::min(d, closingSince_ == NEVER ? Microseconds{} : closingSince_ + CLOSING_TIMEOUT);
    if (layer_.hasUnackedReliable()) d = std::min(d, lastHeard_ + timeout_ + Microseconds(1));
    if (state_ == SlotState::Connected) {
        if (host.occasionalPing()) d = std::min(d, nextOccasionalPing_ == NEVER ? Microseconds{} : nextOccasionalPing_);
        if (!layer_.hasUnackedReliable()) d = std::min(d, lastReliableSend_ + timeout_ / 2 + Microseconds(1));
    }
    return d;
}

}  // namespace RakNet::detail
