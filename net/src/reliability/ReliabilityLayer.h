#pragma once

// The reliability layer of one connection: connected datagrams in, messages out, and
// messages in, datagrams out. It takes no I/O and reads no clock: the caller passes the
// time (microseconds on any monotonic clock) to every call, which makes it testable with
// a fake clock and an in-memory network.
//
// It numbers datagrams and reliable messages, ACKs and NAKs, resends on the retransmission
// timeout, keeps a congestion window, splits and reassembles large messages, drops
// duplicates, and orders or sequences messages per channel (32 channels). What the
// messages mean (handshake, pings) is the connection's business, not this layer's.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "CoreTime.h"
#include "PacketPriority.h"
#include "RakNetStatistics.h"
#include "SendPolicy.h"

namespace RakNet::detail {

struct ReceiveLimits;  // ReliabilityLimits.h

class ReliabilityLayer {
public:
    // mtu: the connection's MTU as negotiated (576 to 1492, counting 28 header bytes).
    ReliabilityLayer(uint16_t mtu, Microseconds now);
    // With receive limits other than the defaults (tests reach every limit with them).
    ReliabilityLayer(uint16_t mtu, Microseconds now, const ReceiveLimits& limits);
    ~ReliabilityLayer();
    // A copy carries on exactly as the original would (the fuzzers start from one).
    ReliabilityLayer(const ReliabilityLayer& other);
    ReliabilityLayer& operator=(const ReliabilityLayer& other);

    // One connected datagram from the remote system (data, ACK or NAK). A malformed one is
    // dropped; one whose reliable content would not fit under a receive limit is ignored
    // unACKed, so that the sender resends it; one whose reliable content could never be
    // delivered marks the layer broken (isBroken). Every drop is counted by reason (drops).
    // Returns true when the datagram counts as traffic from the remote system. sharedRoom:
    // what the peer's other connections leave of PEER_RECEIVE_BYTES for this layer's split
    // reassembly and held-back messages.
    bool receive(std::span<const uint8_t> datagram, Microseconds now, size_t sharedRoom = SIZE_MAX);

    // The next complete message in delivery order (duplicates dropped, splits joined,
    // ordered and sequenced channels applied), internal messages included. False if none.
    bool nextMessage(std::vector<uint8_t>& out);
    // The same, with the wire reliability the message arrived with (a split message's own).
    bool nextMessage(std::vector<uint8_t>& out, uint8_t& reliability);
    // Messages taken from this layer that still wait for the application: they count
    // against the ready limits.
    void noteWaitingOutside(size_t messages, size_t bytes);

    // Queues one message. reliability 0..7 (5..7 travel as 0, 2, 3 and report receipts),
    // channel 0..31 (a higher one is moved to 0), receipt 0 for none. False when refused:
    // empty, larger than the layer's maximum message size, or the send queue is full.
    // bitLength 0 means 8 bits per byte; a smaller value is written as the length field
    // (RakNet's ID_INVALID_PASSWORD goes out as 9 bits of a 2-byte payload).
    // evenIfQueueFull: queued past the send queue's limits (a disconnection notification, at
    // most one per connection, must not be lost to a flood queued before it).
    bool send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
              uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength = 0,
              bool evenIfQueueFull = false);

    // Appends the datagrams to put on the wire now: ACKs and NAKs that are due, resends that
    // are due, then queued messages as far as the congestion window allows; waiting ACKs go
    // along whenever data leaves.
    void update(Microseconds now, std::vector<std::vector<uint8_t>>& out);

    // Only the sending part of update(), for a message just queued: the queued messages as far
    // as the window allows, and the waiting ACKs with them. Does nothing (false) when nothing
    // could go or a resend is due, which update() sends first. Runs no timers.
    bool sendQueuedAtOnce(Microseconds now, std::vector<std::vector<uint8_t>>& out);

    // Every waiting ACK and NAK, now, whatever the ACK delay (false: none waits).
    bool sendAcksNow(Microseconds now, std::vector<std::vector<uint8_t>>& out);

    // The earliest time at which update() has something to do; NEVER when nothing. A time at
    // or before now means "call update() now" (ACKs pending, data ready to go).
    Microseconds nextUpdateTime() const;

    // Receipt events of _WITH_ACK_RECEIPT sends: acked, or lost (unreliable only).
    bool nextReceipt(uint32_t& receipt, bool& acked);

    // Reliable data sent or queued and not yet acknowledged.
    bool hasUnackedReliable() const;
    // Nothing queued, nothing waiting for an ACK: a disconnection may complete.
    bool isSendIdle() const;
    bool hasPendingAcks() const;
    // The remote system sent reliable data that this layer ACKed and can never deliver (a
    // split message given up as stale) or will never take (a split message larger than it
    // reassembles): the connection cannot go on without a gap.
    bool isBroken() const;
    const DropCounters& drops() const;
    // Everything of RakNetStatistics this layer knows, as of `now`.
    void fillStatistics(RakNetStatistics& out, Microseconds now) const;
    // Smoothed round trip in milliseconds, or a negative value before the first sample.
    double roundTripMs() const;
    void setUnreliableTimeout(uint32_t milliseconds);  // 0: unreliable messages never expire
    // How long an ACK may wait to be gathered with later ones or to go along with data
    // (0, the default: with the next update). NAKs, and the ACK once a second datagram
    // waits, still leave at once.
    void setAckDelay(Microseconds delay);
    // How eagerly losses are recovered (SendPolicy.h; everything on by default).
    void setSendPolicy(const SendPolicy& policy);
    // Bytes currently held in send, resend, reassembly and ordering buffers.
    size_t bytesHeld() const;
    // What the layer holds of the peer's shared receive room: split reassembly booked and
    // messages held back for ordering.
    size_t sharedReceiveHeld() const;
    // A datagram was refused for want of the shared room since the last call.
    bool takeSharedRoomShort();
    // The last progress of what has waited longest to be finished (NEVER: nothing waits).
    Microseconds leastRecentReceiveProgress() const;
    // Gives up every unfinished message (for another connection's room): the layer is broken.
    void giveUpUnfinished();
    // The current retransmission timeout.
    Microseconds retransmissionTimeout() const;

    // Test hook, before any traffic: every 24-bit counter of both directions (datagram and
    // reliable numbers, ordering and sequencing indexes) and the split id start at `first`
    // (the split id at its low 16 bits). Both ends of a test link must use the same value.
    void startCountersAtForTesting(uint32_t first);

private:
    // The send side and the receive side, and what they share (ReliabilityLayer.cpp).
    struct Sides;
    std::unique_ptr<Sides> sides_;
};

}  // namespace RakNet::detail
