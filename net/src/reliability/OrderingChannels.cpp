/*
 * Decides whether a numbered message on a channel goes out now, waits or is dropped. receive()
 * measures how far its ordering index lies ahead of the channel's expected one: behind is dropped,
 * ahead is stored in the sorted map, and level is delivered. Only an ordered message moves the
 * channel on, and it then releases the stored messages it unblocks. The held counters span all
 * channels and must change with every insertion and removal, since isHeldBackFull() relies on
 * them.
 */
#include "OrderingChannels.h"

#include "SequenceNumbers.h"

namespace RakNet::detail {

namespace {
constexpr size_t HELD_OVERHEAD = sizeof(SequencedMessage) + 64;  // map node bookkeeping, roughly
bool isOrdered(uint8_t reliability) { return reliability == WIRE_RELIABLE_ORDERED; }
size_t heldCost(const SequencedMessage& m) { return m.data.size() + HELD_OVERHEAD; }
}  // namespace

void OrderingChannels::startAt(uint32_t first) {
    for (auto& ch : channels_) {
        // expectedLong stays at 0: keys are only compared with each other and with it, so its
        // starting point does not matter.
        ch.expected = first & SEQUENCE_MASK;
        ch.acceptableSequence = first & SEQUENCE_MASK;
    }
}

void OrderingChannels::advance(Channel& ch) {
    ch.expected = seqAdd(ch.expected, 1);
    ++ch.expectedLong;
    ch.acceptableSequence = 0;  // the sender restarts sequencing after each ordered message
}

bool OrderingChannels::wouldHold(uint8_t channel, uint32_t orderingIndex) const {
    if (channel >= ORDERING_CHANNELS) return false;
    // Distance 0 is the next message itself, and half the number range or more means an older one,
    // so neither would be held.
    const uint32_t ahead = seqDistance(channels_[channel].expected, orderingIndex);
    return ahead > 0 && ahead < SEQUENCE_HALF;
}

bool OrderingChannels::isNext(uint8_t channel, uint32_t orderingIndex) const {
    return channel < ORDERING_CHANNELS && channels_[channel].expected == (orderingIndex & SEQUENCE_MASK);
}

bool OrderingChannels::isHeldBackFull(size_t messages, size_t bytes) const {
    return heldCount_ + messages > limits_.heldBackMessages ||
           heldBytes_ + bytes + messages * HELD_OVERHEAD > limits_.heldBackBytes;
}

void OrderingChannels::deliverSequenced(Channel& ch, SequencedMessage&& m, std::deque<ReadyMessage>& out,
                                        DropCounters& drops) {
    if (!seqNewerOrEqual(m.sequencingIndex, ch.acceptableSequence)) {
        drops.add(DropReason::StaleMessage);  // a newer one was delivered
        return;
    }
    // Skipped indexes are given up: after 0 and then 3, the next acceptable is 4, and a late 1 or
    // 2 is stale.
    ch.acceptableSequence = seqAdd(m.sequencingIndex, 1);
    out.push_back({std::move(m.data), m.reliability});
}

void OrderingChannels::receive(SequencedMessage&& m, std::deque<ReadyMessage>& out, DropCounters& drops) {
    if (m.channel >= ORDERING_CHANNELS) {
        drops.add(DropReason::MalformedMessage);
        return;
    }
    Channel& ch = channels_[m.channel];
    const uint32_t ahead = seqDistance(ch.expected, m.orderingIndex);
    if (ahead >= SEQUENCE_HALF) {
        drops.add(DropReason::StaleMessage);  // older than what was delivered
        return;
    }

    if (ahead > 0) {
        // Taken before the move below empties m.data, so that the same amount is subtracted on
        // release.
        const size_t cost = heldCost(m);
        if (!hasReliableNumber(m.reliability) && isHeldBackFull(1, m.data.size())) {
            drops.add(DropReason::OrderingLimit);
            return;
        }
        const bool ordered = isOrdered(m.reliability);
        // With expectedLong 10 and a message 3 ahead, the key starts with 13. False sorts before
        // true, which puts sequenced messages ahead of the ordered one.
        Key key{ch.expectedLong + ahead, ordered, ordered ? 0 : m.sequencingIndex};
        ch.held.emplace(key, std::move(m));
        ++heldCount_;
        heldBytes_ += cost;
        return;
    }

    if (!isOrdered(m.reliability)) {
        deliverSequenced(ch, std::move(m), out, drops);
        return;
    }
    out.push_back({std::move(m.data), m.reliability});
    advance(ch);
    // Stops at the first gap: with 6 and 8 held, an ordered 5 releases 6 and leaves 8 waiting for
    // 7. Sequenced messages do not advance the channel, so the loop goes on to the ordered one of
    // the same index.
    while (!ch.held.empty() && std::get<0>(ch.held.begin()->first) == ch.expectedLong) {
        auto node = ch.held.extract(ch.held.begin());
        SequencedMessage& next = node.mapped();
        --heldCount_;
        heldBytes_ -= heldCost(next);
        if (isOrdered(next.reliability)) {
            out.push_back({std::move(next.data), next.reliability});
            advance(ch);
        } else {
            deliverSequenced(ch, std::move(next), out, drops);
        }
    }
}

}  // namespace RakNet::detail
