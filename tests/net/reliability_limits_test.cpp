// What a hostile sender can make the reliability layer hold or do: every buffer stays within
// its limit, giant ACK ranges cost little, and what is dropped does not disturb the rest.

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "Datagram.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"
#include "SequenceNumbers.h"

using namespace RakNet::detail;
using RakNet::wire::ByteWriter;

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);

class HostileSender {
public:
    HostileSender() = default;
    // A victim with other receive limits, whose 24-bit counters all start at `first`.
    HostileSender(const ReceiveLimits& limits, uint32_t first) : victim(1492, T0, limits), datagram_(first) {
        victim.startCountersAtForTesting(first);
    }

    ReliabilityLayer victim{1492, T0};
    Microseconds now = T0;

    // One datagram of these messages, numbered one after the previous one, 50 000 datagrams a
    // second (numbers the layer refuses for lack of room stay plausible as the time goes on).
    void datagram(std::initializer_list<WireMessage> messages) {
        std::vector<uint8_t> d;
        ByteWriter w(d);
        encodeDataHeader({}, datagram_, w);
        datagram_ = seqAdd(datagram_, 1);
        for (const WireMessage& m : messages) encodeMessage(m, w);
        now += std::chrono::microseconds(20);
        victim.receive(d, now);
    }
    void message(const WireMessage& m) { datagram({m}); }
    void raw(const std::vector<uint8_t>& d) { victim.receive(d, now); }
    void update() {
        std::vector<std::vector<uint8_t>> out;
        victim.update(now, out);
        std::vector<uint8_t> m;
        while (victim.nextMessage(m)) delivered.push_back(m);
    }
    std::vector<std::vector<uint8_t>> delivered;

    WireMessage fragment(uint16_t splitId, uint32_t count, uint32_t index, size_t bytes = 1400) {
        payload_.assign(bytes, 0xEE);
        WireMessage m;
        m.reliability = WIRE_RELIABLE;
        m.reliableNumber = reliable_++;
        m.split = true;
        m.splitCount = count;
        m.splitId = splitId;
        m.splitIndex = index;
        m.bitLength = uint16_t(bytes * 8);
        m.payload = payload_;
        return m;
    }
    WireMessage ordered(uint32_t orderingIndex, size_t bytes = 1000) {
        payload_.assign(bytes, 0xDD);
        WireMessage m;
        m.reliability = WIRE_RELIABLE_ORDERED;
        m.reliableNumber = reliable_++;
        m.orderingIndex = orderingIndex;
        m.bitLength = uint16_t(bytes * 8);
        m.payload = payload_;
        return m;
    }

private:
    uint32_t datagram_ = 0;
    uint32_t reliable_ = 0;
    std::vector<uint8_t> payload_;
};

}  // namespace

TEST(ReliabilityLimits, ThousandsOfIncompleteSplitMessagesAreCapped) {
    HostileSender h;
    for (uint32_t id = 0; id < 5000; ++id) {
        h.message(h.fragment(uint16_t(id), 2, 0));  // never completed
        if (id % 100 == 0) h.update();
    }
    h.update();
    EXPECT_LE(h.victim.bytesHeld(), MAX_INCOMPLETE_SPLITS * 1600);
    EXPECT_GT(h.victim.bytesHeld(), 100u * 1400);  // the first ones are kept
    EXPECT_EQ(h.victim.drops()[RakNet::DropReason::SplitLimit], 5000 - MAX_INCOMPLETE_SPLITS);
    // A genuine split message still gets through once the stale ones are gone.
    h.now += SPLIT_STALE_TIMEOUT;
    h.update();
    EXPECT_LT(h.victim.bytesHeld(), 1000u);
    EXPECT_EQ(h.victim.drops()[RakNet::DropReason::SplitStale], MAX_INCOMPLETE_SPLITS);
    EXPECT_TRUE(h.victim.isBroken());  // ACKed fragments were given up
    h.message(h.fragment(60000, 2, 1, 10));
    h.message(h.fragment(60000, 2, 0, 10));
    h.update();
    ASSERT_EQ(h.delivered.size(), 1u);
    EXPECT_EQ(h.delivered[0].size(), 20u);
}

TEST(ReliabilityLimits, SplitMessagesTooLargeToReassembleBreakTheConnectionUnacknowledged) {
    for (const uint32_t count : {0xFFFFFFFFu, MAX_SPLIT_COUNT + 1}) {
        HostileSender h;
        h.message(h.fragment(1, count, 0));
        h.update();
        EXPECT_LT(h.victim.bytesHeld(), 1000u) << count;
        EXPECT_EQ(h.victim.drops()[RakNet::DropReason::SplitLimit], 1u) << count;
        EXPECT_TRUE(h.victim.isBroken()) << count;  // no room would ever take it: the connection ends
        EXPECT_FALSE(h.victim.hasPendingAcks()) << count;
    }
}

