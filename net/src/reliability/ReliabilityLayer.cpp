#include "ReliabilityLayer.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "Datagram.h"
#include "OrderingChannels.h"
#include "ReliabilityCongestion.h"
#include "ReliabilityLimits.h"
#include "SequenceNumbers.h"
#include "SplitReassembly.h"

namespace RakNet::detail {

namespace {

constexpr uint16_t MIN_MTU = 576;
constexpr uint16_t MAX_MTU = 1492;
constexpr size_t IP_UDP_HEADER_BYTES = 28;
// RakNet reserves 9 bytes of each datagram for its own header estimate (the real one is 4).
constexpr size_t DATAGRAM_HEADER_ESTIMATE = 9;
// The largest message header: RELIABLE_SEQUENCED with split fields.
constexpr size_t MAX_MESSAGE_HEADER = 23;
constexpr uint32_t RESEND_MASK = MAX_OUTSTANDING_RELIABLE - 1;
constexpr int16_t NO_SLOT = -1;
// A NAKed message goes out again at once and once more this much later, so that losing the
// resend too costs milliseconds, not another round trip (only without a backlog: a sender
// held back by its window adds nothing to it).
constexpr Microseconds NAK_COPY_DELAY = 10 * MS;
// How many datagrams below an ACKed one are looked at for losses whose NAK never came.
constexpr uint32_t LOSS_INFERENCE_LOOKBACK = 8;
// With an ACK delay, the second data datagram waiting for its ACK sends the ACK at once, as
// TCP's delayed ACK does: a sender whose window holds two datagrams never waits out the delay.
constexpr uint32_t ACK_AT_ONCE_DATAGRAMS = 2;

uint8_t wireReliability(uint8_t r) {
    switch (r) {
    case UNRELIABLE_WITH_ACK_RECEIPT: return WIRE_UNRELIABLE;
    case RELIABLE_WITH_ACK_RECEIPT: return WIRE_RELIABLE;
    case RELIABLE_ORDERED_WITH_ACK_RECEIPT: return WIRE_RELIABLE_ORDERED;
    default: return r;
    }
}

// A message on its way out: queued, in flight, or waiting for its resend.
struct Outgoing {
    std::vector<uint8_t> data;
    uint16_t bitLength = 0;
    uint8_t reliability = 0;  // wire code 0..4
    uint8_t channel = 0;
    uint32_t orderingIndex = 0;
    uint32_t sequencingIndex = 0;
    bool split = false;
    uint32_t splitCount = 0;
    uint16_t splitId = 0;
    uint32_t splitIndex = 0;
    uint32_t receipt = 0;  // 0: none
    Microseconds queuedAt{};
    uint32_t reliableNumber = 0;
    Microseconds resendAt{};
    bool copyDue = false;  // NAKed: a second copy follows the resend after NAK_COPY_DELAY

    size_t wireBytes() const { return messageHeaderBytes(reliability, split) + data.size(); }
    size_t heldBytes() const { return sizeof(Outgoing) + data.size(); }
    WireMessage wire() const {
        WireMessage m;
        m.reliability = reliability;
        m.split = split;
        m.bitLength = bitLength;
        m.reliableNumber = reliableNumber;
        m.sequencingIndex = sequencingIndex;
        m.orderingIndex = orderingIndex;
        m.channel = channel;
        m.splitCount = splitCount;
        m.splitId = splitId;
        m.splitIndex = splitIndex;
        m.payload = data;
        return m;
    }
};

// A reliable message in flight, in the ring indexed by its reliable number, linked in
// resend-time order.
struct ResendSlot {
    bool used = false;
    Outgoing msg;
    int16_t prev = NO_SLOT;
    int16_t next = NO_SLOT;
};

struct SentDatagram {
    bool used = false;  // sent and neither ACKed nor forgotten
    bool naked = false;  // an honest receiver NAKs a datagram once; repeats cost nothing
    uint32_t number = 0;
    Microseconds sentAt{};
    std::vector<uint32_t> reliables;
    std::vector<uint32_t> unreliableReceipts;
};

struct ReceiptEvent {
    uint32_t receipt;
    bool acked;
};

// Received numbers in a window below a moving "next expected" value, one bit each.
template <uint32_t N>
class NumberBits {
public:
    bool test(uint32_t n) const { return bits_[(n & (N - 1)) / 64] >> (n % 64) & 1; }
    void set(uint32_t n) { bits_[(n & (N - 1)) / 64] |= uint64_t(1) << (n % 64); }
    void clear(uint32_t n) { bits_[(n & (N - 1)) / 64] &= ~(uint64_t(1) << (n % 64)); }
    void clearAll() { bits_.fill(0); }

private:
    static_assert(N % 64 == 0 && SEQUENCE_MODULUS % N == 0);
    std::array<uint64_t, N / 64> bits_{};
};

// N slots indexed by the low bits of a sequence number, allocated only as far as they have
// been used: a connection that never has many messages in flight never holds the whole ring,
// and a new (or copied) layer costs next to nothing.
template <typename Slot, uint32_t N>
class SequenceRing {
public:
    // The slot of number n, made (with those below it) if the ring has not reached it yet.
    Slot& claim(uint32_t n) {
        const size_t i = n & (N - 1);
        if (i >= slots_.size()) slots_.resize(i + 1);
        return slots_[i];
    }
    // The slot of number n, or nullptr if the ring has never reached it.
    Slot* find(uint32_t n) {
        const size_t i = n & (N - 1);
        return i < slots_.size() ? &slots_[i] : nullptr;
    }
    const Slot* find(uint32_t n) const { return const_cast<SequenceRing*>(this)->find(n); }
    // A slot that claim() has made.
    Slot& operator[](uint32_t n) { return slots_[n & (N - 1)]; }
    const Slot& operator[](uint32_t n) const { return slots_[n & (N - 1)]; }
    // The slots made so far.
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }

private:
    static_assert(N > 0 && (N & (N - 1)) == 0);
    std::vector<Slot> slots_;
};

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

// Byte and message counts for the statistics: running totals, and the last second in ten
// slices of 100 ms.
class TrafficMetrics {
public:
    static constexpr Microseconds SLICE = std::chrono::milliseconds(100);
    static constexpr size_t SLICES = 10;

