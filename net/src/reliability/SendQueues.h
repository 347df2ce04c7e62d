#pragma once

// The messages of one connection waiting for the congestion window, one queue per priority.
// Queueing gives a message its ordering or sequencing index and cuts one larger than a
// fragment into fragments under one split id; every bound on what waits is kept here.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "CoreTime.h"
#include "Datagram.h"
#include "Outgoing.h"
#include "PacketPriority.h"
#include "RakNetStatistics.h"

namespace RakNet::detail {

class SendQueues {
public:
    // A message as ReliabilityLayer::send takes it, with its reliability as the code 0..7 and
    // `receipt` already 0 when none is wanted. Returns the number of messages queued (the
    // fragments when split, 0 when refused).
    size_t push(std::span<const uint8_t> data, PacketPriority priority, uint8_t reliabilityCode, uint8_t channel,
                uint32_t receipt, Microseconds now, uint32_t bitLength, bool evenIfQueueFull, size_t fragmentBytes);
    // The first message of the highest priority, or nullptr when nothing waits.
    Outgoing* front() {
        for (auto& q : queues_)
            if (!q.empty()) return &q.front();
        return nullptr;
    }
    const Outgoing* front() const { return const_cast<SendQueues*>(this)->front(); }
    // Takes front() out of its queue: consume(Outgoing&) may move from it.
    template <typename F>
    void takeFront(F&& consume) {
        for (auto& q : queues_) {
            if (q.empty()) continue;
            Outgoing& m = q.front();
            --count_;
            bytes_ -= m.heldBytes();
            if (hasReliableNumber(m.reliability)) --reliable_;
            consume(m);
            q.pop_front();
            return;
        }
    }
    // Unreliable messages queued for `timeout` or longer are dropped; onLostReceipt(receipt)
    // for each that wanted a receipt.
    template <typename F>
    void expireUnreliable(Microseconds now, Microseconds timeout, F&& onLostReceipt) {
        for (auto& queue : queues_) {
            auto expired = [&](const Outgoing& m) {
                if (hasReliableNumber(m.reliability) || now < m.queuedAt + timeout) return false;
                if (m.receipt) onLostReceipt(m.receipt);
                --count_;
                bytes_ -= m.heldBytes();
                return true;
            };
            queue.erase(std::remove_if(queue.begin(), queue.end(), expired), queue.end());
        }
    }

    size_t count() const { return count_; }
    size_t reliableCount() const { return reliable_; }
    size_t bytesHeld() const { return bytes_; }
    // messageInSendBuffer and bytesInSendBuffer of RakNetStatistics.
    void fillStatistics(RakNetStatistics& out) const;
    void startCountersAt(uint32_t first);

private:
    std::array<std::deque<Outgoing>, NUMBER_OF_PRIORITIES> queues_;
    size_t count_ = 0;     // fragments count one each
    size_t bytes_ = 0;
    size_t reliable_ = 0;  // of them reliable
    std::array<uint32_t, ORDERING_CHANNELS> ordering_{};
    std::array<uint32_t, ORDERING_CHANNELS> sequencing_{};
    uint16_t nextSplitId_ = 0;
};

}  // namespace RakNet::detail