TEST(ReliabilityLimits, SplitMessagesBeyondTheReassemblyRoomWaitUnacknowledged) {
    HostileSender h;
    // Many fragments of four large messages: room is booked for two of them when they start.
    for (uint32_t i = 0; i < 4000; ++i) h.message(h.fragment(uint16_t(10 + i % 4), MAX_SPLIT_COUNT, i / 4));
    h.update();
    EXPECT_LE(h.victim.bytesHeld(), MAX_REASSEMBLY_BYTES);
    EXPECT_GT(h.victim.bytesHeld(), 2000u * 1400);
    EXPECT_EQ(h.victim.drops()[RakNet::DropReason::SplitLimit], 2000u);
    EXPECT_FALSE(h.victim.isBroken());
    // A fragment disagreeing with its message's split count is dropped.
    h.message(h.fragment(10, 7, 5));
    h.update();
    EXPECT_EQ(h.victim.drops()[RakNet::DropReason::SplitMalformed], 1u);
    EXPECT_LE(h.victim.bytesHeld(), MAX_REASSEMBLY_BYTES);
}

TEST(ReliabilityLimits, OrderedMessagesFarAheadAreHeldWithinLimits) {
    HostileSender h;
    for (uint32_t i = 1; i <= 10000; ++i) h.message(h.ordered(i * 700));  // index 0 never comes
    h.update();
    EXPECT_TRUE(h.delivered.empty());
    // Refused unACKed past the message or the byte limit, whichever comes first.
    EXPECT_GE(h.victim.drops()[RakNet::DropReason::OrderingLimit], 10000 - MAX_HELD_BACK_MESSAGES);
    EXPECT_LT(h.victim.drops()[RakNet::DropReason::OrderingLimit], 10000 - 3000u);
    EXPECT_LE(h.victim.bytesHeld(), MAX_HELD_BACK_BYTES + 64 * 1024);
    EXPECT_GT(h.victim.bytesHeld(), 1000u * 1000);
    // The channel still works once its next message arrives.
    h.message(h.ordered(0, 5));
    h.update();
    ASSERT_EQ(h.delivered.size(), 1u);
    EXPECT_EQ(h.delivered[0].size(), 5u);
}

