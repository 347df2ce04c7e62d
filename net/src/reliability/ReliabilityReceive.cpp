#include "ReliabilityReceive.h"

#include <algorithm>
#include <iterator>

#include "SequenceNumbers.h"

namespace RakNet::detail {

namespace {

// Sorted, merged ranges of a number list (no range crosses 0xFFFFFF -> 0).
void sortAndMerge(std::vector<NumberRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.start < b.start; });
    size_t w = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (w > 0 && ranges[i].start <= ranges[w - 1].end + 1) {
            ranges[w - 1].end = std::max(ranges[w - 1].end, ranges[i].end);
        } else {
            ranges[w++] = ranges[i];
        }
    }
    ranges.resize(w);
}

// Appends r to a list of ranges, joined to the last one when it follows it; false when the
// list is at its limit.
bool addRange(std::vector<NumberRange>& ranges, size_t limit, NumberRange r) {
    if (!ranges.empty() && ranges.back().end != SEQUENCE_MASK && r.start == ranges.back().end + 1) {
        ranges.back().end = r.end;
        return true;
    }
    if (ranges.size() >= limit) return false;
    ranges.push_back(r);
    return true;
}

}  // namespace

ReliabilityReceive::ReliabilityReceive(const ReceiveLimits& limits, size_t maxDatagramBytes)
    : limits_(limits), maxDatagramBytes_(maxDatagramBytes), splits_(limits), ordering_(limits) {}

// ---------------------------------------------------------------- datagrams

bool ReliabilityReceive::receiveData(ReliabilityShared& shared, std::span<const uint8_t> d, Microseconds now,
                                     size_t sharedRoom) {
    const auto dh = decodeDataHeader(d);
    if (!dh) {
        shared.drops.add(DropReason::MalformedDatagram);
        return false;
    }
    const uint32_t n = dh->number;
    const uint32_t ahead = seqDistance(expectedDatagram_, n);
    // RakNet peers reject a whole ACK that names 0xFFFFFF, so that number is never ACKed;
    // the sender resends its reliable content in another datagram.
    const bool ackable = n != SEQUENCE_MASK;
    if (ackable && pendingAcks_.size() >= MAX_PENDING_ACK_RANGES &&
        !(pendingAcks_.back().end != SEQUENCE_MASK && pendingAcks_.back().end + 1 == n)) {
        shared.drops.add(DropReason::AckRangeLimit);  // ignored unACKed, the sender will resend
        return false;
    }
    const bool isNew = ahead < SEQUENCE_HALF;
    if (isNew && ahead > plausibleJump(now)) {
        shared.drops.add(DropReason::DatagramJump);
        return false;
    }
    if (!isNew && seqDistance(n, expectedDatagram_) > DATAGRAM_DUPLICATE_WINDOW) {
        shared.drops.add(DropReason::StaleDatagram);  // too old to tell: resent if reliable
        return false;
    }
    // A duplicate datagram is ACKed again, and only its reliable messages not received yet are
    // taken: unlike RakNet, its unreliable ones are not delivered twice, and as the first
    // datagram of that number may have been forged, the real one's reliable content is not
    // lost with it.
    const bool duplicate = !isNew && receivedDatagrams_.test(n);

    parsed_.clear();
    MessageReader reader(d.subspan(DATAGRAM_HEADER_BYTES));
    WireMessage m;
    while (reader.next(m))
        if (!duplicate || (hasReliableNumber(m.reliability) && isNewReliable(m.reliableNumber))) parsed_.push_back(m);
    if (reader.garbage() && !duplicate) shared.drops.add(DropReason::MalformedMessage);
    // Decided before the datagram is ACKed: what would not fit is asked for again.
    const Admission a = admit(sharedRoom);
    if (a.refuse) {
        starved_ = starved_ || a.sharedRoomShort;
        ignore(shared, parsed_, a.reason, now);
        if (a.neverDeliverable) broken_ = true;
        return !a.neverDeliverable;  // a sender held back by our room is still alive
    }

    noteReceived(n, ahead, isNew, now);
    lastTakenAt_ = now;
    if (duplicate) shared.drops.add(DropReason::DuplicateDatagram);
    for (const WireMessage& message : parsed_) handleMessage(shared, message, now);
    return true;
}

