// What a hostile sender can make the reliability layer hold or do: every buffer stays within
// its limit, giant ACK ranges cost little, and what is dropped does not disturb the rest.

#include <gtest/gtest.h>

#include "Datagram.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"

using namespace RakNet::detail;
using RakNet::wire::ByteWriter;

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);

class HostileSender {
public:
    ReliabilityLayer victim{1492, T0};
    Microseconds now = T0;

    // One message per datagram, with consecutive datagram numbers, 50 000 datagrams a second
    // (numbers the layer refuses for lack of room stay plausible as the time goes on).
    void message(const WireMessage& m) {
        std::vector<uint8_t> d;
        ByteWriter w(d);
        encodeDataHeader({}, datagram_++, w);
        encodeMessage(m, w);
        now += std::chrono::microseconds(20);
        victim.receive(d, now);
    }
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

WireMessage plain(uint8_t reliability, uint32_t reliableNumber, uint32_t orderingIndex = 0, uint32_t sequencingIndex = 0) {
    static const uint8_t payload[] = {0x86};
    WireMessage m;
    m.reliability = reliability;
    m.reliableNumber = reliableNumber;
    m.orderingIndex = orderingIndex;
    m.sequencingIndex = sequencingIndex;
    m.bitLength = 8;
    m.payload = payload;
    return m;
}

// Each message after the first (which is always taken) is dropped for one reason; whether the
// datagram that carried it was still ACKed tells an honest sender whether to resend.
TEST(ReliabilityLimits, EachDroppedMessageIsCountedByItsReason) {
    struct Case {
        const char* what;
        WireMessage first, second;
        RakNet::DropReason reason;
        bool secondAcked;
    };
    const Case cases[] = {
        {"a reliable number far past the lowest missing one", plain(WIRE_RELIABLE, 0),
         plain(WIRE_RELIABLE, RELIABLE_HOLE_WINDOW + 1), RakNet::DropReason::ReliableWindow, false},
        {"a reliable number received before", plain(WIRE_RELIABLE, 0), plain(WIRE_RELIABLE, 0),
         RakNet::DropReason::DuplicateMessage, true},
        {"a reliability no sender uses", plain(WIRE_RELIABLE, 0), plain(6, 1), RakNet::DropReason::MalformedMessage,
         true},
        {"a sequenced message older than one delivered", plain(WIRE_UNRELIABLE_SEQUENCED, 0, 0, 5),
         plain(WIRE_UNRELIABLE_SEQUENCED, 0, 0, 4), RakNet::DropReason::StaleMessage, true},
    };
    for (const Case& c : cases) {
        HostileSender h;
        h.message(c.first);
        h.update();  // ACKs the first datagram
        ASSERT_EQ(h.delivered.size(), 1u) << c.what;
        h.message(c.second);
        EXPECT_EQ(h.victim.hasPendingAcks(), c.secondAcked) << c.what;
        h.update();
        EXPECT_EQ(h.delivered.size(), 1u) << c.what;
        EXPECT_EQ(h.victim.drops()[c.reason], 1u) << c.what;
        EXPECT_EQ(h.victim.drops().total(), 1u) << c.what << ": counted under one reason only";
    }
}

}  // namespace
