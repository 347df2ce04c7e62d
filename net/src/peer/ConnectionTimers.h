#pragma once

// One connection's clocks, and what falls due on them: the end of an unfinished handshake,
// the time-out of a remote gone silent, the keep-alive without which a vanished remote is
// never noticed, occasional pings, and the end of a closing connection whatever the remote
// still sends. The connection says what it is doing; the timers say what is due and when.

#include <algorithm>
#include <cstdint>

#include "ConnectionStates.h"
#include "CoreTime.h"
#include "PacketPriority.h"

namespace RakNet::detail {

// A slot unverified, requested or handling a request for longer than this is dropped.
constexpr Microseconds HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
// An outgoing connection whose request has been ACKed pings this often until ACCEPTED comes.
// A responder that sends an unproven address no more than a few times what it received (as
// this peer does, see ReturnPathProof.h) would otherwise be left, once its ACCEPTED and a proof
// ping are lost, with nothing to answer and no budget to send: these pings give it both.
// RakNet 4.081 answers them in that state as at any time after the request.
constexpr Microseconds REQUESTED_PING_INTERVAL = std::chrono::milliseconds(500);
// SetOccasionalPing(true) pings each connected system this often.
constexpr Microseconds OCCASIONAL_PING_INTERVAL = std::chrono::seconds(5);
// A connection closing (its notification sent, or the remote's received) ends after this
// whatever the remote still sends: the notification and its ACK cross any working path well
// within it, and a remote that never ACKs must not keep a slot.
constexpr Microseconds CLOSING_TIMEOUT = std::chrono::milliseconds(800);

class ConnectionTimers {
public:
    ConnectionTimers(uint32_t timeoutMs, Microseconds now)
        : timeout_(fromMilliseconds(timeoutMs)),
          createdAt_(now),
          lastHeard_(now),
          lastReliableSend_(now),
          nextRequestedPing_(now + REQUESTED_PING_INTERVAL) {}

    Microseconds createdAt() const { return createdAt_; }
    uint32_t timeoutMs() const { return uint32_t(wholeMilliseconds(timeout_)); }
    void setTimeoutMs(uint32_t ms) { timeout_ = fromMilliseconds(ms); }
    void heard(Microseconds now) { lastHeard_ = now; }
    // A message went to the layer: a reliable one puts the keep-alive off.
    void sent(PacketReliability r, Microseconds now) {
        if (r == RELIABLE || r == RELIABLE_ORDERED || r == RELIABLE_SEQUENCED || r == RELIABLE_WITH_ACK_RECEIPT ||
            r == RELIABLE_ORDERED_WITH_ACK_RECEIPT)
            lastReliableSend_ = now;
    }

    // Just connected: the occasional pings start now, if they are on.
    void startOccasionalPings(bool on, Microseconds now) { nextOccasionalPing_ = on ? now : NEVER; }
    // Connected: an occasional ping is due now (the next one is then counted from now).
    bool occasionalPingDue(bool on, Microseconds now) {
        if (!on) {
            nextOccasionalPing_ = NEVER;
            return false;
        }
        if (nextOccasionalPing_ == NEVER) nextOccasionalPing_ = now;
        if (now < nextOccasionalPing_) return false;
        nextOccasionalPing_ = now + OCCASIONAL_PING_INTERVAL;
        return true;
    }
    // Requested: a waiting ping is due now (the next one is then counted from now).
    bool requestedPingDue(Microseconds now) {
        if (now < nextRequestedPing_) return false;
        nextRequestedPing_ = now + REQUESTED_PING_INTERVAL;
        return true;
    }
    // Connected: with nothing reliable in flight, a keep-alive is due half the time-out after
    // the last reliable send. The timer moves on even if the keep-alive is refused.
    bool keepAliveDue(bool reliableInFlight, Microseconds now) {
        if (reliableInFlight || elapsed(now, lastReliableSend_) <= timeout_ / 2) return false;
        lastReliableSend_ = now;
        return true;
    }
    bool handshakeExpired(Microseconds now) const { return elapsed(now, createdAt_) >= HANDSHAKE_TIMEOUT; }
    // Closing for CLOSING_TIMEOUT; the closing clock starts with the first call in a closing state.
    bool closingExpired(SlotState state, Microseconds now) {
        if (!isClosingState(state)) return false;
        if (closingSince_ == NEVER) closingSince_ = now;
        return elapsed(now, closingSince_) >= CLOSING_TIMEOUT;
    }
    // Reliable data in flight and the remote silent for longer than the time-out.
    bool timedOut(bool reliableInFlight, Microseconds now) const {
        return reliableInFlight && elapsed(now, lastHeard_) > timeout_;
    }
    // reliableInFlight: reliable data waits for its ACK; occasionalPing: SetOccasionalPing is on.
    Microseconds nextDeadline(SlotState state, bool reliableInFlight, bool occasionalPing) const {
        constexpr Microseconds AFTER(1);  // the time-out and the keep-alive wait for more than their spans
        Microseconds d = NEVER;
        if (isHandshakeState(state)) d = std::min(d, createdAt_ + HANDSHAKE_TIMEOUT);
        if (isClosingState(state))
            d = std::min(d, closingSince_ == NEVER ? Microseconds{} : closingSince_ + CLOSING_TIMEOUT);
        if (reliableInFlight) d = std::min(d, lastHeard_ + timeout_ + AFTER);
        if (state == SlotState::Requested) d = std::min(d, nextRequestedPing_);
        if (state == SlotState::Connected) {
            if (occasionalPing) d = std::min(d, nextOccasionalPing_ == NEVER ? Microseconds{} : nextOccasionalPing_);
            if (!reliableInFlight) d = std::min(d, lastReliableSend_ + timeout_ / 2 + AFTER);
        }
        return d;
    }

private:
    // Time from `since` to `now`, zero if the clock reading is older.
    static Microseconds elapsed(Microseconds now, Microseconds since) {
        return now > since ? now - since : Microseconds{};
    }

    Microseconds timeout_;  // as the application set it, in whole milliseconds
    Microseconds createdAt_;
    Microseconds lastHeard_;
    Microseconds lastReliableSend_;
    Microseconds nextRequestedPing_;
    Microseconds nextOccasionalPing_ = NEVER;
    Microseconds closingSince_ = NEVER;
};

}  // namespace RakNet::detail