    void add(RNSPerSecondMetrics metric, uint64_t bytes, Microseconds now) {
        advance(now);
        totals_[metric] += bytes;
        slices_[current_ % SLICES][metric] += bytes;
    }
    void fill(RakNetStatistics& out, Microseconds now) const {
        const uint64_t slice = now / SLICE;
        for (size_t m = 0; m < RNS_PER_SECOND_METRICS_COUNT; ++m) {
            out.runningTotal[m] = totals_[m];
            out.valueOverLastSecond[m] = 0;
            for (uint64_t k = 0; k < SLICES; ++k)
                if (current_ >= k && slice < current_ - k + SLICES) out.valueOverLastSecond[m] += slices_[(current_ - k) % SLICES][m];
        }
    }

private:
    void advance(Microseconds now) {
        const uint64_t slice = now / SLICE;
        if (slice <= current_) return;
        for (uint64_t k = current_ + 1; k <= slice && k <= current_ + SLICES; ++k) slices_[k % SLICES] = {};
        current_ = slice;
    }
    std::array<uint64_t, RNS_PER_SECOND_METRICS_COUNT> totals_{};
    std::array<std::array<uint64_t, RNS_PER_SECOND_METRICS_COUNT>, SLICES> slices_{};
    uint64_t current_ = 0;
};

// What one received data datagram asks of the receive buffers, worked out before it is ACKed.
struct Admission {
    bool refuse = false;
    bool neverDeliverable = false;  // reliable content no room will ever take
    DropReason reason = DropReason::QueueFull;
};

}  // namespace

struct ReliabilityLayer::State {
    State(uint16_t mtuIn, Microseconds now, const ReceiveLimits& limitsIn)
        : mtu(std::clamp(mtuIn, MIN_MTU, MAX_MTU)),
          maxDatagramBytes(mtu - IP_UDP_HEADER_BYTES),
          messageArea(mtu - IP_UDP_HEADER_BYTES - DATAGRAM_HEADER_ESTIMATE),
          fragmentBytes(messageArea - MAX_MESSAGE_HEADER),
          window(uint32_t(maxDatagramBytes)),
          limits(limitsIn),
          splits(limitsIn),
          ordering(limitsIn),
          createdAt(now),
          lastReceive(now),
          latestNow(now) {
    }

    const size_t mtu;
    const size_t maxDatagramBytes;  // largest UDP payload
    const size_t messageArea;       // message bytes per data datagram
    const size_t fragmentBytes;     // payload per fragment; larger messages are split

    // --- sending ---
    std::array<std::deque<Outgoing>, NUMBER_OF_PRIORITIES> queues;
    size_t queuedCount = 0;
    size_t queuedBytes = 0;
    size_t queuedReliable = 0;
    std::array<uint32_t, ORDERING_CHANNELS> sendOrdering{};
    std::array<uint32_t, ORDERING_CHANNELS> sendSequencing{};
    uint16_t nextSplitId = 0;
    uint32_t nextDatagram = 0;
    uint32_t datagramsSent = 0;  // saturates at the history size
    uint32_t nextReliable = 0;

    SequenceRing<ResendSlot, MAX_OUTSTANDING_RELIABLE> resend;
    int16_t resendHead = NO_SLOT;
    int16_t resendTail = NO_SLOT;
    size_t outstandingCount = 0;
    size_t unackedBytes = 0;  // wire bytes of reliable messages in flight
    size_t resendHeldBytes = 0;

    SequenceRing<SentDatagram, SENT_DATAGRAM_HISTORY> history;
    std::deque<uint32_t> receiptLossChecks;  // datagrams with unreliable receipts, in send order
    std::deque<ReceiptEvent> receipts;
    struct SplitReceipt {
        uint32_t receipt;
        uint32_t remaining;
    };
    std::vector<SplitReceipt> splitReceipts;

    RoundTripEstimator rtt;
    SlidingWindow window;
    bool backlog = false;
    Microseconds pacedUntil{};
    Microseconds unreliableTimeout = fromMilliseconds(DEFAULT_UNRELIABLE_TIMEOUT_MS);
    Microseconds nextExpiryCheck{};

    // The datagram being filled in update().
    std::vector<uint8_t> current;
    std::vector<uint32_t> currentReliables;
    std::vector<uint32_t> currentReceipts;
    bool firstInUpdate = true;
    size_t bytesThisUpdate = 0;

    // --- receiving ---
    ReceiveLimits limits;
    uint32_t expectedDatagram = 0;
    NumberBits<DATAGRAM_DUPLICATE_WINDOW> receivedDatagrams;
    uint32_t reliableBase = 0;  // lowest reliable number not yet received
    NumberBits<RELIABLE_HOLE_WINDOW> receivedReliables;
    std::vector<NumberRange> pendingAcks;
    std::vector<NumberRange> pendingNaks;
    Microseconds oldestPendingAck{};
    uint32_t datagramsAwaitingAck = 0;
    Microseconds ackDelay{};
    SplitReassembly splits;
    OrderingChannels ordering;
    std::deque<std::vector<uint8_t>> ready;
    size_t readyBytes = 0;
    size_t waitingOutside = 0, waitingOutsideBytes = 0;  // taken, not yet with the application
    std::vector<WireMessage> parsed;  // the messages of the datagram being received
    bool broken = false;

    DropCounters drops;
    TrafficMetrics metrics;
    uint64_t messagesSent = 0, messagesResent = 0, messagesReceived = 0;

    Microseconds createdAt;
    Microseconds lastReceive;
    Microseconds latestNow;