uint32_t ReliabilityReceive::plausibleJump(Microseconds now) const {
    if (lastTakenAt_ == Microseconds{}) return MAX_DATAGRAM_JUMP;  // nothing heard yet
    const Microseconds since = std::min(now > lastTakenAt_ ? now - lastTakenAt_ : Microseconds{}, SECOND);
    const uint64_t reach = DATAGRAM_JUMP_SLACK + uint64_t(since.count()) * MAX_SENDER_DATAGRAMS_PER_SECOND /
                                                     uint64_t(Microseconds(SECOND).count());
    return uint32_t(std::min<uint64_t>(reach, MAX_DATAGRAM_JUMP));
}

// Datagram n is taken: the gap below it is NAKed, it is marked received and its ACK waits.
void ReliabilityReceive::noteReceived(uint32_t n, uint32_t ahead, bool isNew, Microseconds now) {
    if (isNew) {
        if (ahead > 0) {
            const uint32_t naked = std::min(ahead, MAX_NAK_PER_GAP);
            const uint32_t first = seqAdd(n, SEQUENCE_MODULUS - naked);
            const uint32_t last = seqAdd(n, SEQUENCE_MASK);  // n - 1
            if (first <= last) {
                addRange(pendingNaks_, MAX_PENDING_NAK_RANGES, {first, last});
            } else {
                addRange(pendingNaks_, MAX_PENDING_NAK_RANGES, {first, SEQUENCE_MASK});
                addRange(pendingNaks_, MAX_PENDING_NAK_RANGES, {0, last});
            }
        }
        if (ahead >= DATAGRAM_DUPLICATE_WINDOW) {
            receivedDatagrams_.clearAll();
        } else {
            for (uint32_t k = 0; k <= ahead; ++k) receivedDatagrams_.clear(seqAdd(expectedDatagram_, k));
        }
        expectedDatagram_ = seqAdd(n, 1);
    }
    receivedDatagrams_.set(n);
    if (n != SEQUENCE_MASK) {  // never ACKed: see receiveData
        if (pendingAcks_.empty()) oldestPendingAck_ = now;
        addRange(pendingAcks_, MAX_PENDING_ACK_RANGES, {n, n});  // room checked in receiveData
        ++datagramsAwaitingAck_;
    }
}

