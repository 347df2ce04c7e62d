#pragma once

// The receive side of one connection's reliability layer: duplicate detection of datagrams
// and reliable messages, the ACKs and NAKs owed to the remote system, split reassembly,
// ordering and sequencing, and the messages ready for the connection. What would not fit
// under a receive limit is found before the datagram is ACKed (ReliabilityLimits.h). What it
// shares with the send side (drops, metrics, the clock) every call that needs it is given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "CoreTime.h"
#include "Datagram.h"
#include "OrderingChannels.h"
#include "ReliabilityLimits.h"
#include "ReliabilityShared.h"
#include "SequenceRing.h"
#include "SplitReassembly.h"

namespace RakNet::detail {

// With an ACK delay, the second data datagram waiting for its ACK sends the ACK at once, as
// TCP's delayed ACK does: a sender whose window holds two datagrams never waits out the delay.
constexpr uint32_t ACK_AT_ONCE_DATAGRAMS = 2;

class ReliabilityReceive {
public:
    // maxDatagramBytes: the largest ACK or NAK datagram to write.
    ReliabilityReceive(const ReceiveLimits& limits, size_t maxDatagramBytes);

    // A data datagram (ReliabilityLayer::receive); true when it counts as traffic. sharedRoom:
    // what the peer's other connections leave of PEER_RECEIVE_BYTES for this one's splits and
    // held-back messages together.
    bool receiveData(ReliabilityShared& shared, std::span<const uint8_t> datagram, Microseconds now,
                     size_t sharedRoom);
    // The next message ready, and the wire reliability it arrived with.
    bool nextMessage(std::vector<uint8_t>& out, uint8_t& reliability);
    void noteWaitingOutside(size_t messages, size_t bytes) {
        waitingOutside_ = messages;
        waitingOutsideBytes_ = bytes;
    }
    // Gives up split messages incomplete for too long; reliable ones break the layer.
    void dropStaleSplits(ReliabilityShared& shared, Microseconds now) {
        if (const size_t given = splits_.dropStale(now)) {
            shared.drops.add(DropReason::SplitStale, given);
            broken_ = true;  // their fragments were ACKed: the sender will not send them again
        }
    }

    // The one place that decides when the waiting ACKs and NAKs leave: NAKs at once (the
    // sender resends sooner), ACKs once the ACK delay has passed since the oldest of them
    // arrived, or at once when a second datagram waits. NEVER when none waits.
    Microseconds acksDueAt() const {
        if (pendingAcks_.empty() && pendingNaks_.empty()) return NEVER;
        if (!pendingNaks_.empty() || datagramsAwaitingAck_ >= ACK_AT_ONCE_DATAGRAMS) return oldestPendingAck_;
        return oldestPendingAck_ + ackDelay_;
    }
    // Appends every waiting NAK and ACK as datagrams.
    void flushAcks(ReliabilityShared& shared, std::vector<std::vector<uint8_t>>& out);
    bool hasPendingAcks() const { return !pendingAcks_.empty(); }
    // The earliest time at which this side has something to do; NEVER when nothing.
    Microseconds nextUpdateTime() const { return std::min(acksDueAt(), splits_.nextStaleTime()); }
    void setAckDelay(Microseconds delay) { ackDelay_ = delay; }

    bool isBroken() const { return broken_; }
    // What this side holds of the peer's shared room (see PEER_RECEIVE_BYTES).
    size_t sharedHeld() const { return splits_.bytesBooked() + ordering_.bytesHeld(); }
    // A datagram was refused for want of shared room since the last call.
    bool takeStarved() {
        const bool starved = starved_;
        starved_ = false;
        return starved;
    }
    // The last progress of what has waited longest: a split message's latest new fragment,
    // or ordering's latest release while messages are held back; NEVER when nothing waits.
    Microseconds leastRecentProgress() const {
        return std::min(splits_.leastRecentProgress(), ordering_.messagesHeld() > 0 ? heldProgress_ : NEVER);
    }
    // Gives up everything unfinished; as it was ACKed, the layer is broken.
    void giveUpUnfinished();
    uint64_t messagesReceived() const { return messagesReceived_; }
    size_t bytesHeld() const;
    void startCountersAt(uint32_t first);

private:
    // What one received data datagram asks of the receive buffers, worked out before it is ACKed.
    struct Admission {
        bool refuse = false;
        bool neverDeliverable = false;  // reliable content no room will ever take
        DropReason reason = DropReason::QueueFull;
        bool sharedRoomShort = false;  // refused for the peer's shared room
    };

    Admission admit(size_t sharedRoom) const;
    void ignore(ReliabilityShared& shared, std::span<const WireMessage> messages, DropReason reason,
                Microseconds now);
    void noteReceived(uint32_t number, uint32_t ahead, bool isNew, Microseconds now);
    // How far ahead of the newest datagram the next one may be (DATAGRAM_JUMP_SLACK).
    uint32_t plausibleJump(Microseconds now) const;
    void handleMessage(ReliabilityShared& shared, const WireMessage& m, Microseconds now);
    // A reliable number neither received nor below the lowest one missing.
    bool isNewReliable(uint32_t number) const;
    bool acceptReliable(ReliabilityShared& shared, uint32_t number);
    void deliver(ReliabilityShared& shared, uint8_t reliability, uint8_t channel, uint32_t orderingIndex,
                 uint32_t sequencingIndex, std::vector<uint8_t>&& data, Microseconds now);
    void flushRanges(ReliabilityShared& shared, DatagramKind kind, std::vector<NumberRange>& ranges,
                     std::vector<std::vector<uint8_t>>& out);

    ReceiveLimits limits_;
    size_t maxDatagramBytes_;
    uint32_t expectedDatagram_ = 0;
    Microseconds lastTakenAt_{};  // when the last data datagram was taken; 0: none yet
    NumberBits<DATAGRAM_DUPLICATE_WINDOW> receivedDatagrams_;
    uint32_t reliableBase_ = 0;  // lowest reliable number not yet received
    NumberBits<RELIABLE_HOLE_WINDOW> receivedReliables_;
    std::vector<NumberRange> pendingAcks_;
    std::vector<NumberRange> pendingNaks_;
    Microseconds oldestPendingAck_{};
    uint32_t datagramsAwaitingAck_ = 0;
    Microseconds ackDelay_{};
    SplitReassembly splits_;
    OrderingChannels ordering_;
    std::deque<ReadyMessage> ready_;
    size_t readyBytes_ = 0;
    size_t waitingOutside_ = 0, waitingOutsideBytes_ = 0;  // taken, not yet with the application
    std::vector<WireMessage> parsed_;  // the messages of the datagram being received
    bool broken_ = false;
    bool starved_ = false;
    Microseconds heldProgress_{};  // ordering's latest release (or first hold)
    uint64_t messagesReceived_ = 0;
};

}  // namespace RakNet::detail