    // --- sending ---
    bool enqueue(std::span<const uint8_t> data, PacketPriority priority, uint8_t reliabilityCode,
                 uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength, bool evenIfQueueFull);
    void expireUnreliable(Microseconds now);
    void checkReceiptLosses(Microseconds now);
    void flushRanges(DatagramKind kind, std::vector<NumberRange>& ranges,
                     std::vector<std::vector<uint8_t>>& out);
    Microseconds acksDueAt() const;
    void flushAcks(std::vector<std::vector<uint8_t>>& out);
    void sendResends(Microseconds now, std::vector<std::vector<uint8_t>>& out);
    void sendNew(Microseconds now, std::vector<std::vector<uint8_t>>& out);
    void addToDatagram(const Outgoing& m, std::vector<std::vector<uint8_t>>& out);
    void flushDatagram(Microseconds now, std::vector<std::vector<uint8_t>>& out);
    bool canStartNew(const Outgoing& m) const;
    void pushReceipt(uint32_t receipt, bool acked);

    void linkResend(int16_t slot);  // by resendAt
    void unlinkResend(int16_t slot);
    void removeOutstanding(uint32_t reliableNumber);

    // --- receiving ---
    bool receiveData(std::span<const uint8_t> d, Microseconds now);
    Admission admit() const;
    void ignore(std::span<const WireMessage> messages, DropReason reason, Microseconds now);
    void receiveAckNak(const AckNak& an, Microseconds now);
    void onAcked(SentDatagram& dg, Microseconds now);
    void onNaked(SentDatagram& dg, Microseconds now);
    void inferLosses(const AckNak& an, Microseconds now);
    void handleMessage(const WireMessage& m, Microseconds now);
    void deliverReady(std::vector<uint8_t>&& data, Microseconds now);
    bool acceptReliable(uint32_t number);
    void deliver(uint8_t reliability, uint8_t channel, uint32_t orderingIndex, uint32_t sequencingIndex,
                 std::vector<uint8_t>&& data, Microseconds now);
    bool addRange(std::vector<NumberRange>& ranges, size_t limit, NumberRange r);
};

// ---------------------------------------------------------------- sending

