#pragma once

// One connection slot: the remote system, its handshake state, its reliability layer and the
// timers that run on it (handshake expiry, pings, keep-alive, time-out). It interprets the
// internal messages of the connected handshake and hands everything else to its host. Every
// change of its state goes through apply(), by the table in ConnectionStates.

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ConnectionStates.h"
#include "InternalMessages.h"
#include "PacketPriority.h"
#include "RakNetTypes.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"

namespace RakNet::detail {

// A slot unverified, requested or handling a request for longer than this is dropped.
constexpr Microseconds HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
// SetOccasionalPing(true) pings each connected system this often.
constexpr Microseconds OCCASIONAL_PING_INTERVAL = std::chrono::seconds(5);
// RakNet keeps this many of the latest ping samples: their average is GetAveragePing, and the
// clock difference of the fastest one converts ID_TIMESTAMP values.
constexpr size_t PING_HISTORY = 5;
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
    // Initiator, right after the slot is created.
    void sendConnectionRequest(const ConnectionHost& host, std::span<const uint8_t> password, Microseconds now);
    // Queues ID_DISCONNECTION_NOTIFICATION; notifyLocal: report ID_DISCONNECTION_NOTIFICATION
    // to our own application once it is ACKed.
    void startDisconnect(uint8_t channel, PacketPriority priority, bool notifyLocal, Microseconds now);
    // Closes at once, without a notification (CloseConnection without one).
    void closeLocally() { apply(SlotEvent::LocalClose); }

    const SystemAddress& remote() const { return remote_; }
    uint64_t remoteGuid() const { return remoteGuid_; }
    SlotState state() const { return state_; }
    bool isConnected() const { return state_ == SlotState::Connected; }
    // Still in the handshake and initiated by the remote system.
    bool isPendingIncoming() const {
        return state_ == SlotState::Unverified || state_ == SlotState::HandlingRequest;
    }
    bool isIncoming() const { return incoming_; }
    // In the handshake, or connected without its first clock samples (PROMPT_PING_SAMPLES).
    bool wantsPromptReads() const { return state_ != SlotState::Connected || pingCount_ < PROMPT_PING_SAMPLES; }
    CloseOutcome outcome() const { return outcome_; }
    uint16_t systemIndex() const { return systemIndex_; }
    void setSystemIndex(uint16_t i) { systemIndex_ = i; }
    uint16_t mtu() const { return mtu_; }
    uint32_t timeoutMs() const { return timeoutMs_; }
    void setTimeoutMs(uint32_t ms) {
        timeoutMs_ = ms;
        timeout_ = fromMilliseconds(ms);
    }
    void setUnreliableTimeout(uint32_t ms) { layer_.setUnreliableTimeout(ms); }
    void setAckDelay(Microseconds delay) { layer_.setAckDelay(delay); }
    void setTailLossProbe(bool on) { layer_.setTailLossProbe(on); }
    // The layer's waiting ACKs, now (see ReliabilityLayer).
    bool sendAcksNow(Microseconds now, std::vector<std::vector<uint8_t>>& out) { return layer_.sendAcksNow(now, out); }
    // The layer's queued messages at once, without the timers (see ReliabilityLayer).
    bool sendQueuedAtOnce(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
        return layer_.sendQueuedAtOnce(now, out);
    }
    int lastPingMs() const;
    int averagePingMs() const;
    bool nextReceipt(uint32_t& receipt, bool& acked) { return layer_.nextReceipt(receipt, acked); }
    size_t bytesHeld() const { return layer_.bytesHeld(); }
    const DropCounters& drops() const { return layer_.drops(); }
    // Messages for the application still waiting for room; the peer takes them when the
    // connection has closed.
    std::deque<std::vector<uint8_t>> takeWaiting();
    void fillStatistics(RakNetStatistics& out, Microseconds now) const { layer_.fillStatistics(out, now); }

private:
    // Handles every message the layer has ready.
    void drainLayer(Microseconds now, ConnectionHost& host);
    // To the application, or to waiting_ while its queue is full or others wait before it.
    void toApplication(std::vector<uint8_t>&& message, ConnectionHost& host);
    void deliverWaiting(ConnectionHost& host);
    void handleMessage(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host);
    void handleConnectionRequest(std::span<const uint8_t> message, Microseconds now, ConnectionHost& host);
    void handleAccepted(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host);
    void handleNewIncoming(std::vector<uint8_t>& message, Microseconds now, ConnectionHost& host);
    // The one path for a change of state; false when the table has no row for the event.
    bool apply(SlotEvent event);
    void becomeConnected(SlotEvent event, Microseconds now, const ConnectionHost& host);
    void sendPing(PacketReliability reliability, Microseconds now);
    // sent: our time echoed back; remote: the remote clock when it answered.
    void addPingSample(WireTime sent, WireTime remote, Microseconds now);
    void convertTimestamp(std::vector<uint8_t>& message) const;
    void checkTimers(Microseconds now);
    void checkClosing();
    bool inHandshake() const {
        return state_ == SlotState::Unverified || state_ == SlotState::Requested ||
               state_ == SlotState::HandlingRequest || state_ == SlotState::ClosingSilently;
    }

    SystemAddress remote_;
    uint64_t remoteGuid_;
    uint16_t mtu_;
    uint16_t systemIndex_ = 0;
    SlotState state_;
    bool incoming_;
    bool notifyLocalOnClose_ = false;
    CloseOutcome outcome_ = CloseOutcome::Open;
    uint32_t timeoutMs_;   // as the application set it
    Microseconds timeout_;  // the same
    ReliabilityLayer layer_;
    std::deque<std::vector<uint8_t>> waiting_;
    size_t waitingBytes_ = 0;
    Microseconds createdAt_;
    Microseconds lastHeard_;
    Microseconds lastReliableSend_;
    Microseconds nextOccasionalPing_ = NEVER;
    struct PingSample {
        int pingMs = 0;
        int64_t clockDifferenceMs = 0;  // remote clock minus ours
    };
    std::array<PingSample, PING_HISTORY> pings_{};
    size_t pingCount_ = 0;
};

// The peer's clock in the unit the messages carry: milliseconds.
inline WireTime wireTime(Microseconds now) { return WireTime(wholeMilliseconds(now)); }

}  // namespace RakNet::detail