ReliabilityReceive::Admission ReliabilityReceive::admit(size_t sharedRoom) const {
    Admission a;
    size_t newMessages = 0;
    size_t heldMessages = 0, heldBytes = 0;
    bool advancesOrdering = false;
    size_t splitsStarting = 0, splitBooking = 0, splitFreed = 0;
    uint16_t startedHere[64];  // split ids this datagram starts (a datagram holds fewer)
    size_t startedCount = 0;
    auto refuse = [&](DropReason r, bool never = false) {
        a.refuse = true;
        a.reason = r;
        a.neverDeliverable = never;
        return a;
    };

    for (const WireMessage& m : parsed_) {
        if (m.reliability > WIRE_RELIABLE_SEQUENCED) continue;  // dropped as malformed, needs no room
        const bool reliable = hasReliableNumber(m.reliability);
        if (reliable) {
            const uint32_t dist = seqDistance(reliableBase_, m.reliableNumber);
            if (dist >= SEQUENCE_HALF) continue;  // delivered before: dropped as a duplicate
            if (dist >= RELIABLE_HOLE_WINDOW) return refuse(DropReason::ReliableWindow);
            if (receivedReliables_.test(m.reliableNumber)) continue;  // a duplicate
        }
        ++newMessages;
        size_t wholeBytes = m.payload.size();
        if (m.split) {
            if (!splits_.countFits(m.splitCount)) {
                if (reliable) return refuse(DropReason::SplitLimit, true);
                continue;
            }
            const bool started = splits_.isStarted(m.splitId) ||
                                 std::find(startedHere, startedHere + startedCount, m.splitId) !=
                                     startedHere + startedCount;
            if (!started && reliable) {
                if (startedCount == std::size(startedHere)) return refuse(DropReason::SplitLimit);
                startedHere[startedCount++] = m.splitId;
                ++splitsStarting;
                splitBooking += SplitReassembly::booking(m.splitCount);
            }
            wholeBytes = splits_.bytesIfCompletedBy(m);
            if (wholeBytes > 0) splitFreed += SplitReassembly::booking(m.splitCount);
            else continue;  // not complete with this fragment: nothing for ordering yet
        }
        if (!hasOrderingIndex(m.reliability)) continue;
        if (m.reliability == WIRE_RELIABLE_ORDERED && ordering_.isNext(m.channel, m.orderingIndex))
            advancesOrdering = true;
        if (reliable && ordering_.wouldHold(m.channel, m.orderingIndex)) {
            ++heldMessages;
            heldBytes += wholeBytes;
        }
    }
    if (splitsStarting > 0 && !splits_.roomToStart(splitsStarting, splitBooking, splitFreed))
        return refuse(DropReason::SplitLimit);
    if (splitsStarting > 0 && splitBooking > splitFreed && splitBooking - splitFreed > sharedRoom) {
        refuse(DropReason::SplitLimit);
        a.sharedRoomShort = true;
        return a;
    }
    // The datagram that carries a channel's next message is always taken: it is what frees
    // the buffer, and an honest sender may pack it with messages that must wait.
    if (heldMessages > 0 && !advancesOrdering && ordering_.isHeldBackFull(heldMessages, heldBytes))
        return refuse(DropReason::OrderingLimit);
    if (heldMessages > 0 && !advancesOrdering && heldBytes > sharedRoom) {
        refuse(DropReason::OrderingLimit);
        a.sharedRoomShort = true;
        return a;
    }
    if (newMessages > 0 && (ready_.size() + waitingOutside_ >= limits_.readyMessages ||
                            readyBytes_ + waitingOutsideBytes_ >= limits_.readyBytes))
        return refuse(DropReason::QueueFull);
    return a;
}

void ReliabilityReceive::ignore(ReliabilityShared& shared, std::span<const WireMessage> messages, DropReason reason,
                                Microseconds now) {
    shared.drops.add(reason);
    uint64_t bytes = 0;
    for (const auto& m : messages) bytes += m.payload.size();
    shared.metrics.add(USER_MESSAGE_BYTES_RECEIVED_IGNORED, bytes, now);
}

// ---------------------------------------------------------------- messages

bool ReliabilityReceive::isNewReliable(uint32_t number) const {
    return seqDistance(reliableBase_, number) < SEQUENCE_HALF && !receivedReliables_.test(number);
}

bool ReliabilityReceive::acceptReliable(ReliabilityShared& shared, uint32_t number) {
    const uint32_t d = seqDistance(reliableBase_, number);
    if (d < SEQUENCE_HALF && d >= RELIABLE_HOLE_WINDOW) {  // refused before the ACK; never here
        shared.drops.add(DropReason::ReliableWindow);
        return false;
    }
    if (d >= SEQUENCE_HALF || receivedReliables_.test(number)) {  // delivered before
        shared.drops.add(DropReason::DuplicateMessage);
        return false;
    }
    if (d > 0) {
        receivedReliables_.set(number);
        return true;
    }
    reliableBase_ = seqAdd(reliableBase_, 1);
    while (receivedReliables_.test(reliableBase_)) {
        receivedReliables_.clear(reliableBase_);
        reliableBase_ = seqAdd(reliableBase_, 1);
    }
    return true;
}