bool ReliabilityLayer::State::enqueue(std::span<const uint8_t> data, PacketPriority priority,
                                      uint8_t code, uint8_t channel, uint32_t receipt, Microseconds now,
                                      uint32_t bitLength, bool evenIfQueueFull) {
    if (data.empty() || data.size() > MAX_SEND_MESSAGE_BYTES) return false;
    if (priority < IMMEDIATE_PRIORITY || priority >= NUMBER_OF_PRIORITIES) return false;
    if (code >= NUMBER_OF_RELIABILITIES) return false;
    channel = clampChannel(channel);  // the one place a channel past 31 becomes 0
    const bool wantsReceipt = code >= UNRELIABLE_WITH_ACK_RECEIPT && receipt != 0;
    uint8_t r = wireReliability(code);

    const bool split = data.size() > fragmentBytes;
    const size_t pieces = split ? (data.size() + fragmentBytes - 1) / fragmentBytes : 1;
    if (!evenIfQueueFull &&
        (queuedCount + pieces > MAX_QUEUED_MESSAGES || queuedBytes + data.size() > MAX_QUEUED_BYTES))
        return false;
    if (split && bitLength != 0) bitLength = 0;  // a custom bit length only makes sense unsplit
    if (bitLength != 0 && (bitLength + 7) / 8 != data.size()) return false;
    if (split) {
        // Fragments must all arrive: unreliable kinds travel reliably when split.
        if (r == WIRE_UNRELIABLE) r = WIRE_RELIABLE;
        if (r == WIRE_UNRELIABLE_SEQUENCED) r = WIRE_RELIABLE_SEQUENCED;
    }

    Outgoing base;
    base.reliability = r;
    base.channel = channel;
    base.receipt = wantsReceipt ? receipt : 0;
    base.queuedAt = now;
    if (r == WIRE_RELIABLE_ORDERED) {
        base.orderingIndex = sendOrdering[channel];
        sendOrdering[channel] = seqAdd(sendOrdering[channel], 1);
        sendSequencing[channel] = 0;
    } else if (hasSequencingIndex(r)) {
        base.orderingIndex = sendOrdering[channel];
        base.sequencingIndex = sendSequencing[channel];
        sendSequencing[channel] = seqAdd(sendSequencing[channel], 1);
    }
    auto& queue = queues[priority];
    if (!split) {
        base.data.assign(data.begin(), data.end());
        base.bitLength = uint16_t(bitLength ? bitLength : data.size() * 8);
        queue.push_back(std::move(base));
    } else {
        base.split = true;
        base.splitCount = uint32_t(pieces);
        base.splitId = nextSplitId++;
        if (base.receipt) splitReceipts.push_back({base.receipt, base.splitCount});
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
    queuedCount += pieces;
    metrics.add(USER_MESSAGE_BYTES_PUSHED, data.size(), now);
    queuedBytes += data.size() + pieces * sizeof(Outgoing);
    if (hasReliableNumber(r)) queuedReliable += pieces;
    return true;
}

void ReliabilityLayer::State::pushReceipt(uint32_t receipt, bool acked) {
    if (receipts.size() >= MAX_PENDING_RECEIPTS) {
        receipts.pop_front();
        drops.add(DropReason::QueueFull);
    }
    receipts.push_back({receipt, acked});
}

void ReliabilityLayer::State::expireUnreliable(Microseconds now) {
    const Microseconds timeout = unreliableTimeout;
    if (timeout == Microseconds{} || now < nextExpiryCheck) return;
    nextExpiryCheck = now + timeout / 2;
    for (auto& queue : queues) {
        auto expired = [&](const Outgoing& m) {
            if (hasReliableNumber(m.reliability) || now < m.queuedAt + timeout) return false;
            if (m.receipt) pushReceipt(m.receipt, false);
            --queuedCount;
            queuedBytes -= m.heldBytes();
            return true;
        };
        queue.erase(std::remove_if(queue.begin(), queue.end(), expired), queue.end());
    }
}

void ReliabilityLayer::State::checkReceiptLosses(Microseconds now) {
    const Microseconds rto = rtt.rto();
    while (!receiptLossChecks.empty()) {
        SentDatagram& dg = history[receiptLossChecks.front()];
        const bool stillWaiting = dg.used && dg.number == receiptLossChecks.front() && !dg.unreliableReceipts.empty();
        if (stillWaiting && now < dg.sentAt + rto) break;
        if (stillWaiting) {
            for (uint32_t r : dg.unreliableReceipts) pushReceipt(r, false);
            dg.unreliableReceipts.clear();
        }
        receiptLossChecks.pop_front();
    }
}

void ReliabilityLayer::State::flushRanges(DatagramKind kind, std::vector<NumberRange>& ranges,
                                          std::vector<std::vector<uint8_t>>& out) {
    if (ranges.empty()) return;
    sortAndMerge(ranges);
    size_t done = 0;
    while (done < ranges.size()) {
        out.emplace_back();
        done += encodeAckNak(kind, std::span(ranges).subspan(done), maxDatagramBytes, out.back());
        metrics.add(ACTUAL_BYTES_SENT, out.back().size(), latestNow);
    }
    ranges.clear();
}

// The one place that decides when the waiting ACKs and NAKs leave: NAKs at once (the sender
// resends sooner), ACKs once the ACK delay has passed since the oldest of them arrived, or at
// once when a second datagram waits. NEVER when nothing waits.
Microseconds ReliabilityLayer::State::acksDueAt() const {
    if (pendingAcks.empty() && pendingNaks.empty()) return NEVER;
    if (!pendingNaks.empty() || datagramsAwaitingAck >= ACK_AT_ONCE_DATAGRAMS) return oldestPendingAck;
    return oldestPendingAck + ackDelay;
}

void ReliabilityLayer::State::flushAcks(std::vector<std::vector<uint8_t>>& out) {
    flushRanges(DatagramKind::Nak, pendingNaks, out);
    flushRanges(DatagramKind::Ack, pendingAcks, out);
    datagramsAwaitingAck = 0;
}

void ReliabilityLayer::State::linkResend(int16_t slot) {
    ResendSlot& s = resend[slot];
    // Walk from the tail: resend times grow with send time, so this is usually one step.
    int16_t after = resendTail;
    while (after != NO_SLOT && resend[after].msg.resendAt > s.msg.resendAt) after = resend[after].prev;
    s.prev = after;
    s.next = after == NO_SLOT ? resendHead : resend[after].next;
    if (s.next != NO_SLOT) resend[s.next].prev = slot;
    else resendTail = slot;
    if (after != NO_SLOT) resend[after].next = slot;
    else resendHead = slot;
}

void ReliabilityLayer::State::unlinkResend(int16_t slot) {
    ResendSlot& s = resend[slot];
    if (s.prev != NO_SLOT) resend[s.prev].next = s.next;
    else resendHead = s.next;
    if (s.next != NO_SLOT) resend[s.next].prev = s.prev;
    else resendTail = s.prev;
    s.prev = s.next = NO_SLOT;
}

void ReliabilityLayer::State::removeOutstanding(uint32_t number) {
    const int16_t slot = int16_t(number & RESEND_MASK);
    ResendSlot* found = resend.find(number);
    if (found == nullptr || !found->used || found->msg.reliableNumber != number) return;
    ResendSlot& s = *found;
    unlinkResend(slot);
    s.used = false;
    --outstandingCount;
    unackedBytes -= s.msg.wireBytes();
    resendHeldBytes -= s.msg.heldBytes();
    if (s.msg.receipt) {
        if (!s.msg.split) {
            pushReceipt(s.msg.receipt, true);
        } else {
            for (size_t i = 0; i < splitReceipts.size(); ++i) {
                if (splitReceipts[i].receipt != s.msg.receipt) continue;
                if (--splitReceipts[i].remaining == 0) {
                    pushReceipt(s.msg.receipt, true);
                    splitReceipts.erase(splitReceipts.begin() + ptrdiff_t(i));
                }
                break;
            }
        }
    }
    s.msg.data = {};
}

void ReliabilityLayer::State::addToDatagram(const Outgoing& m, std::vector<std::vector<uint8_t>>& out) {
    if (!current.empty() && current.size() - DATAGRAM_HEADER_BYTES + m.wireBytes() > messageArea)
        flushDatagram(latestNow, out);
    if (current.empty()) current.resize(DATAGRAM_HEADER_BYTES);  // patched in flushDatagram
    wire::ByteWriter w(current);
    encodeMessage(m.wire(), w);
    if (hasReliableNumber(m.reliability)) currentReliables.push_back(m.reliableNumber);
    else if (m.receipt) currentReceipts.push_back(m.receipt);
}

void ReliabilityLayer::State::flushDatagram(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    if (current.empty()) return;
    const uint32_t number = nextDatagram;
    nextDatagram = seqAdd(nextDatagram, 1);
    DatagramHeader h;
    h.continuousSend = !firstInUpdate;
    h.needsBAndAS = window.inSlowStart();
    current[0] = h.toByte();
    current[1] = uint8_t(number);
    current[2] = uint8_t(number >> 8);
    current[3] = uint8_t(number >> 16);
    firstInUpdate = false;
    bytesThisUpdate += current.size();
    metrics.add(ACTUAL_BYTES_SENT, current.size(), now);

    SentDatagram& dg = history.claim(number);
    if (dg.used && !dg.unreliableReceipts.empty()) {
        for (uint32_t r : dg.unreliableReceipts) pushReceipt(r, false);  // forgotten unACKed
    }
    dg.used = true;
    dg.naked = false;
    dg.number = number;
    dg.sentAt = now;
    dg.reliables.assign(currentReliables.begin(), currentReliables.end());
    dg.unreliableReceipts.assign(currentReceipts.begin(), currentReceipts.end());
    if (!dg.unreliableReceipts.empty()) receiptLossChecks.push_back(number);
    if (datagramsSent < SENT_DATAGRAM_HISTORY) ++datagramsSent;
    currentReliables.clear();
    currentReceipts.clear();

    out.push_back(std::move(current));
    current = {};
    current.reserve(maxDatagramBytes);
}

void ReliabilityLayer::State::sendResends(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    const Microseconds rto = rtt.rto();
    while (resendHead != NO_SLOT && resend[resendHead].msg.resendAt <= now) {
        const int16_t slot = resendHead;
        unlinkResend(slot);
        Outgoing& m = resend[slot].msg;
        window.onResend(backlog, nextDatagram);
        addToDatagram(m, out);
        ++messagesResent;
        metrics.add(USER_MESSAGE_BYTES_RESENT, m.data.size(), now);
        const bool copy = m.copyDue && !backlog;
        m.copyDue = false;
        m.resendAt = now + (copy ? std::min(rto, NAK_COPY_DELAY) : rto);
        linkResend(slot);
    }
}

bool ReliabilityLayer::State::canStartNew(const Outgoing& m) const {
    if (!hasReliableNumber(m.reliability)) return true;
    const ResendSlot* s = resend.find(nextReliable);
    return s == nullptr || !s->used;
}

void ReliabilityLayer::State::sendNew(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    if (queuedCount == 0 || now < pacedUntil) return;
    const size_t budget = window.budget(unackedBytes);
    const Microseconds rto = rtt.rto();
    bool stoppedByBudget = false;
    for (auto& queue : queues) {
        while (!queue.empty()) {
            Outgoing& m = queue.front();
            if (!canStartNew(m)) goto done;  // 512 reliable messages in flight: wait for ACKs
            const bool needsNewDatagram =
                current.empty() || current.size() - DATAGRAM_HEADER_BYTES + m.wireBytes() > messageArea;
            if (needsNewDatagram && bytesThisUpdate + current.size() >= budget) {
                stoppedByBudget = true;
                goto done;
            }
            --queuedCount;
            queuedBytes -= m.heldBytes();
            ++messagesSent;
            metrics.add(USER_MESSAGE_BYTES_SENT, m.data.size(), now);
            if (!hasReliableNumber(m.reliability)) {
                addToDatagram(m, out);
                queue.pop_front();
                continue;
            }
            --queuedReliable;
            m.reliableNumber = nextReliable;
            nextReliable = seqAdd(nextReliable, 1);
            const int16_t slot = int16_t(m.reliableNumber & RESEND_MASK);
            ResendSlot& s = resend.claim(m.reliableNumber);
            s.used = true;
            s.msg = std::move(m);
            queue.pop_front();
            s.msg.resendAt = now + rto;
            ++outstandingCount;
            unackedBytes += s.msg.wireBytes();
            resendHeldBytes += s.msg.heldBytes();
            linkResend(slot);
            addToDatagram(s.msg, out);
        }
    }
done:
    flushDatagram(now, out);
    backlog = queuedCount > 0;
    if (stoppedByBudget && window.budget(unackedBytes) > 0) pacedUntil = now + SEND_PACING_INTERVAL;
}

// ---------------------------------------------------------------- receiving

bool ReliabilityLayer::State::addRange(std::vector<NumberRange>& ranges, size_t limit, NumberRange r) {
    if (!ranges.empty() && ranges.back().end != SEQUENCE_MASK && r.start == ranges.back().end + 1) {
        ranges.back().end = r.end;
        return true;
    }
    if (ranges.size() >= limit) return false;
    ranges.push_back(r);
    return true;
}

bool ReliabilityLayer::State::receiveData(std::span<const uint8_t> d, Microseconds now) {
    const auto dh = decodeDataHeader(d);
    if (!dh) {
        drops.add(DropReason::MalformedDatagram);
        return false;
    }
    const uint32_t n = dh->number;
    const uint32_t ahead = seqDistance(expectedDatagram, n);
    // RakNet peers reject a whole ACK that names 0xFFFFFF, so that number is never ACKed;
    // the sender resends its reliable content in another datagram.
    const bool ackable = n != SEQUENCE_MASK;
    if (ackable && pendingAcks.size() >= MAX_PENDING_ACK_RANGES &&
        !(pendingAcks.back().end != SEQUENCE_MASK && pendingAcks.back().end + 1 == n)) {
        drops.add(DropReason::AckRangeLimit);  // ignored unACKed, the sender will resend
        return false;
    }
    const bool isNew = ahead < SEQUENCE_HALF;
    if (isNew && ahead > MAX_DATAGRAM_JUMP) {
        drops.add(DropReason::DatagramJump);
        return false;
    }
    if (!isNew && seqDistance(n, expectedDatagram) > DATAGRAM_DUPLICATE_WINDOW) {
        drops.add(DropReason::StaleDatagram);  // too old to tell: resent if reliable
        return false;
    }
    // A duplicate datagram is ACKed again but not processed again: unlike RakNet, its
    // unreliable messages are not delivered twice.
    const bool duplicate = !isNew && receivedDatagrams.test(n);

    parsed.clear();
    if (!duplicate) {
        MessageReader reader(d.subspan(DATAGRAM_HEADER_BYTES));
        WireMessage m;
        while (reader.next(m)) parsed.push_back(m);
        if (reader.garbage()) drops.add(DropReason::MalformedMessage);
        // Decided before the datagram is ACKed: what would not fit is asked for again.
        const Admission a = admit();
        if (a.refuse) {
            ignore(parsed, a.reason, now);
            if (a.neverDeliverable) broken = true;
            return !a.neverDeliverable;  // a sender held back by our room is still alive
        }
    }

    if (isNew) {
        if (ahead > 0) {
            const uint32_t naked = std::min(ahead, MAX_NAK_PER_GAP);
            const uint32_t first = seqAdd(n, SEQUENCE_MODULUS - naked);
            const uint32_t last = seqAdd(n, SEQUENCE_MASK);  // n - 1
            if (first <= last) {
                addRange(pendingNaks, MAX_PENDING_NAK_RANGES, {first, last});
            } else {
                addRange(pendingNaks, MAX_PENDING_NAK_RANGES, {first, SEQUENCE_MASK});
                addRange(pendingNaks, MAX_PENDING_NAK_RANGES, {0, last});
            }
        }
        if (ahead >= DATAGRAM_DUPLICATE_WINDOW) {
            receivedDatagrams.clearAll();
        } else {
            for (uint32_t k = 0; k <= ahead; ++k) receivedDatagrams.clear(seqAdd(expectedDatagram, k));
        }
        expectedDatagram = seqAdd(n, 1);
    }
    receivedDatagrams.set(n);
    if (ackable) {
        if (pendingAcks.empty()) oldestPendingAck = now;
        addRange(pendingAcks, MAX_PENDING_ACK_RANGES, {n, n});  // room checked above
        ++datagramsAwaitingAck;
    }
    if (duplicate) {
        drops.add(DropReason::DuplicateDatagram);
        return true;
    }
    for (const WireMessage& m : parsed) handleMessage(m, now);
    return true;
}

Admission ReliabilityLayer::State::admit() const {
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

    for (const WireMessage& m : parsed) {
        if (m.reliability > WIRE_RELIABLE_SEQUENCED) continue;  // dropped as malformed, needs no room
        const bool reliable = hasReliableNumber(m.reliability);
        if (reliable) {
            const uint32_t dist = seqDistance(reliableBase, m.reliableNumber);
            if (dist >= SEQUENCE_HALF) continue;  // delivered before: dropped as a duplicate
            if (dist >= RELIABLE_HOLE_WINDOW) return refuse(DropReason::ReliableWindow);
            if (receivedReliables.test(m.reliableNumber)) continue;  // a duplicate
        }
        ++newMessages;
        size_t wholeBytes = m.payload.size();
        if (m.split) {
            if (!splits.countFits(m.splitCount)) {
                if (reliable) return refuse(DropReason::SplitLimit, true);
                continue;
            }
            const bool started = splits.isStarted(m.splitId) ||
                                 std::find(startedHere, startedHere + startedCount, m.splitId) !=
                                     startedHere + startedCount;
            if (!started && reliable) {
                if (startedCount == std::size(startedHere)) return refuse(DropReason::SplitLimit);
                startedHere[startedCount++] = m.splitId;
                ++splitsStarting;
                splitBooking += SplitReassembly::booking(m.splitCount);
            }
            wholeBytes = splits.bytesIfCompletedBy(m);
            if (wholeBytes > 0) splitFreed += SplitReassembly::booking(m.splitCount);
            else continue;  // not complete with this fragment: nothing for ordering yet
        }
        if (!hasOrderingIndex(m.reliability)) continue;
        if (m.reliability == WIRE_RELIABLE_ORDERED && ordering.isNext(m.channel, m.orderingIndex))
            advancesOrdering = true;
        if (reliable && ordering.wouldHold(m.channel, m.orderingIndex)) {
            ++heldMessages;
            heldBytes += wholeBytes;
        }
    }
    if (splitsStarting > 0 && !splits.roomToStart(splitsStarting, splitBooking, splitFreed))
        return refuse(DropReason::SplitLimit);
    // The datagram that carries a channel's next message is always taken: it is what frees
    // the buffer, and an honest sender may pack it with messages that must wait.
    if (heldMessages > 0 && !advancesOrdering && ordering.isHeldBackFull(heldMessages, heldBytes))
        return refuse(DropReason::OrderingLimit);
    if (newMessages > 0 && (ready.size() + waitingOutside >= limits.readyMessages ||
                            readyBytes + waitingOutsideBytes >= limits.readyBytes))
        return refuse(DropReason::QueueFull);
    return a;
}

void ReliabilityLayer::State::ignore(std::span<const WireMessage> messages, DropReason reason, Microseconds now) {
    drops.add(reason);
    uint64_t bytes = 0;
    for (const auto& m : messages) bytes += m.payload.size();
    metrics.add(USER_MESSAGE_BYTES_RECEIVED_IGNORED, bytes, now);
}

bool ReliabilityLayer::State::acceptReliable(uint32_t number) {
    const uint32_t d = seqDistance(reliableBase, number);
    if (d < SEQUENCE_HALF && d >= RELIABLE_HOLE_WINDOW) {  // refused before the ACK; never here
        drops.add(DropReason::ReliableWindow);
        return false;
    }
    if (d >= SEQUENCE_HALF || receivedReliables.test(number)) {  // delivered before
        drops.add(DropReason::DuplicateMessage);
        return false;
    }
    if (d > 0) {
        receivedReliables.set(number);
        return true;
    }
    reliableBase = seqAdd(reliableBase, 1);
    while (receivedReliables.test(reliableBase)) {
        receivedReliables.clear(reliableBase);
        reliableBase = seqAdd(reliableBase, 1);
    }
    return true;
}

void ReliabilityLayer::State::handleMessage(const WireMessage& m, Microseconds now) {
    if (m.reliability > WIRE_RELIABLE_SEQUENCED) {  // no correct sender uses 5..7
        drops.add(DropReason::MalformedMessage);
        return;
    }
    // Room and the reliable window were checked before the datagram was ACKed.
    if (hasReliableNumber(m.reliability) && !acceptReliable(m.reliableNumber)) return;
    if (!m.split) {
        deliver(m.reliability, m.channel, m.orderingIndex, m.sequencingIndex,
                std::vector<uint8_t>(m.payload.begin(), m.payload.end()), now);
        return;
    }
    std::vector<uint8_t> whole;
    SplitMessageFields f;
    DropReason reason = DropReason::SplitMalformed;
    switch (splits.add(m, now, hasReliableNumber(m.reliability), whole, f, reason)) {
        case SplitReassembly::Result::Complete:
            deliver(f.reliability, f.channel, f.orderingIndex, f.sequencingIndex, std::move(whole), now);
            break;
        case SplitReassembly::Result::Dropped: drops.add(reason); break;
        case SplitReassembly::Result::Incomplete: break;
    }
}

void ReliabilityLayer::State::deliver(uint8_t reliability, uint8_t channel, uint32_t orderingIndex,
                                      uint32_t sequencingIndex, std::vector<uint8_t>&& data, Microseconds now) {
    const size_t before = ready.size();
    if (hasOrderingIndex(reliability)) {
        ordering.receive({reliability, channel, orderingIndex, sequencingIndex, std::move(data)}, ready, drops);
    } else {
        ready.push_back(std::move(data));
    }
    for (size_t i = before; i < ready.size(); ++i) {
        readyBytes += ready[i].size();
        ++messagesReceived;
        metrics.add(USER_MESSAGE_BYTES_RECEIVED_PROCESSED, ready[i].size(), now);
    }
}

void ReliabilityLayer::State::receiveAckNak(const AckNak& an, Microseconds now) {
    if (datagramsSent == 0) return;
    // The history covers [nextDatagram - datagramsSent, nextDatagram - 1] on the circle: as
    // linear segments, one or two when it crosses 0xFFFFFF -> 0.
    const uint32_t oldest = seqAdd(nextDatagram, SEQUENCE_MODULUS - datagramsSent);
    const uint32_t newest = seqAdd(nextDatagram, SEQUENCE_MASK);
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
                if (++lookups > MAX_ACK_LOOKUPS_PER_DATAGRAM) return;
                SentDatagram* dg = history.find(k);
                if (dg == nullptr || !dg->used || dg->number != k) continue;
                if (an.header.kind == DatagramKind::Ack) onAcked(*dg, now);
                else onNaked(*dg, now);
            }
        }
    }
    if (an.header.kind == DatagramKind::Ack) inferLosses(an, now);
}

