#include "ReliabilitySend.h"

#include <algorithm>

#include "OfflineMessages.h"
#include "SequenceNumbers.h"

namespace RakNet::detail {

namespace {

// RakNet reserves 9 bytes of each datagram for its own header estimate (the real one is 4).
constexpr size_t DATAGRAM_HEADER_ESTIMATE = 9;
// A NAKed message goes out again at once and once more this much later, so that losing the
// resend too costs milliseconds, not another round trip (only without a backlog: a sender
// held back by its window adds nothing to it).
constexpr Microseconds NAK_COPY_DELAY = 10 * MS;
// How many datagrams below an ACKed one are looked at for losses whose NAK never came.
constexpr uint32_t LOSS_INFERENCE_LOOKBACK = 8;
// The tail-loss probe waits this many smoothed round trips after the newest datagram: a lost
// datagram with nothing behind it is NAKed by nobody, and the timeout (2 round trips, 4
// deviations and 30 ms) is much later.
constexpr double PROBE_ROUND_TRIPS = 2.0;
// ...and at least this long, the longest a RakNet receiver holds an ACK (its 10 ms update)
// and a frame of an application that reads once a frame, so an ACK on its way is seldom
// overtaken by a needless probe.
constexpr Microseconds MIN_PROBE_DELAY = std::chrono::milliseconds(20);
// Repair copies are made for this long after a NAK or a resend, and after the first datagram:
// losses come in spells (a busy link, a radio), a new path is not yet known to be clean, and
// a path that has not lost a datagram for this long carries none.
constexpr Microseconds REPAIR_AFTER_LOSS = std::chrono::seconds(10);
// ...and only from datagrams that left at least this long before: the datagrams of one burst
// (a handshake's, a frame's) travel together, are seldom lost one without the other, and on
// a clean path their ACKs are still on the way; copies among them would only arrive as
// duplicates. A steady stream's datagrams are further apart (the game's: 33 ms).
constexpr Microseconds REPAIR_MIN_AGE = std::chrono::milliseconds(10);

}  // namespace

DatagramSizes::DatagramSizes(uint16_t mtu)
    : maxDatagramBytes(std::clamp(mtu, wire::MINIMUM_MTU, wire::MAXIMUM_MTU) - wire::UDP_HEADER_ALLOWANCE),
      messageArea(maxDatagramBytes - DATAGRAM_HEADER_ESTIMATE),
      fragmentBytes(messageArea - MAX_MESSAGE_HEADER_BYTES) {}

ReliabilitySend::ReliabilitySend(uint16_t mtu) : sizes_(mtu), window_(uint32_t(sizes_.maxDatagramBytes)) {}

// ---------------------------------------------------------------- queueing and timers

bool ReliabilitySend::enqueue(ReliabilityShared& shared, std::span<const uint8_t> data, PacketPriority priority,
                              uint8_t code, uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                              bool evenIfQueueFull) {
    if (code < UNRELIABLE_WITH_ACK_RECEIPT) receipt = 0;
    const size_t pieces =
        queues_.push(data, priority, code, channel, receipt, now, bitLength, evenIfQueueFull, sizes_.fragmentBytes);
    if (pieces == 0) return false;
    if (pieces > 1 && receipt) receipts_.expectSplit(receipt, uint32_t(pieces));
    shared.metrics.add(USER_MESSAGE_BYTES_PUSHED, data.size(), now);
    return true;
}

void ReliabilitySend::runTimers(ReliabilityShared& shared, Microseconds now) {
    expireUnreliable(shared, now);
    checkReceiptLosses(shared, now);
}

void ReliabilitySend::expireUnreliable(ReliabilityShared& shared, Microseconds now) {
    const Microseconds timeout = unreliableTimeout_;
    if (timeout == Microseconds{} || now < nextExpiryCheck_) return;
    nextExpiryCheck_ = now + timeout / 2;
    queues_.expireUnreliable(now, timeout, [&](uint32_t receipt) { receipts_.push(shared.drops, receipt, false); });
}

void ReliabilitySend::checkReceiptLosses(ReliabilityShared& shared, Microseconds now) {
    const Microseconds rto = rtt_.rto();
    while (!receiptLossChecks_.empty()) {
        SentDatagram& dg = history_[receiptLossChecks_.front()];
        const bool stillWaiting = dg.used && dg.number == receiptLossChecks_.front() && !dg.unreliableReceipts.empty();
        if (stillWaiting && now < dg.sentAt + rto) break;
        if (stillWaiting) {
            for (uint32_t r : dg.unreliableReceipts) receipts_.push(shared.drops, r, false);
            dg.unreliableReceipts.clear();
        }
        receiptLossChecks_.pop_front();
    }
}

void ReliabilitySend::setUnreliableTimeout(uint32_t milliseconds) {
    unreliableTimeout_ = fromMilliseconds(milliseconds);
    nextExpiryCheck_ = {};
}

// ---------------------------------------------------------------- writing datagrams

void ReliabilitySend::startUpdate() {
    firstInUpdate_ = true;
    bytesThisUpdate_ = 0;
}

void ReliabilitySend::writeDatagrams(ReliabilityShared& shared, Microseconds now, Datagrams& out) {
    startUpdate();
    if (now >= probeAt_) sendTailLossProbe(now);
    sendResends(shared, now, out);
    sendNew(shared, now, out);
    flushDatagram(shared, now, out);
}

bool ReliabilitySend::writeQueuedAtOnce(ReliabilityShared& shared, Microseconds now, Datagrams& out) {
    if (queues_.count() == 0) return false;
    if (resend_.due(now)) return false;  // update()'s turn
    expireUnreliable(shared, now);
    const size_t before = out.size();
    startUpdate();
    sendNew(shared, now, out);  // as far as the window and the pacing allow
    return out.size() > before;
}

void ReliabilitySend::addToDatagram(ReliabilityShared& shared, const Outgoing& m, Datagrams& out) {
    if (!current_.empty() && current_.size() - DATAGRAM_HEADER_BYTES + m.wireBytes() > sizes_.messageArea)
        flushDatagram(shared, shared.latestNow, out);
    if (current_.empty()) current_.resize(DATAGRAM_HEADER_BYTES);  // patched in flushDatagram
    wire::ByteWriter w(current_);
    encodeMessage(m.wire(), w);
    if (hasReliableNumber(m.reliability)) currentReliables_.push_back(m.reliableNumber);
    else if (m.receipt) currentReceipts_.push_back(m.receipt);
}

void ReliabilitySend::flushDatagram(ReliabilityShared& shared, Microseconds now, Datagrams& out) {
    if (current_.empty()) return;
    if (datagramsEverSent_ == 0) repairUntil_ = now + REPAIR_AFTER_LOSS;
    if (currentHasNewReliable_) addRepairCopies(now);
    const uint32_t number = nextDatagram_;
    nextDatagram_ = seqAdd(nextDatagram_, 1);
    DatagramHeader h;
    h.continuousSend = !firstInUpdate_;
    h.needsBAndAS = window_.inSlowStart();
    encodeDataHeader(h, number, std::span(current_).first<DATAGRAM_HEADER_BYTES>());
    firstInUpdate_ = false;
    bytesThisUpdate_ += current_.size();
    shared.metrics.add(ACTUAL_BYTES_SENT, current_.size(), now);

    SentDatagram& dg = history_.claim(number);
    if (dg.used && !dg.unreliableReceipts.empty()) {
        for (uint32_t r : dg.unreliableReceipts) receipts_.push(shared.drops, r, false);  // forgotten unACKed
    }
    dg.used = true;
    dg.naked = false;
    dg.number = number;
    dg.sentAt = now;
    dg.reliables.assign(currentReliables_.begin(), currentReliables_.end());
    dg.unreliableReceipts.assign(currentReceipts_.begin(), currentReceipts_.end());
    if (!dg.unreliableReceipts.empty()) receiptLossChecks_.push_back(number);
    // Any datagram that leaves behind the probed one makes its receiver NAK a gap before it,
    // so the probe moves to this one, if it holds a message sent for the first time (a
    // probe's own datagram, or any resend's, would otherwise set off the next probe, and so on
    // until the timeout), or goes.
    probeAt_ = NEVER;
    if (currentHasNewReliable_) {
        std::copy_backward(newestNew_.begin(), newestNew_.end() - 1, newestNew_.end());
        newestNew_[0] = number;
        newestNewCount_ = std::min(newestNewCount_ + 1, REPAIR_DEPTH);
        const Microseconds wait =
            std::max(Microseconds(uint64_t(PROBE_ROUND_TRIPS * rtt_.estimate())), MIN_PROBE_DELAY);
        // A probe no sooner than the timeout would only repeat it.
        if (policy_.tailLossProbe && rtt_.hasSample() && wait < rtt_.rto()) probeAt_ = now + wait;
    }
    if (datagramsSent_ < SENT_DATAGRAM_HISTORY) ++datagramsSent_;
    if (datagramsEverSent_ < SEQUENCE_MODULUS) ++datagramsEverSent_;
    currentReliables_.clear();
    currentReceipts_.clear();
    currentHasNewReliable_ = false;

    out.push_back(std::move(current_));
    current_ = {};
    current_.reserve(sizes_.maxDatagramBytes);
}

void ReliabilitySend::sendResends(ReliabilityShared& shared, Microseconds now, Datagrams& out) {
    const Microseconds rto = rtt_.rto();
    while (Outgoing* m = resend_.due(now)) {
        window_.onResend(backlog_, nextDatagram_, m->naked);
        m->naked = m->copyDue;  // the NAK's second copy answers it too; later ones, the timeout
        addToDatagram(shared, *m, out);
        ++messagesResent_;
        shared.metrics.add(USER_MESSAGE_BYTES_RESENT, m->data.size(), now);
        repairUntil_ = now + REPAIR_AFTER_LOSS;
        const bool copy = m->copyDue && !backlog_;
        m->copyDue = false;
        resend_.reschedule(*m, now + (copy ? std::min(rto, NAK_COPY_DELAY) : rto));
    }
}

// The newest datagram is still unACKed a while after it left, and nothing has left behind it
// whose arrival would make the receiver NAK it: its reliable messages go once more now (the
// probe's own arrival then NAKs whatever else is missing). A NAK or the timeout may still
// send them again; the probe itself is not repeated.
void ReliabilitySend::sendTailLossProbe(Microseconds now) {
    probeAt_ = NEVER;
    if (newestNewCount_ == 0) return;
    SentDatagram* dg = history_.find(newestNew_[0]);
    if (dg == nullptr || !dg->used || dg->number != newestNew_[0]) return;
    for (uint32_t r : dg->reliables) resend_.resendAt(r, now);
}

// The datagram being closed holds new reliable messages; the room it has left takes a copy of
// each message of the newest earlier such datagrams (REPAIR_DEPTH of them, newest first) that
// is still unACKed and has not had all its copies. Nothing is copied by a sender held back by
// its window (its datagrams are full anyway), and a copy never makes the datagram larger than
// any other or sends a datagram of its own.
void ReliabilitySend::addRepairCopies(Microseconds now) {
    if (!policy_.repairCopies || now >= repairUntil_ || backlog_) return;
    for (size_t i = 0; i < newestNewCount_; ++i) {
        const SentDatagram* earlier = history_.find(newestNew_[i]);
        if (earlier == nullptr || !earlier->used || earlier->number != newestNew_[i]) continue;
        if (now < earlier->sentAt + REPAIR_MIN_AGE) continue;
        for (uint32_t r : earlier->reliables) {
            Outgoing* m = resend_.find(r);
            if (m == nullptr || m->repairCopies == REPAIR_DEPTH) continue;
            // Already in this datagram: as a resend, or copied from the other earlier one.
            if (std::find(currentReliables_.begin(), currentReliables_.end(), r) != currentReliables_.end()) continue;
            if (current_.size() - DATAGRAM_HEADER_BYTES + m->wireBytes() > sizes_.messageArea) return;
            wire::ByteWriter w(current_);
            encodeMessage(m->wire(), w);
            currentReliables_.push_back(r);
            ++m->repairCopies;
            m->repairDatagram = nextDatagram_;
            ++messagesCopied_;  // not a resend: the loss figures of the statistics stay the path's
        }
    }
}

bool ReliabilitySend::repairCopyOnItsWay(uint32_t r, uint32_t naked) {
    const Outgoing* m = resend_.find(r);
    if (m == nullptr || m->repairCopies == 0 || m->repairDatagram == naked) return false;
    const SentDatagram* copy = history_.find(m->repairDatagram);
    return copy != nullptr && copy->used && copy->number == m->repairDatagram && !copy->naked;
}

bool ReliabilitySend::canStartNew(const Outgoing& m) const {
    return !hasReliableNumber(m.reliability) || resend_.isFree(nextReliable_);
}

void ReliabilitySend::sendNew(ReliabilityShared& shared, Microseconds now, Datagrams& out) {
    if (queues_.count() == 0 || now < pacedUntil_) return;
    const bool stoppedByBudget = sendQueued(shared, now, window_.budget(resend_.unackedBytes()), out);
    flushDatagram(shared, now, out);
    backlog_ = queues_.count() > 0;
    if (stoppedByBudget && window_.budget(resend_.unackedBytes()) > 0) pacedUntil_ = now + SEND_PACING_INTERVAL;
}

bool ReliabilitySend::sendQueued(ReliabilityShared& shared, Microseconds now, size_t budget, Datagrams& out) {
    const Microseconds rto = rtt_.rto();
    while (const Outgoing* next = queues_.front()) {
        if (!canStartNew(*next)) return false;  // 512 reliable messages in flight: wait for ACKs
        const bool needsNewDatagram =
            current_.empty() || current_.size() - DATAGRAM_HEADER_BYTES + next->wireBytes() > sizes_.messageArea;
        if (needsNewDatagram && bytesThisUpdate_ + current_.size() >= budget) return true;
        queues_.takeFront([&](Outgoing& m) {
            ++messagesSent_;
            shared.metrics.add(USER_MESSAGE_BYTES_SENT, m.data.size(), now);
            if (!hasReliableNumber(m.reliability)) {
                addToDatagram(shared, m, out);
                return;
            }
            m.reliableNumber = nextReliable_;
            nextReliable_ = seqAdd(nextReliable_, 1);
            m.resendAt = now + rto;
            addToDatagram(shared, resend_.add(std::move(m)), out);
            currentHasNewReliable_ = true;
        });
    }
    return false;
}

// ---------------------------------------------------------------- ACKs and NAKs

bool ReliabilitySend::namesOnlySent(const AckNak& an) const {
    if (datagramsEverSent_ >= SEQUENCE_MODULUS) return true;
    // The numbers used are an arc of the circle that ends just below nextDatagram_; a range
    // (which never wraps) leaves it upwards only through nextDatagram_ itself.
    auto sent = [&](uint32_t k) {
        const uint32_t below = seqDistance(k, nextDatagram_);
        return below >= 1 && below <= datagramsEverSent_;
    };
    for (const auto& r : an.ranges)
        if (!sent(r.start) || !sent(r.end) || (r.start <= nextDatagram_ && nextDatagram_ <= r.end)) return false;
    return true;
}

bool ReliabilitySend::receiveAckNak(ReliabilityShared& shared, const AckNak& an, Microseconds now) {
    if (!namesOnlySent(an)) {
        shared.drops.add(DropReason::UnsentAck);
        return false;
    }
    if (datagramsSent_ == 0) return true;  // nothing remembered to match (an empty range list)
    // The history covers [nextDatagram - datagramsSent, nextDatagram - 1] on the circle: as
    // linear segments, one or two when it crosses 0xFFFFFF -> 0.
    const uint32_t oldest = seqAdd(nextDatagram_, SEQUENCE_MODULUS - datagramsSent_);
    const uint32_t newest = seqAdd(nextDatagram_, SEQUENCE_MASK);
    NumberRange segments[2];
    int segmentCount = 0;
    if (oldest <= newest) {
        segments[segmentCount++] = {oldest, newest};
    } else {
        segments[segmentCount++] = {oldest, SEQUENCE_MASK};
        segments[segmentCount++] = {0, newest};
    }
    uint32_t lookups = 0;
    for (const auto& r : an.ranges) {
        for (int s = 0; s < segmentCount; ++s) {
            const uint32_t lo = std::max(r.start, segments[s].start);
            const uint32_t hi = std::min(r.end, segments[s].end);
            for (uint32_t k = lo; k <= hi; ++k) {  // 32-bit k: no wrap at 0xFFFFFF
                if (++lookups > MAX_ACK_LOOKUPS_PER_DATAGRAM) return true;
                SentDatagram* dg = history_.find(k);
                if (dg == nullptr || !dg->used || dg->number != k) continue;
                if (an.header.kind == DatagramKind::Ack) onAcked(shared, *dg, now);
                else onNaked(*dg, now);
            }
        }
    }
    if (an.header.kind == DatagramKind::Ack) inferLosses(an, now);
    return true;
}

void ReliabilitySend::onAcked(ReliabilityShared& shared, SentDatagram& dg, Microseconds now) {
    if (!dg.reliables.empty() && now >= dg.sentAt) rtt_.addSample(now - dg.sentAt);
    for (uint32_t r : dg.reliables)
        if (const auto removed = resend_.remove(r); removed && removed->receipt)
            receipts_.reliableAcked(shared.drops, removed->receipt, removed->split);
    for (uint32_t r : dg.unreliableReceipts) receipts_.push(shared.drops, r, true);
    dg.reliables.clear();
    dg.unreliableReceipts.clear();
    dg.used = false;
    if (newestNewCount_ > 0 && dg.number == newestNew_[0]) probeAt_ = NEVER;
    window_.onAck(dg.number, backlog_);
}

void ReliabilitySend::onNaked(SentDatagram& dg, Microseconds now) {
    if (dg.naked) return;
    dg.naked = true;
    window_.onNak(backlog_);
    repairUntil_ = now + REPAIR_AFTER_LOSS;
    for (uint32_t r : dg.reliables)
        if (!repairCopyOnItsWay(r, dg.number)) resend_.resendNow(r, now);
}

// A datagram still unACKed when one sent well after it is ACKed was lost, and so was its NAK
// if none came (a NAK is sent once). Reordering on the way is allowed a quarter of a round
// trip. Only the few datagrams below each ACKed range are looked at.
void ReliabilitySend::inferLosses(const AckNak& an, Microseconds now) {
    if (!rtt_.hasSample()) return;
    const Microseconds reorderAllowance = Microseconds(uint64_t(rtt_.estimate() / 4));
    uint32_t lookups = 0;
    for (const auto& r : an.ranges) {
        const SentDatagram* laterSlot = history_.find(r.start);
        if (laterSlot == nullptr || laterSlot->number != r.start) continue;
        const SentDatagram& later = *laterSlot;
        for (uint32_t back = 1; back <= LOSS_INFERENCE_LOOKBACK; ++back) {
            if (++lookups > MAX_ACK_LOOKUPS_PER_DATAGRAM) return;
            const uint32_t k = seqAdd(r.start, SEQUENCE_MODULUS - back);
            SentDatagram* dg = history_.find(k);
            if (dg == nullptr || !dg->used || dg->number != k || dg->reliables.empty()) continue;
            if (dg->sentAt + reorderAllowance <= later.sentAt) onNaked(*dg, now);
        }
    }
}

// ---------------------------------------------------------------- queries

Microseconds ReliabilitySend::nextUpdateTime(Microseconds latestNow) const {
    Microseconds t = std::min(resend_.nextResendAt(), probeAt_);
    if (const Outgoing* first = queues_.front()) {
        if (canStartNew(*first) && window_.budget(resend_.unackedBytes()) > 0)
            t = std::min(t, std::max(pacedUntil_, latestNow));
        if (unreliableTimeout_ != Microseconds{}) t = std::min(t, nextExpiryCheck_);
    }
    if (!receiptLossChecks_.empty()) {
        const SentDatagram& dg = history_[receiptLossChecks_.front()];
        t = std::min(t, dg.sentAt + rtt_.rto());
    }
    return t;
}

void ReliabilitySend::fillStatistics(RakNetStatistics& out) const {
    out.isLimitedByCongestionControl = queues_.count() > 0 && window_.budget(resend_.unackedBytes()) == 0;
    queues_.fillStatistics(out);
    out.messagesInResendBuffer = unsigned(resend_.count());
    out.bytesInResendBuffer = resend_.payloadBytes();
    out.messagesSent = messagesSent_;
    out.messagesResent = messagesResent_;
    out.messagesCopied = messagesCopied_;
}

void ReliabilitySend::setSendPolicy(const SendPolicy& policy) {
    policy_ = policy;
    if (!policy.tailLossProbe) probeAt_ = NEVER;
}

void ReliabilitySend::startCountersAt(uint32_t first) {
    queues_.startCountersAt(first);
    nextDatagram_ = first;
    nextReliable_ = first;
    window_.startRound(first);
}

}  // namespace RakNet::detail