void ReliabilityReceive::handleMessage(ReliabilityShared& shared, const WireMessage& m, Microseconds now) {
    if (m.reliability > WIRE_RELIABLE_SEQUENCED) {  // no correct sender uses 5..7
        shared.drops.add(DropReason::MalformedMessage);
        return;
    }
    // Room and the reliable window were checked before the datagram was ACKed.
    if (hasReliableNumber(m.reliability) && !acceptReliable(shared, m.reliableNumber)) return;
    if (!m.split) {
        deliver(shared, m.reliability, m.channel, m.orderingIndex, m.sequencingIndex,
                std::vector<uint8_t>(m.payload.begin(), m.payload.end()), now);
        return;
    }
    std::vector<uint8_t> whole;
    SplitMessageFields f;
    DropReason reason = DropReason::SplitMalformed;
    switch (splits_.add(m, now, hasReliableNumber(m.reliability), whole, f, reason)) {
        case SplitReassembly::Result::Complete:
            deliver(shared, f.reliability, f.channel, f.orderingIndex, f.sequencingIndex, std::move(whole), now);
            break;
        case SplitReassembly::Result::Dropped: shared.drops.add(reason); break;
        case SplitReassembly::Result::Incomplete: break;
    }
}

void ReliabilityReceive::deliver(ReliabilityShared& shared, uint8_t reliability, uint8_t channel,
                                 uint32_t orderingIndex, uint32_t sequencingIndex, std::vector<uint8_t>&& data,
                                 Microseconds now) {
    const size_t before = ready_.size();
    if (hasOrderingIndex(reliability)) {
        const size_t heldBefore = ordering_.messagesHeld();
        ordering_.receive({reliability, channel, orderingIndex, sequencingIndex, std::move(data)}, ready_,
                          shared.drops);
        const size_t heldAfter = ordering_.messagesHeld();
        if (heldAfter < heldBefore || (heldBefore == 0 && heldAfter > 0)) heldProgress_ = now;
    } else {
        ready_.push_back({std::move(data), reliability});
    }
    for (size_t i = before; i < ready_.size(); ++i) {
        readyBytes_ += ready_[i].data.size();
        ++messagesReceived_;
        shared.metrics.add(USER_MESSAGE_BYTES_RECEIVED_PROCESSED, ready_[i].data.size(), now);
    }
}

bool ReliabilityReceive::nextMessage(std::vector<uint8_t>& out, uint8_t& reliability) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front().data);
    reliability = ready_.front().reliability;
    ready_.pop_front();
    readyBytes_ -= out.size();
    return true;
}

void ReliabilityReceive::giveUpUnfinished() {
    splits_ = SplitReassembly(limits_);
    ordering_ = OrderingChannels(limits_);
    broken_ = true;
}

// ---------------------------------------------------------------- ACKs and NAKs

void ReliabilityReceive::flushAcks(ReliabilityShared& shared, std::vector<std::vector<uint8_t>>& out) {
    flushRanges(shared, DatagramKind::Nak, pendingNaks_, out);
    flushRanges(shared, DatagramKind::Ack, pendingAcks_, out);
    datagramsAwaitingAck_ = 0;
}

void ReliabilityReceive::flushRanges(ReliabilityShared& shared, DatagramKind kind, std::vector<NumberRange>& ranges,
                                     std::vector<std::vector<uint8_t>>& out) {
    if (ranges.empty()) return;
    sortAndMerge(ranges);
    size_t done = 0;
    while (done < ranges.size()) {
        out.emplace_back();
        done += encodeAckNak(kind, std::span(ranges).subspan(done), maxDatagramBytes_, out.back());
        shared.metrics.add(ACTUAL_BYTES_SENT, out.back().size(), shared.latestNow);
    }
    ranges.clear();
}

// ---------------------------------------------------------------- queries

size_t ReliabilityReceive::bytesHeld() const {
    return splits_.bytesHeld() + ordering_.bytesHeld() + readyBytes_ +
           (pendingAcks_.size() + pendingNaks_.size()) * sizeof(NumberRange);
}

void ReliabilityReceive::startCountersAt(uint32_t first) {
    expectedDatagram_ = first;
    reliableBase_ = first;
    ordering_.startAt(first);
}

}  // namespace RakNet::detail