void ReliabilityLayer::State::onAcked(SentDatagram& dg, Microseconds now) {
    if (!dg.reliables.empty() && now >= dg.sentAt) rtt.addSample(now - dg.sentAt);
    for (uint32_t r : dg.reliables) removeOutstanding(r);
    for (uint32_t r : dg.unreliableReceipts) pushReceipt(r, true);
    dg.reliables.clear();
    dg.unreliableReceipts.clear();
    dg.used = false;
    window.onAck(dg.number, backlog);
}

void ReliabilityLayer::State::onNaked(SentDatagram& dg, Microseconds now) {
    if (dg.naked) return;
    dg.naked = true;
    window.onNak(backlog);
    for (uint32_t r : dg.reliables) {
        const int16_t slot = int16_t(r & RESEND_MASK);
        ResendSlot* found = resend.find(r);
        if (found == nullptr || !found->used || found->msg.reliableNumber != r || found->msg.resendAt <= now) continue;
        ResendSlot& s = *found;
        unlinkResend(slot);
        s.msg.resendAt = now;
        s.msg.copyDue = true;
        linkResend(slot);
    }
}

// A datagram still unACKed when one sent well after it is ACKed was lost, and so was its NAK
// if none came (a NAK is sent once). Reordering on the way is allowed a quarter of a round
// trip. Only the few datagrams below each ACKed range are looked at.
void ReliabilityLayer::State::inferLosses(const AckNak& an, Microseconds now) {
    if (!rtt.hasSample()) return;
    const Microseconds reorderAllowance = Microseconds(uint64_t(rtt.estimate() / 4));
    uint32_t lookups = 0;
    for (const auto& r : an.ranges) {
        const SentDatagram* laterSlot = history.find(r.start);
        if (laterSlot == nullptr || laterSlot->number != r.start) continue;
        const SentDatagram& later = *laterSlot;
        for (uint32_t back = 1; back <= LOSS_INFERENCE_LOOKBACK; ++back) {
            if (++lookups > MAX_ACK_LOOKUPS_PER_DATAGRAM) return;
            const uint32_t k = seqAdd(r.start, SEQUENCE_MODULUS - back);
            SentDatagram* dg = history.find(k);
            if (dg == nullptr || !dg->used || dg->number != k || dg->reliables.empty()) continue;
            if (dg->sentAt + reorderAllowance <= later.sentAt) onNaked(*dg, now);
        }
    }
}

