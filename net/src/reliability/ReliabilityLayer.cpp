/*
 * Joins the sending and receiving halves of one connection behind a single object. Incoming data
 * datagrams go to the receive side, while ACKs and NAKs go to the send side, whose messages they
 * concern. Both halves work on one shared state with the clock, metrics and drop counters, passed
 * into the calls that need it. Calls that change state and are given a time advance the shared
 * clock before anything else. Outgoing datagrams are appended to the caller's vector, and waiting
 * ACKs are flushed after data that leaves.
 */
#include "ReliabilityLayer.h"

#include <algorithm>
#include <optional>

#include "Datagram.h"
#include "ReliabilityLimits.h"
#include "ReliabilityReceive.h"
#include "ReliabilitySend.h"
#include "ReliabilityShared.h"

namespace RakNet::detail {

// The layer passes each call to the side it concerns, with what both share.
struct ReliabilityLayer::Sides {
    // The receive side takes its datagram size from the send side, so send must stay declared
    // before receive: members are built in declaration order, whatever this list says.
    Sides(uint16_t mtu, Microseconds now, const ReceiveLimits& limits)
        : shared(now), send(mtu), receive(limits, send.sizes().maxDatagramBytes), createdAt(now) {}

    ReliabilityShared shared;
    ReliabilitySend send;
    ReliabilityReceive receive;
    Microseconds createdAt;
};

ReliabilityLayer::ReliabilityLayer(uint16_t mtu, Microseconds now) : ReliabilityLayer(mtu, now, ReceiveLimits{}) {}
ReliabilityLayer::ReliabilityLayer(uint16_t mtu, Microseconds now, const ReceiveLimits& limits)
    : sides_(std::make_unique<Sides>(mtu, now, limits)) {}
// Defined here because unique_ptr can only delete Sides where the type is complete.
ReliabilityLayer::~ReliabilityLayer() = default;
// Copies both sides and the shared state in full, so the two layers go on independently. Declaring
// the copy operations suppresses the implicit moves, so moving a layer copies it too and sides_ is
// never left null.
ReliabilityLayer::ReliabilityLayer(const ReliabilityLayer& other) : sides_(std::make_unique<Sides>(*other.sides_)) {}
ReliabilityLayer& ReliabilityLayer::operator=(const ReliabilityLayer& other) {
    sides_ = std::make_unique<Sides>(*other.sides_);  // the copy is made before the old one goes
    return *this;
}

bool ReliabilityLayer::receive(std::span<const uint8_t> datagram, Microseconds now, size_t sharedRoom) {
    Sides& s = *sides_;
    s.shared.advanceClock(now);
    // Counted before any check, so malformed and refused datagrams are part of the received bytes
    // as well.
    s.shared.metrics.add(ACTUAL_BYTES_RECEIVED, datagram.size(), now);
    // The empty check must come first, as the header is decoded from byte 0.
    const auto header = datagram.empty() ? std::nullopt : decodeHeader(datagram[0]);
    if (!header) {
        s.shared.drops.add(DropReason::MalformedDatagram);
        return false;
    }
    if (header->kind == DatagramKind::Data) {
        if (!s.receive.receiveData(s.shared, datagram, now, sharedRoom)) return false;
    } else {
        const auto an = decodeAckNak(datagram);
        if (!an) {
            s.shared.drops.add(DropReason::MalformedDatagram);
            return false;
        }
        // A false from either side is passed on, so the datagram then does not count as traffic
        // from the remote system.
        if (!s.send.receiveAckNak(s.shared, *an, now)) return false;
    }
    return true;
}

bool ReliabilityLayer::nextMessage(std::vector<uint8_t>& out) {
    uint8_t reliability = 0;
    return sides_->receive.nextMessage(out, reliability);
}

bool ReliabilityLayer::nextMessage(std::vector<uint8_t>& out, uint8_t& reliability) {
    return sides_->receive.nextMessage(out, reliability);
}

size_t ReliabilityLayer::sharedReceiveHeld() const { return sides_->receive.sharedHeld(); }

bool ReliabilityLayer::takeSharedRoomShort() { return sides_->receive.takeStarved(); }

Microseconds ReliabilityLayer::leastRecentReceiveProgress() const { return sides_->receive.leastRecentProgress(); }

void ReliabilityLayer::giveUpUnfinished() { sides_->receive.giveUpUnfinished(); }

void ReliabilityLayer::noteWaitingOutside(size_t messages, size_t bytes) {
    sides_->receive.noteWaitingOutside(messages, bytes);
}

bool ReliabilityLayer::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                            uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                            bool evenIfQueueFull) {
    Sides& s = *sides_;
    s.shared.advanceClock(now);
    return s.send.enqueue(s.shared, data, priority, uint8_t(reliability), channel, receipt, now, bitLength,
                          evenIfQueueFull);
}

