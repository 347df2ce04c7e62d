#pragma once

// One connection slot: the remote system, its handshake state, its reliability layer, the
// timers that run on it (ConnectionTimers), its ping samples and, for an incoming one, the
// proof that it receives at its address (ReturnPathProof). It interprets the internal
// messages of the connected handshake and hands everything else to its host, through
// WaitingMessages while the host has no room. Every change of its state goes through apply(),
// by the table in ConnectionStates.

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ConnectionStates.h"
#include "ConnectionTimers.h"
#include "InternalMessages.h"
#include "PacketPriority.h"
#include "PingHistory.h"
#include "RakNetTypes.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"
#include "ReturnPathProof.h"
#include "WaitingMessages.h"

namespace RakNet::detail {

// A new connection has its datagrams read the moment they arrive until it holds this many
// ping samples (the handshake gives one, the first ping the second): they are the clock
// samples that convert ID_TIMESTAMP, and a reply read late would skew them.
constexpr size_t PROMPT_PING_SAMPLES = 2;

// What a connection needs from the peer that holds it.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    virtual uint64_t localGuid() const = 0;
    virtual const std::vector<uint8_t>& incomingPassword() const = 0;
    virtual const wire::InternalAddresses& internalAddresses() const = 0;
    virtual bool occasionalPing() const = 0;
    virtual bool allowConnectionResponseIPMigration() const = 0;
    // A message for the application, from this connection.
    virtual void deliverFromConnection(const class Connection& from, std::vector<uint8_t> bytes) = 0;
    // The application's queue can take another packet. While it cannot, a connection keeps
    // its messages for the application (in order) and its layer, counting them, ignores new
    // data unACKed once they reach its ready limits (back-pressure). Internal messages, such
    // as a disconnection notification, are still handled.
    virtual bool hasRoomForPackets() const = 0;
    // The address the remote system reports for us.
    virtual void noteExternalAddress(const SystemAddress& ours) = 0;
    // What the other connections leave of the peer's shared receive room (PEER_RECEIVE_BYTES)
    // for this one's unfinished messages.
    virtual size_t sharedReceiveRoom(const class Connection& c) const = 0;
    // Whether `from` may try a password now (false, and counted, while it is blocked).
    virtual bool mayTryPassword(const SystemAddress& from, Microseconds now) = 0;
    // An incoming connection has shown that it receives at its address: whether it may join
    // the application's connections (the limits per address and in all allow it).
    virtual bool admitProven(const class Connection& c) = 0;
    // A wrong password from `from`, which has shown that it receives at its address.
    virtual void passwordWrong(const SystemAddress& from, const RakNetGUID& guid, Microseconds now) = 0;
};

class Connection {
public:
    Connection(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
               uint32_t timeoutMs, Microseconds now, const ReceiveLimits& limits = {});

    // One connected datagram from the remote address.
    void receive(std::span<const uint8_t> datagram, Microseconds now, ConnectionHost& host);
    // Timers, then the layer's own update; datagrams to send are appended to `out`.
    void update(Microseconds now, ConnectionHost& host, std::vector<std::vector<uint8_t>>& out);
    Microseconds nextDeadline(const ConnectionHost& host) const;