// ---------------------------------------------------------------- the interface

ReliabilityLayer::ReliabilityLayer(uint16_t mtu, Microseconds now) : state_(new State(mtu, now, ReceiveLimits{})) {}
ReliabilityLayer::ReliabilityLayer(uint16_t mtu, Microseconds now, const ReceiveLimits& limits)
    : state_(new State(mtu, now, limits)) {}
ReliabilityLayer::~ReliabilityLayer() { delete state_; }
ReliabilityLayer::ReliabilityLayer(const ReliabilityLayer& other) : state_(new State(*other.state_)) {}
ReliabilityLayer& ReliabilityLayer::operator=(const ReliabilityLayer& other) {
    if (this != &other) {
        State* copy = new State(*other.state_);
        delete state_;
        state_ = copy;
    }
    return *this;
}

bool ReliabilityLayer::receive(std::span<const uint8_t> datagram, Microseconds now) {
    State& s = *state_;
    s.latestNow = std::max(s.latestNow, now);
    s.metrics.add(ACTUAL_BYTES_RECEIVED, datagram.size(), now);
    const auto header = datagram.empty() ? std::nullopt : decodeHeader(datagram[0]);
    if (!header) {
        s.drops.add(DropReason::MalformedDatagram);
        return false;
    }
    if (header->kind == DatagramKind::Data) {
        if (!s.receiveData(datagram, now)) return false;
    } else {
        const auto an = decodeAckNak(datagram);
        if (!an) {
            s.drops.add(DropReason::MalformedDatagram);
            return false;
        }
        s.receiveAckNak(*an, now);
    }
    s.lastReceive = now;
    return true;
}