void ReliabilityLayer::update(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    Sides& s = *sides_;
    s.shared.advanceClock(now);
    s.send.runTimers(s.shared, now);
    s.receive.dropStaleSplits(s.shared, now);
    // With nothing waiting the due time is NEVER, so this flush is skipped.
    if (now >= s.receive.acksDueAt()) s.receive.flushAcks(s.shared, out);
    // Measured after the flush above, so that ACKs just written are not taken for data. If out
    // held 2 datagrams and the flush added 1, before is 3, and only a fourth one brings the
    // waiting ACKs along.
    const size_t before = out.size();
    s.send.writeDatagrams(s.shared, now, out);
    // ACKs not yet due go along with data that leaves now, rather than on their own later.
    if (out.size() > before) s.receive.flushAcks(s.shared, out);
}

bool ReliabilityLayer::sendQueuedAtOnce(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    Sides& s = *sides_;
    s.shared.advanceClock(now);
    // When nothing was written, the ACKs stay waiting for their own due time instead of leaving
    // alone.
    if (!s.send.writeQueuedAtOnce(s.shared, now, out)) return false;
    s.receive.flushAcks(s.shared, out);
    return true;
}

bool ReliabilityLayer::sendAcksNow(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    Sides& s = *sides_;
    s.shared.advanceClock(now);
    // The due time doubles as the sign that something waits: NEVER means there is nothing to
    // flush.
    if (s.receive.acksDueAt() == NEVER) return false;
    s.receive.flushAcks(s.shared, out);
    return true;
}

Microseconds ReliabilityLayer::nextUpdateTime() const {
    const Sides& s = *sides_;
    // No time is passed in, so the send side reckons from the latest one the layer was given. The
    // earlier of the two sides wins, since a single update() serves both.
    return std::min(s.send.nextUpdateTime(s.shared.latestNow), s.receive.nextUpdateTime());
}

bool ReliabilityLayer::nextReceipt(uint32_t& receipt, bool& acked) { return sides_->send.nextReceipt(receipt, acked); }

bool ReliabilityLayer::hasUnackedReliable() const { return sides_->send.hasUnackedReliable(); }
bool ReliabilityLayer::isSendIdle() const { return sides_->send.isIdle(); }
bool ReliabilityLayer::hasPendingAcks() const { return sides_->receive.hasPendingAcks(); }
bool ReliabilityLayer::isBroken() const { return sides_->receive.isBroken(); }
const DropCounters& ReliabilityLayer::drops() const { return sides_->shared.drops; }

void ReliabilityLayer::fillStatistics(RakNetStatistics& out, Microseconds now) const {
    const Sides& s = *sides_;
    s.shared.metrics.fill(out, now);
    out.connectionStartTime = s.createdAt.count();
    // Set before the send side fills in its part, so a value it writes to these fields stands.
    out.BPSLimitByCongestionControl = 0;
    out.isLimitedByOutgoingBandwidthLimit = false;
    out.BPSLimitByOutgoingBandwidthLimit = 0;
    s.send.fillStatistics(out);
    // The share of resent bytes among all message bytes sent, as a fraction: 900 sent and 100
    // resent give 0.1. Before any traffic it is 0 rather than a division by zero. The inputs are
    // read from out, so metrics.fill() has to run first.
    auto loss = [](uint64_t sent, uint64_t resent) {
        return sent + resent == 0 ? 0.0f : float(double(resent) / double(sent + resent));
    };
    out.packetlossLastSecond = loss(out.valueOverLastSecond[USER_MESSAGE_BYTES_SENT],
                                    out.valueOverLastSecond[USER_MESSAGE_BYTES_RESENT]);
    out.packetlossTotal = loss(out.runningTotal[USER_MESSAGE_BYTES_SENT], out.runningTotal[USER_MESSAGE_BYTES_RESENT]);
    out.messagesReceived = s.receive.messagesReceived();
    out.drops = s.shared.drops;
}

double ReliabilityLayer::roundTripMs() const {
    const RoundTripEstimator& rtt = sides_->send.roundTrip();
    // The estimate is kept in microseconds, so 45000 comes out as 45.0. The -1 tells "no sample
    // yet" apart from a very short round trip.
    return rtt.hasSample() ? rtt.estimate() / double(MS.count()) : -1.0;
}
void ReliabilityLayer::setAckDelay(Microseconds delay) { sides_->receive.setAckDelay(delay); }
void ReliabilityLayer::setSendPolicy(const SendPolicy& policy) { sides_->send.setSendPolicy(policy); }
void ReliabilityLayer::setUnreliableTimeout(uint32_t milliseconds) { sides_->send.setUnreliableTimeout(milliseconds); }
Microseconds ReliabilityLayer::retransmissionTimeout() const { return sides_->send.roundTrip().rto(); }

size_t ReliabilityLayer::bytesHeld() const { return sides_->send.bytesHeld() + sides_->receive.bytesHeld(); }

void ReliabilityLayer::startCountersAtForTesting(uint32_t first) {
    // Cut to the 24-bit counter range before either side sees it, so both start from the same
    // value: 0x1000005 becomes 5.
    first &= SEQUENCE_MASK;
    sides_->send.startCountersAt(first);
    sides_->receive.startCountersAt(first);
}

}  // namespace RakNet::detail
