#pragma once

// The send side of one connection's reliability layer: the send queues; datagram and reliable
// numbers; the reliable messages in flight and their resends; the sent datagrams that ACKs and
// NAKs name; the receipts; the round-trip estimate and the congestion window. What it shares
// with the receive side (drops, metrics, the clock) every call that needs it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "CoreTime.h"
#include "Datagram.h"
#include "Outgoing.h"
#include "PacketPriority.h"
#include "RakNetStatistics.h"
#include "ReceiptQueue.h"
#include "ReliabilityCongestion.h"
#include "ReliabilityLimits.h"
#include "ReliabilityShared.h"
#include "ResendBuffer.h"
#include "SendPolicy.h"
#include "SendQueues.h"
#include "SequenceRing.h"

namespace RakNet::detail {

using Datagrams = std::vector<std::vector<uint8_t>>;

// The sizes a connection's MTU gives its datagrams.
struct DatagramSizes {
    explicit DatagramSizes(uint16_t mtu);
    size_t maxDatagramBytes;  // largest UDP payload
    size_t messageArea;       // message bytes per data datagram
    size_t fragmentBytes;     // payload per fragment; larger messages are split
};

class ReliabilitySend {
public:
    explicit ReliabilitySend(uint16_t mtu);

    // ReliabilityLayer::send, with the reliability as its code 0..7.
    bool enqueue(ReliabilityShared& shared, std::span<const uint8_t> data, PacketPriority priority,
                 uint8_t reliabilityCode, uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                 bool evenIfQueueFull);
    // The timers that send nothing: unreliable messages expire, unreliable receipts are lost.
    void runTimers(ReliabilityShared& shared, Microseconds now);
    // The resends that are due, then queued messages as far as the window allows.
    void writeDatagrams(ReliabilityShared& shared, Microseconds now, Datagrams& out);
    // Only the queued messages (ReliabilityLayer::sendQueuedAtOnce); false, writing nothing,
    // when none is queued or a resend is due.
    bool writeQueuedAtOnce(ReliabilityShared& shared, Microseconds now, Datagrams& out);
    // A valid ACK or NAK from the remote system. One that names a datagram number this side
    // never sent changes nothing (an honest receiver names only what it received): false.
    bool receiveAckNak(ReliabilityShared& shared, const AckNak& an, Microseconds now);

    // The earliest time at which a send or a timer of this side is due; NEVER when none.
    Microseconds nextUpdateTime(Microseconds latestNow) const;
    bool nextReceipt(uint32_t& receipt, bool& acked) { return receipts_.next(receipt, acked); }
    bool hasUnackedReliable() const { return resend_.count() > 0 || queues_.reliableCount() > 0; }
    bool isIdle() const { return resend_.count() == 0 && queues_.count() == 0; }
    const DatagramSizes& sizes() const { return sizes_; }
    // The send buffers, the resend buffer and the message counts of RakNetStatistics.
    void fillStatistics(RakNetStatistics& out) const;
    const RoundTripEstimator& roundTrip() const { return rtt_; }
    void setUnreliableTimeout(uint32_t milliseconds);
    void setSendPolicy(const SendPolicy& policy);
    size_t bytesHeld() const { return queues_.bytesHeld() + resend_.heldBytes(); }
    void startCountersAt(uint32_t first);

private:
    // A sent datagram, remembered for the ACK or NAK that names it.
    struct SentDatagram {
        bool used = false;   // sent and neither ACKed nor forgotten
        bool naked = false;  // an honest receiver NAKs a datagram once; repeats cost nothing
        uint32_t number = 0;
        Microseconds sentAt{};
        std::vector<uint32_t> reliables;
        std::vector<uint32_t> unreliableReceipts;
    };

    void expireUnreliable(ReliabilityShared& shared, Microseconds now);
    void checkReceiptLosses(ReliabilityShared& shared, Microseconds now);
    void startUpdate();
    void sendResends(ReliabilityShared& shared, Microseconds now, Datagrams& out);
    void sendNew(ReliabilityShared& shared, Microseconds now, Datagrams& out);
    // Moves queued messages into datagrams; true when it stopped at the per-update budget.
    bool sendQueued(ReliabilityShared& shared, Microseconds now, size_t budget, Datagrams& out);
    bool canStartNew(const Outgoing& m) const;
    void addToDatagram(ReliabilityShared& shared, const Outgoing& m, Datagrams& out);
    void flushDatagram(ReliabilityShared& shared, Microseconds now, Datagrams& out);
    // Every number of every range was sent at some time.
    bool namesOnlySent(const AckNak& an) const;
    void onAcked(ReliabilityShared& shared, SentDatagram& dg, Microseconds now);
    void onNaked(SentDatagram& dg, Microseconds now);
    void inferLosses(const AckNak& an, Microseconds now);
    void sendTailLossProbe(Microseconds now);
    void addRepairCopies(Microseconds now);
    // Reliable number r, in datagram `naked`, also went in a later datagram whose fate is
    // not known yet: its ACK or NAK will settle r.
    bool repairCopyOnItsWay(uint32_t r, uint32_t naked);

    DatagramSizes sizes_;

    SendQueues queues_;
    uint32_t nextDatagram_ = 0;
    uint32_t datagramsSent_ = 0;  // saturates at the history size
    // Saturates at SEQUENCE_MODULUS: the numbers used so far are the ones just below
    // nextDatagram_, this many of them.
    uint32_t datagramsEverSent_ = 0;
    uint32_t nextReliable_ = 0;

    ResendBuffer resend_;
    SequenceRing<SentDatagram, SENT_DATAGRAM_HISTORY> history_;
    std::deque<uint32_t> receiptLossChecks_;  // datagrams with unreliable receipts, in send order
    ReceiptQueue receipts_;

    RoundTripEstimator rtt_;
    SlidingWindow window_;
    bool backlog_ = false;
    Microseconds pacedUntil_{};
    Microseconds unreliableTimeout_ = fromMilliseconds(DEFAULT_UNRELIABLE_TIMEOUT_MS);
    Microseconds nextExpiryCheck_{};
    SendPolicy policy_;
    // The newest data datagrams holding reliable messages sent for the first time, newest
    // first: the first is the one a tail-loss probe repeats; repair copies carry their messages.
    std::array<uint32_t, REPAIR_DEPTH> newestNew_{};
    size_t newestNewCount_ = 0;
    // When the probe goes if no ACK has named that datagram by then (NEVER: no probe waits).
    Microseconds probeAt_ = NEVER;
    // Repair copies are made until then: a while after the last loss seen.
    Microseconds repairUntil_{};

    // The datagram being filled.
    std::vector<uint8_t> current_;
    std::vector<uint32_t> currentReliables_;
    std::vector<uint32_t> currentReceipts_;
    bool currentHasNewReliable_ = false;  // a reliable message sent for the first time
    bool firstInUpdate_ = true;
    size_t bytesThisUpdate_ = 0;

    uint64_t messagesSent_ = 0, messagesResent_ = 0, messagesCopied_ = 0;
};

}  // namespace RakNet::detail