bool ReliabilityLayer::nextMessage(std::vector<uint8_t>& out) {
    State& s = *state_;
    if (s.ready.empty()) return false;
    out = std::move(s.ready.front());
    s.ready.pop_front();
    s.readyBytes -= out.size();
    return true;
}

bool ReliabilityLayer::send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                            uint8_t channel, uint32_t receipt, Microseconds now, uint32_t bitLength,
                            bool evenIfQueueFull) {
    state_->latestNow = std::max(state_->latestNow, now);
    return state_->enqueue(data, priority, uint8_t(reliability), channel, receipt, now, bitLength, evenIfQueueFull);
}

void ReliabilityLayer::update(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    State& s = *state_;
    s.latestNow = std::max(s.latestNow, now);
    s.expireUnreliable(now);
    s.checkReceiptLosses(now);
    if (const size_t given = s.splits.dropStale(now)) {
        s.drops.add(DropReason::SplitStale, given);
        s.broken = true;  // their fragments were ACKed: the sender will not send them again
    }
    if (now >= s.acksDueAt()) s.flushAcks(out);
    const size_t before = out.size();
    s.firstInUpdate = true;
    s.bytesThisUpdate = 0;
    s.sendResends(now, out);
    s.sendNew(now, out);
    s.flushDatagram(now, out);
    // ACKs not yet due go along with data that leaves now, rather than on their own later.
    if (out.size() > before) s.flushAcks(out);
}