    // Application or internal message; false when the layer refused it.
    bool send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
              uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength = 0,
              bool evenIfQueueFull = false);
    // Responder: the connection must show that it receives at its address before the
    // application hears of it (ID_NEW_INCOMING_CONNECTION and everything after it wait); its
    // pings carry pingKey (see ReturnPathProof). bytesIn and bytesOut: what the handshake
    // exchanged with the address so far, for the send limit before the proof.
    void expectProof(uint64_t pingKey, uint64_t bytesIn, uint64_t bytesOut) {
        proof_.expect(pingKey, bytesIn, bytesOut, timers_.createdAt());
    }
    bool isProven() const { return proof_.proven(); }
    // Before the proof, whether a datagram of this size may go out (it is then counted).
    bool maySend(size_t bytes) { return proof_.maySend(bytes); }
    // Gives the connection up before the proof, silently.
    void giveUpUnproven() {
        if (apply(SlotEvent::Unproven)) drops_.add(DropReason::Unproven);
    }
    // Initiator, right after the slot is created.
    void sendConnectionRequest(const ConnectionHost& host, std::span<const uint8_t> password, Microseconds now);
    // Queues ID_DISCONNECTION_NOTIFICATION; notifyLocal: report ID_DISCONNECTION_NOTIFICATION
    // to our own application once it is ACKed.
    void startDisconnect(uint8_t channel, PacketPriority priority, bool notifyLocal, Microseconds now);
    // Closes at once, without a notification (CloseConnection without one).
    void closeLocally() { apply(SlotEvent::LocalClose); }

    const SystemAddress& remote() const { return remote_; }
    uint64_t remoteGuid() const { return remoteGuid_; }
    // The remote system's GUID as the application sees it: with this slot's index.
    RakNetGUID guid() const {
        RakNetGUID g(remoteGuid_);
        g.systemIndex = systemIndex_;
        return g;
    }
    SlotState state() const { return state_; }
    bool isConnected() const { return state_ == SlotState::Connected; }
    bool isIncoming() const { return incoming_; }
    // Incoming and without its proof, in any state.
    bool isUnproven() const { return incoming_ && !proof_.proven(); }
    Microseconds createdAt() const { return timers_.createdAt(); }
    // In the handshake, or connected without its first clock samples (PROMPT_PING_SAMPLES).
    bool wantsPromptReads() const { return state_ != SlotState::Connected || pings_.count() < PROMPT_PING_SAMPLES; }
    CloseOutcome outcome() const { return outcome_; }
    uint16_t systemIndex() const { return systemIndex_; }
    void setSystemIndex(uint16_t i) { systemIndex_ = i; }
    uint16_t mtu() const { return mtu_; }
    uint32_t timeoutMs() const { return timers_.timeoutMs(); }
    void setTimeoutMs(uint32_t ms) { timers_.setTimeoutMs(ms); }
    void setUnreliableTimeout(uint32_t ms) { layer_.setUnreliableTimeout(ms); }
    void setAckDelay(Microseconds delay) { layer_.setAckDelay(delay); }
    void setSendPolicy(const SendPolicy& policy) { layer_.setSendPolicy(policy); }
    // The layer's waiting ACKs, now (see ReliabilityLayer).
    bool sendAcksNow(Microseconds now, std::vector<std::vector<uint8_t>>& out) { return layer_.sendAcksNow(now, out); }
    // The layer's queued messages at once, without the timers (see ReliabilityLayer).
    bool sendQueuedAtOnce(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
        return layer_.sendQueuedAtOnce(now, out);
    }
    int lastPingMs() const { return pings_.lastMs(); }
    int averagePingMs() const { return pings_.averageMs(); }
    bool nextReceipt(uint32_t& receipt, bool& acked) { return layer_.nextReceipt(receipt, acked); }
    size_t bytesHeld() const { return layer_.bytesHeld(); }
    size_t sharedReceiveHeld() const { return layer_.sharedReceiveHeld(); }
    bool takeSharedRoomShort() { return layer_.takeSharedRoomShort(); }
    Microseconds leastRecentReceiveProgress() const { return layer_.leastRecentReceiveProgress(); }
    // Gives up the connection's unfinished messages for another's room: it ends as broken.
    void giveUpUnfinished() {
        layer_.giveUpUnfinished();
        drops_.add(DropReason::Stalled);
        checkClosing();
    }
    DropCounters drops() const {
        DropCounters all = layer_.drops();
        all += drops_;
        return all;
    }
    // Messages for the application still waiting for room; the peer takes them when the
    // connection has closed.
    std::deque<std::vector<uint8_t>> takeWaiting();
    void fillStatistics(RakNetStatistics& out, Microseconds now) const {
        layer_.fillStatistics(out, now);
        out.drops += drops_;
    }

private:
    // Handles every message the layer has ready.
    void drainLayer(Microseconds now, ConnectionHost& host);
    // To the application, or to waiting_ while its queue is full or others wait before it.
    void toApplication(std::vector<uint8_t>&& message, ConnectionHost& host);
    void deliverWaiting(ConnectionHost& host);
    // reliability: the wire code the message arrived with.
    void handleMessage(std::vector<uint8_t>& message, uint8_t reliability, Microseconds now, ConnectionHost& host);
    void handleConnectionRequest(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host);
    void handleAccepted(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host);
    void handleNewIncoming(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host);
    // The one path for a change of state; false when the table has no row for the event.
    bool apply(SlotEvent event);
    // ours: our address as the remote system reports it.
    void becomeConnected(SlotEvent event, const SystemAddress& ours, Microseconds now, ConnectionHost& host);
    void sendPing(PacketReliability reliability, Microseconds now);
    void handlePong(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host);
    // The pong of one of our keyed pings came: the remote receives at its address.
    void becomeProven(Microseconds now, ConnectionHost& host);
    // Counts a wrong password from the remote and answers it.
    void refusePassword(ConnectionHost& host, Microseconds now);
    void sendProofPing(Microseconds now);
    bool isClosing() const { return isClosingState(state_); }
    void checkTimers(Microseconds now);
    void checkClosing();

    SystemAddress remote_;
    uint64_t remoteGuid_;
    uint16_t mtu_;
    uint16_t systemIndex_ = 0;
    SlotState state_;
    bool incoming_;
    bool notifyLocalOnClose_ = false;
    CloseOutcome outcome_ = CloseOutcome::Open;
    ReliabilityLayer layer_;
    WaitingMessages waiting_;
    ConnectionTimers timers_;
    PingHistory pings_;
    ReturnPathProof proof_;
    bool wrongPasswordPending_ = false;  // the verdict waits for the proof
    DropCounters drops_;  // the connection's own, beside its layer's
};

// The peer's clock in the unit the messages carry: milliseconds.
inline WireTime wireTime(Microseconds now) { return WireTime(wholeMilliseconds(now)); }

}  // namespace RakNet::detail
