/*
 * Fixes each message's wire reliability and indexes as it is queued, and raises the count, byte
 * and reliable totals that takeFront and expireUnreliable in the header bring down again. push()
 * makes all its refusals before it touches a counter, so a refused message leaves no gap in a
 * channel's ordering. As indexes are given here and not at sending, the order on a channel follows
 * the calls to push(), even across priorities.
 */
#include "SendQueues.h"

#include <algorithm>

#include "ReliabilityLimits.h"
#include "SequenceNumbers.h"

namespace RakNet::detail {

namespace {

// The receipt kinds share the wire value of their plain kind, as the receipt number is kept apart
// in Outgoing::receipt; other codes go through unchanged.
uint8_t wireReliability(uint8_t r) {
    switch (r) {
    case UNRELIABLE_WITH_ACK_RECEIPT: return WIRE_UNRELIABLE;
    case RELIABLE_WITH_ACK_RECEIPT: return WIRE_RELIABLE;
    case RELIABLE_ORDERED_WITH_ACK_RECEIPT: return WIRE_RELIABLE_ORDERED;
    default: return r;
    }
}

}  // namespace

size_t SendQueues::push(std::span<const uint8_t> data, PacketPriority priority, uint8_t code, uint8_t channel,
                        uint32_t receipt, Microseconds now, uint32_t bitLength, bool evenIfQueueFull,
                        size_t fragmentBytes) {
    if (data.empty() || data.size() > MAX_SEND_MESSAGE_BYTES) return 0;
    if (priority < IMMEDIATE_PRIORITY || priority >= NUMBER_OF_PRIORITIES) return 0;
    if (code >= NUMBER_OF_RELIABILITIES) return 0;
    channel = clampChannel(channel);  // the one place a channel past 31 becomes 0
    uint8_t r = wireReliability(code);

    const bool split = data.size() > fragmentBytes;
    // Rounds up: 2500 bytes at 1000 a fragment give (2500 + 999) / 1000 = 3 pieces, of 1000, 1000
    // and 500 bytes.
    const size_t pieces = split ? (data.size() + fragmentBytes - 1) / fragmentBytes : 1;
    if (!evenIfQueueFull && (count_ + pieces > MAX_QUEUED_MESSAGES || bytes_ + data.size() > MAX_QUEUED_BYTES))
        return 0;
    if (split && bitLength != 0) bitLength = 0;  // a custom bit length only makes sense unsplit
    if (bitLength != 0 && (bitLength + 7) / 8 != data.size()) return 0;
    if (split) {
        // Fragments must all arrive: unreliable kinds travel reliably when split.
        if (r == WIRE_UNRELIABLE) r = WIRE_RELIABLE;
        if (r == WIRE_UNRELIABLE_SEQUENCED) r = WIRE_RELIABLE_SEQUENCED;
    }

    Outgoing base;
    base.reliability = r;
    base.channel = channel;
    base.receipt = receipt;
    base.queuedAt = now;
    // An ordered message uses up an ordering index and restarts the channel's sequencing at 0. A
    // sequenced one carries the index the next ordered message will get, without using it up.
    if (r == WIRE_RELIABLE_ORDERED) {
        base.orderingIndex = ordering_[channel];
        ordering_[channel] = seqAdd(ordering_[channel], 1);
        sequencing_[channel] = 0;
    } else if (hasSequencingIndex(r)) {
        base.orderingIndex = ordering_[channel];
        base.sequencingIndex = sequencing_[channel];
        sequencing_[channel] = seqAdd(sequencing_[channel], 1);
    }
    auto& queue = queues_[priority];
    if (!split) {
        base.data.assign(data.begin(), data.end());
        // 16 bits hold the length of at most 8191 bytes (65528 bits); 8192 would wrap to 0, so
        // fragmentBytes must stay below that.
        base.bitLength = uint16_t(bitLength ? bitLength : data.size() * 8);
        queue.push_back(std::move(base));
    } else {
        base.split = true;
        base.splitCount = uint32_t(pieces);
        base.splitId = nextSplitId_++;
        for (size_t i = 0; i < pieces; ++i) {
            Outgoing f = base;
            const size_t begin = i * fragmentBytes;
            const size_t len = std::min(fragmentBytes, data.size() - begin);
            f.data.assign(data.begin() + begin, data.begin() + begin + len);
            f.bitLength = uint16_t(len * 8);
            f.splitIndex = uint32_t(i);
            queue.push_back(std::move(f));
        }
    }
    count_ += pieces;
    // Must equal the sum of heldBytes() over the queued pieces, which is what leaves bytes_ when
    // they go; otherwise the total drifts.
    bytes_ += data.size() + pieces * sizeof(Outgoing);
    if (hasReliableNumber(r)) reliable_ += pieces;
    return pieces;
}

// Counts payload only, so the byte figures add up to less than bytesHeld().
void SendQueues::fillStatistics(RakNetStatistics& out) const {
    for (size_t p = 0; p < NUMBER_OF_PRIORITIES; ++p) {
        out.messageInSendBuffer[p] = unsigned(queues_[p].size());
        double bytes = 0;
        for (const auto& m : queues_[p]) bytes += double(m.data.size());
        out.bytesInSendBuffer[p] = bytes;
    }
}

void SendQueues::startCountersAt(uint32_t first) {
    ordering_.fill(first);
    sequencing_.fill(first);
    nextSplitId_ = uint16_t(first);
}

}  // namespace RakNet::detail