bool ReliabilityLayer::sendQueuedAtOnce(Microseconds now, std::vector<std::vector<uint8_t>>& out) {
    State& s = *state_;
    s.latestNow = std::max(s.latestNow, now);
    if (s.queuedCount == 0) return false;
    if (s.resendHead != NO_SLOT && s.resend[s.resendHead].msg.resendAt <= now) return false;  // update()'s turn
    s.expireUnreliable(now);
    const size_t before = out.size();
    s.firstInUpdate = true;
    s.bytesThisUpdate = 0;
    s.sendNew(now, out);  // as far as the window and the pacing allow
    if (out.size() == before) return false;
    s.flushAcks(out);
    return true;
}

Microseconds ReliabilityLayer::nextUpdateTime() const {
    const State& s = *state_;
    Microseconds t = s.acksDueAt();
    if (s.resendHead != NO_SLOT) t = std::min(t, s.resend[s.resendHead].msg.resendAt);
    if (s.queuedCount > 0) {
        const Outgoing* first = nullptr;
        for (const auto& q : s.queues)
            if (!q.empty()) {
                first = &q.front();
                break;
            }
        if (first && s.canStartNew(*first) && s.window.budget(s.unackedBytes) > 0)
            t = std::min(t, std::max(s.pacedUntil, s.latestNow));
        if (s.unreliableTimeout != Microseconds{}) t = std::min(t, s.nextExpiryCheck);
    }
    if (!s.receiptLossChecks.empty()) {
        const SentDatagram& dg = s.history[s.receiptLossChecks.front()];
        t = std::min(t, dg.sentAt + s.rtt.rto());
    }
    t = std::min(t, s.splits.nextStaleTime());
    return t;
}

bool ReliabilityLayer::nextReceipt(uint32_t& receipt, bool& acked) {
    State& s = *state_;
    if (s.receipts.empty()) return false;
    receipt = s.receipts.front().receipt;
    acked = s.receipts.front().acked;
    s.receipts.pop_front();
    return true;
}

bool ReliabilityLayer::hasUnackedReliable() const { return state_->outstandingCount > 0 || state_->queuedReliable > 0; }
bool ReliabilityLayer::isSendIdle() const { return state_->outstandingCount == 0 && state_->queuedCount == 0; }
bool ReliabilityLayer::hasPendingAcks() const { return !state_->pendingAcks.empty(); }
Microseconds ReliabilityLayer::lastReceiveTime() const { return state_->lastReceive; }
void ReliabilityLayer::noteWaitingOutside(size_t messages, size_t bytes) {
    state_->waitingOutside = messages;
    state_->waitingOutsideBytes = bytes;
}
bool ReliabilityLayer::isBroken() const { return state_->broken; }
const DropCounters& ReliabilityLayer::drops() const { return state_->drops; }

void ReliabilityLayer::fillStatistics(RakNetStatistics& out, Microseconds now) const {
    const State& s = *state_;
    s.metrics.fill(out, now);
    out.connectionStartTime = s.createdAt.count();
    out.isLimitedByCongestionControl = s.queuedCount > 0 && s.window.budget(s.unackedBytes) == 0;
    out.BPSLimitByCongestionControl = 0;
    out.isLimitedByOutgoingBandwidthLimit = false;
    out.BPSLimitByOutgoingBandwidthLimit = 0;
    for (size_t p = 0; p < NUMBER_OF_PRIORITIES; ++p) {
        out.messageInSendBuffer[p] = unsigned(s.queues[p].size());
        double bytes = 0;
        for (const auto& m : s.queues[p]) bytes += double(m.data.size());
        out.bytesInSendBuffer[p] = bytes;
    }
    out.messagesInResendBuffer = unsigned(s.outstandingCount);
    uint64_t resendBytes = 0;
    for (const auto& slot : s.resend)
        if (slot.used) resendBytes += slot.msg.data.size();
    out.bytesInResendBuffer = resendBytes;
    auto loss = [](uint64_t sent, uint64_t resent) {
        return sent + resent == 0 ? 0.0f : float(double(resent) / double(sent + resent));
    };
    out.packetlossLastSecond = loss(out.valueOverLastSecond[USER_MESSAGE_BYTES_SENT],
                                    out.valueOverLastSecond[USER_MESSAGE_BYTES_RESENT]);
    out.packetlossTotal = loss(out.runningTotal[USER_MESSAGE_BYTES_SENT], out.runningTotal[USER_MESSAGE_BYTES_RESENT]);
    out.messagesSent = s.messagesSent;
    out.messagesResent = s.messagesResent;
    out.messagesReceived = s.messagesReceived;
    out.drops = s.drops;
}
double ReliabilityLayer::roundTripMs() const {
    return state_->rtt.hasSample() ? state_->rtt.estimate() / double(MS.count()) : -1.0;
}
void ReliabilityLayer::setAckDelay(Microseconds delay) { state_->ackDelay = delay; }
void ReliabilityLayer::setUnreliableTimeout(uint32_t milliseconds) {
    state_->unreliableTimeout = fromMilliseconds(milliseconds);
    state_->nextExpiryCheck = {};
}
Microseconds ReliabilityLayer::retransmissionTimeout() const { return state_->rtt.rto(); }

size_t ReliabilityLayer::bytesHeld() const {
    const State& s = *state_;
    return s.queuedBytes + s.resendHeldBytes + s.splits.bytesHeld() + s.ordering.bytesHeld() + s.readyBytes +
           (s.pendingAcks.size() + s.pendingNaks.size()) * sizeof(NumberRange);
}

void ReliabilityLayer::startCountersAtForTesting(uint32_t first) {
    State& s = *state_;
    first &= SEQUENCE_MASK;
    s.sendOrdering.fill(first);
    s.sendSequencing.fill(first);
    s.nextSplitId = uint16_t(first);
    s.nextDatagram = first;
    s.nextReliable = first;
    s.expectedDatagram = first;
    s.reliableBase = first;
    s.ordering.startAt(first);
    s.window.startRound(first);
}

}  // namespace RakNet::detail