// ACKs and NAKs name datagram numbers: one that names a number never sent is no honest
// receiver's, and changes nothing (it is counted); giant ranges of sent numbers only walk the
// remembered history.
TEST(ReliabilityLimits, AcksNamingNumbersNeverSentChangeNothingAndGiantRangesCostLittle) {
    const uint8_t p[] = {1, 2, 3};
    auto ackNak = [](DatagramKind kind, std::vector<NumberRange> ranges) {
        std::vector<uint8_t> d;
        encodeAckNak(kind, ranges, 1464, d);
        return d;
    };
    struct Case {
        const char* what;
        uint32_t first;  // the victim's first datagram number
        std::vector<NumberRange> ranges;
        bool applies;
        unsigned inFlightAfter;  // reliable messages still unACKed after the ACK
    };
    // Each case: 100 datagrams sent, numbered first .. first + 99.
    const Case cases[] = {
        {"every number", 0, {{0, 0xFFFFFE}}, false, 100},
        {"the next number only", 0, {{100, 100}}, false, 100},
        {"the sent ones and one more", 0, {{0, 100}}, false, 100},
        {"a good range beside a bad one", 0, {{0, 99}, {5000, 5000}}, false, 100},
        {"exactly the sent ones", 0, {{0, 99}}, true, 0},
        // No ACK names 0xFFFFFF (RakNet refuses one that does): that datagram stays unACKed.
        {"sent ones across the wrap", 0xFFFFD0, {{0xFFFFD0, 0xFFFFFE}, {0, 0x33}}, true, 1},
        {"across the wrap, one past the newest", 0xFFFFD0, {{0xFFFFD0, 0xFFFFFE}, {0, 0x34}}, false, 100},
        {"across the wrap, one before the first", 0xFFFFD0, {{0xFFFFCF, 0xFFFFFE}}, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostileSender h;
        h.victim.startCountersAtForTesting(c.first);
        h.victim.setSendPolicy({.repairCopies = false});  // each message in one datagram only
        for (int i = 0; i < 100; ++i) {
            h.victim.send(p, HIGH_PRIORITY, RELIABLE, 0, 0, h.now);
            h.update();
        }
        // NAKs first: the bad ones must not make anything go out again.
        std::vector<std::vector<uint8_t>> out;
        h.victim.receive(ackNak(DatagramKind::Nak, c.ranges), h.now);
        h.victim.update(h.now, out);
        EXPECT_EQ(out.empty(), !c.applies);
        EXPECT_EQ(h.victim.receive(ackNak(DatagramKind::Ack, c.ranges), h.now), c.applies);
        RakNet::RakNetStatistics stats;
        h.victim.fillStatistics(stats, h.now);
        EXPECT_EQ(stats.messagesInResendBuffer, c.inFlightAfter);
        EXPECT_EQ(h.victim.drops()[RakNet::DropReason::UnsentAck], c.applies ? 0u : 2u);
    }

    // 300 ranges of all the sent numbers, thousands of times: each datagram may only look up
    // its bounded share of the 512 remembered datagrams.
    HostileSender h;
    for (int i = 0; i < 100; ++i) {
        h.victim.send(p, HIGH_PRIORITY, RELIABLE, 0, 0, h.now);
        h.update();
    }
    const std::vector<NumberRange> giant(300, NumberRange{0, 99});
    const auto naks = ackNak(DatagramKind::Nak, giant);
    for (int i = 0; i < 5000; ++i) h.raw(naks);
    EXPECT_TRUE(h.victim.hasUnackedReliable());
    h.raw(ackNak(DatagramKind::Ack, giant));
    EXPECT_FALSE(h.victim.hasUnackedReliable());  // the ACK still did its job
}

TEST(ReliabilityLimits, FloodOfScatteredDatagramNumbersKeepsPendingAcksBounded) {
    HostileSender h;
    const uint8_t p[] = {1};
    WireMessage m;
    m.bitLength = 8;
    m.payload = p;
    // Every other number, backwards and forwards, so no two ACK ranges merge.
    for (uint32_t n = 0; n < 40000; n += 2) {
        std::vector<uint8_t> d;
        ByteWriter w(d);
        encodeDataHeader({}, n, w);
        encodeMessage(m, w);
        h.raw(d);
    }
    EXPECT_LE(h.victim.bytesHeld(), 2 * (MAX_PENDING_ACK_RANGES + MAX_PENDING_NAK_RANGES) * sizeof(NumberRange) +
                                         MAX_READY_MESSAGES * 2);
    h.update();
    EXPECT_EQ(h.victim.bytesHeld(), 0u);
    EXPECT_EQ(h.delivered.size(), MAX_PENDING_ACK_RANGES);  // the rest were ignored unACKed
    EXPECT_EQ(h.victim.drops()[RakNet::DropReason::AckRangeLimit], 20000 - MAX_PENDING_ACK_RANGES);
}

namespace {

using Bytes = std::vector<uint8_t>;
// A payload of one byte that says which message it is.
std::span<const uint8_t> oneByte(uint8_t value) {
    static constexpr auto VALUES = [] {
        std::array<uint8_t, 256> all{};
        for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
        return all;
    }();
    return {&VALUES[value], 1};
}

WireMessage plain(uint8_t reliability, uint32_t reliableNumber, uint32_t orderingIndex = 0, uint32_t sequencingIndex = 0,
                  std::span<const uint8_t> payload = {}) {
    WireMessage m;
    m.reliability = reliability;
    m.reliableNumber = reliableNumber;
    m.orderingIndex = orderingIndex;
    m.sequencingIndex = sequencingIndex;
    m.payload = payload.empty() ? oneByte(0x86) : payload;
    m.bitLength = uint16_t(m.payload.size() * 8);
    return m;
}

// Fragment `index` of a reliable message in two fragments.
WireMessage fragmentOfTwo(uint32_t reliableNumber, uint32_t index, std::span<const uint8_t> payload) {
    WireMessage m = plain(WIRE_RELIABLE, reliableNumber, 0, 0, payload);
    m.split = true;
    m.splitCount = 2;
    m.splitId = 7;
    m.splitIndex = index;
    return m;
}

const Bytes FRAGMENT_0 = {0x86, 0x10, 0x11}, FRAGMENT_1 = {0x20, 0x21};

// Each second message is dropped and counted under one reason; whether the datagram that
// carried it was still ACKed tells an honest sender whether to resend. A split first message
// is whole only once its real last fragment (`completion`) arrives.
TEST(ReliabilityLimits, EachDroppedMessageIsCountedByItsReason) {
    struct Case {
        const char* what;
        WireMessage first, second;
        RakNet::DropReason reason;
        bool secondAcked;
        std::optional<WireMessage> completion;  // what completes the first message, if it needs more
        std::vector<Bytes> delivered;           // at the end
    };
    const Case cases[] = {
        {"a reliable number far past the lowest missing one", plain(WIRE_RELIABLE, 0),
         plain(WIRE_RELIABLE, RELIABLE_HOLE_WINDOW + 1), RakNet::DropReason::ReliableWindow, false, {}, {{0x86}}},
        {"a reliable number received before", plain(WIRE_RELIABLE, 0), plain(WIRE_RELIABLE, 0),
         RakNet::DropReason::DuplicateMessage, true, {}, {{0x86}}},
        {"a split fragment received before, under another reliable number", fragmentOfTwo(0, 0, FRAGMENT_0),
         fragmentOfTwo(1, 0, FRAGMENT_0), RakNet::DropReason::DuplicateMessage, true, fragmentOfTwo(2, 1, FRAGMENT_1),
         {{0x86, 0x10, 0x11, 0x20, 0x21}}},
        {"a reliability no sender uses", plain(WIRE_RELIABLE, 0), plain(6, 1), RakNet::DropReason::MalformedMessage,
         true, {}, {{0x86}}},
        {"a sequenced message older than one delivered", plain(WIRE_UNRELIABLE_SEQUENCED, 0, 0, 5),
         plain(WIRE_UNRELIABLE_SEQUENCED, 0, 0, 4), RakNet::DropReason::StaleMessage, true, {}, {{0x86}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostileSender h;
        h.message(c.first);
        h.update();  // ACKs the first datagram
        const size_t deliveredFirst = h.delivered.size();
        h.message(c.second);
        EXPECT_EQ(h.victim.hasPendingAcks(), c.secondAcked);
        h.update();
        EXPECT_EQ(h.delivered.size(), deliveredFirst) << "the dropped message was delivered";
        EXPECT_EQ(h.victim.drops()[c.reason], 1u);
        EXPECT_EQ(h.victim.drops().total(), 1u) << "counted under one reason only";
        if (c.completion) {
            h.message(*c.completion);
            h.update();
        }
        EXPECT_EQ(h.delivered, c.delivered);
    }
}

// The datagram that carries a channel's next message is taken even when the held-back buffer
// is full, also once the channel's 24-bit ordering index has wrapped: ordered index 0xFFFFFF
// arrives, index 0 is missing while the messages after it fill the buffer, then index 0
// arrives packed with one more message that must wait.
TEST(ReliabilityLimits, TheNextMessageOfAChannelPassesAFullHeldBackBufferAfterItsIndexWrapped) {
    constexpr uint32_t LAST = SEQUENCE_MASK;
    ReceiveLimits limits;
    limits.heldBackMessages = 3;
    struct Case {
        const char* what;
        uint8_t reliability;  // of the messages that wait behind index 0
    };
    // Unreliable sequenced messages need no room before their datagram is ACKed (over the limit
    // they are dropped): their row checks that they come out after the wrap.
    const Case cases[] = {
        {"ordered", WIRE_RELIABLE_ORDERED},
        {"reliable sequenced", WIRE_RELIABLE_SEQUENCED},
        {"unreliable sequenced", WIRE_UNRELIABLE_SEQUENCED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostileSender h(limits, LAST);
        uint32_t reliable = LAST;  // the reliable numbers wrap too
        auto next = [&](uint8_t reliability, uint32_t orderingIndex, uint32_t sequencingIndex, uint8_t tag) {
            const WireMessage m = plain(reliability, reliable, orderingIndex, sequencingIndex, oneByte(tag));
            if (hasReliableNumber(reliability)) reliable = seqAdd(reliable, 1);
            return m;
        };
        // Ordered ones take indexes 1, 2, ...; sequenced ones index 1, sequencing 0, 1, ...
        auto waiting = [&](uint32_t i) {
            const uint8_t tag = uint8_t(0x10 + i);
            if (hasSequencingIndex(c.reliability)) return next(c.reliability, 1, i, tag);
            return next(c.reliability, 1 + i, 0, tag);
        };
        h.message(next(WIRE_RELIABLE_ORDERED, LAST, 0, 0xF0));
        const WireMessage missing = next(WIRE_RELIABLE_ORDERED, 0, 0, 0x00);
        for (uint32_t i = 0; i < limits.heldBackMessages; ++i) h.message(waiting(i));
        h.update();
        ASSERT_EQ(h.delivered, (std::vector<Bytes>{{0xF0}}));
        h.datagram({missing, waiting(limits.heldBackMessages)});
        EXPECT_TRUE(h.victim.hasPendingAcks()) << "the datagram was refused";
        h.update();
        EXPECT_EQ(h.delivered, (std::vector<Bytes>{{0xF0}, {0x00}, {0x10}, {0x11}, {0x12}, {0x13}}));
        EXPECT_EQ(h.victim.drops().total(), 0u);
        EXPECT_EQ(h.victim.bytesHeld(), 0u);
    }
}

}  // namespace
