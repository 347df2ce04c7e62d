// When the reliability layer's ACKs leave (at once, after the ACK delay, with the second
// datagram, with data), and what the send-at-once path sends and leaves to update().

#include <gtest/gtest.h>

#include <cstring>

#include "Datagram.h"
#include "InMemoryLink.h"
#include "ReliabilityLayer.h"

using namespace RakNet::detail;

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);
constexpr Microseconds MS = std::chrono::milliseconds(1);
using Datagrams = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> message(size_t size = 20, uint8_t first = 0x86) {
    std::vector<uint8_t> m(size, 7);
    m[0] = first;
    return m;
}

int count(const Datagrams& out, DatagramKind kind) {
    int n = 0;
    for (const auto& d : out)
        if (auto h = decodeHeader(d[0])) n += h->kind == kind;
    return n;
}

// `n` data datagrams from a fresh sender, one message each.
Datagrams dataDatagrams(int n) {
    ReliabilityLayer sender(1492, T0);
    Datagrams all;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(sender.send(message(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, T0));
        sender.update(T0, all);
    }
    EXPECT_EQ(count(all, DatagramKind::Data), n);
    return all;
}

struct AckCase {
    const char* name;
    Microseconds delay;
    int sent;           // data datagrams the sender puts on the wire
    bool firstLost;     // the first of them never arrives: a gap to NAK
    Microseconds after; // when the receiver runs update(), after the arrival
    bool ack, nak;      // what that update sends
};

class AckTiming : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckTiming, AcksAndNaksLeaveWhenDue) {
    const AckCase& c = GetParam();
    ReliabilityLayer receiver(1492, T0);
    receiver.setAckDelay(c.delay);
    const Datagrams wire = dataDatagrams(c.sent);
    for (size_t i = c.firstLost ? 1 : 0; i < wire.size(); ++i) ASSERT_TRUE(receiver.receive(wire[i], T0));

    const bool dueAtOnce = c.delay == Microseconds{} || c.sent - int(c.firstLost) >= 2 || c.firstLost;
    EXPECT_EQ(receiver.nextUpdateTime(), dueAtOnce ? T0 : T0 + c.delay);
    Datagrams out;
    receiver.update(T0 + c.after, out);
    EXPECT_EQ(count(out, DatagramKind::Ack) > 0, c.ack);
    EXPECT_EQ(count(out, DatagramKind::Nak) > 0, c.nak);
    EXPECT_EQ(receiver.hasPendingAcks(), !c.ack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckTiming,
    ::testing::Values(AckCase{"NoDelayAtOnce", Microseconds{}, 1, false, Microseconds{}, true, false},
                      AckCase{"DelayedNotBeforeTheDelay", 20 * MS, 1, false, 20 * MS - Microseconds(1), false, false},
                      AckCase{"DelayedAtTheDelay", 20 * MS, 1, false, 20 * MS, true, false},
                      AckCase{"SecondDatagramAtOnce", 20 * MS, 2, false, Microseconds{}, true, false},
                      AckCase{"GapNakedAtOnceWithTheAck", 20 * MS, 3, true, Microseconds{}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A waiting ACK goes along with data that leaves, by either path, and is then no longer due.
TEST(AckTiming, WaitingAckLeavesWithData) {
    for (bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "sendQueuedAtOnce" : "update");
        ReliabilityLayer layer(1492, T0);
        layer.setAckDelay(20 * MS);
        ASSERT_TRUE(layer.receive(dataDatagrams(1)[0], T0));
        ASSERT_TRUE(layer.send(message(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, T0 + MS));
        Datagrams out;
        if (atOnce) EXPECT_TRUE(layer.sendQueuedAtOnce(T0 + MS, out));
        else layer.update(T0 + MS, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(count(out, DatagramKind::Data), 1);
        EXPECT_EQ(count(out, DatagramKind::Ack), 1);
        EXPECT_FALSE(layer.hasPendingAcks());
    }
}

// When a read ends the waiting ACK leaves at once, however long the ACK delay would have held
// it; afterwards nothing waits, and a second call sends nothing.
TEST(AckTiming, SendAcksNowSendsTheWaitingAckBeforeItsDelay) {
    ReliabilityLayer layer(1492, T0);
    layer.setAckDelay(20 * MS);
    Datagrams out;
    EXPECT_FALSE(layer.sendAcksNow(T0, out));  // nothing received yet
    ASSERT_TRUE(layer.receive(dataDatagrams(1)[0], T0));
    ASSERT_EQ(layer.nextUpdateTime(), T0 + 20 * MS);
    ASSERT_TRUE(layer.sendAcksNow(T0 + MS, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(count(out, DatagramKind::Ack), 1);
    EXPECT_FALSE(layer.hasPendingAcks());
    EXPECT_EQ(layer.nextUpdateTime(), NEVER);
    out.clear();
    EXPECT_FALSE(layer.sendAcksNow(T0 + 2 * MS, out));
    EXPECT_TRUE(out.empty());
}

// --- the send-at-once path: what it sends, and what it leaves to update().

TEST(SendQueuedAtOnce, NothingQueuedSendsNothing) {
    ReliabilityLayer layer(1492, T0);
    Datagrams out;
    EXPECT_FALSE(layer.sendQueuedAtOnce(T0, out));
    EXPECT_TRUE(out.empty());
}

TEST(SendQueuedAtOnce, SendsTheQueuedMessageWhenTheWindowAllows) {
    ReliabilityLayer layer(1492, T0);
    const auto m = message(383, 0x87);
    ASSERT_TRUE(layer.send(m, HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, T0));
    Datagrams out;
    ASSERT_TRUE(layer.sendQueuedAtOnce(T0, out));
    ASSERT_EQ(out.size(), 1u);
    const auto d = decodeData(out[0]);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->messages.size(), 1u);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), d->messages[0].payload.begin(), d->messages[0].payload.end()));
    EXPECT_TRUE(layer.hasUnackedReliable());  // in flight, and resent on the timeout as ever
}

TEST(SendQueuedAtOnce, LeavesAFullWindowToUpdate) {
    ReliabilityLayer layer(1492, T0);
    // Four datagrams' worth of reliable data against a first window of one datagram.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(layer.send(message(1000), HIGH_PRIORITY, RELIABLE, 0, 0, T0));
    Datagrams first;
    layer.update(T0, first);
    ASSERT_GE(count(first, DatagramKind::Data), 1);
    ASSERT_LT(count(first, DatagramKind::Data), 4);
    ASSERT_TRUE(layer.send(message(), HIGH_PRIORITY, RELIABLE, 0, 0, T0));
    Datagrams out;
    EXPECT_FALSE(layer.sendQueuedAtOnce(T0, out));
    EXPECT_TRUE(out.empty());
}

TEST(SendQueuedAtOnce, LeavesADueResendToUpdate) {
    ReliabilityLayer layer(1492, T0);
    ASSERT_TRUE(layer.send(message(), HIGH_PRIORITY, RELIABLE, 0, 0, T0));
    Datagrams first;
    layer.update(T0, first);
    ASSERT_EQ(first.size(), 1u);
    const Microseconds late = T0 + layer.retransmissionTimeout();
    ASSERT_TRUE(layer.send(message(30), HIGH_PRIORITY, RELIABLE, 0, 0, late));
    Datagrams out;
    EXPECT_FALSE(layer.sendQueuedAtOnce(late, out));
    EXPECT_TRUE(out.empty());
    layer.update(late, out);  // the resend and the new message, in update's order
    ASSERT_FALSE(out.empty());
    const auto d = decodeData(out[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->messages.front().payload.size(), 20u);  // the resend comes first
}

// Whatever the ACK delay, a lossy, reordering link delivers a reliable-ordered stream whole
// and in order, and both sides settle.
class AckDelayOnALossyLink : public ::testing::TestWithParam<Microseconds> {};

TEST_P(AckDelayOnALossyLink, OrderedStreamArrivesWhole) {
    testlink::Faults f;
    f.drop = 0.1;
    f.reorder = 0.2;
    testlink::InMemoryLink link(7, f);
    link.a.layer.setAckDelay(GetParam());
    link.b.layer.setAckDelay(GetParam());
    constexpr uint32_t total = 2000;
    for (uint32_t i = 0; i < total; ++i) {
        std::vector<uint8_t> m(5 + i % 700, uint8_t(i));
        m[0] = 0x86;
        std::memcpy(&m[1], &i, 4);
        ASSERT_TRUE(link.a.layer.send(m, HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, link.now));
        if (i % 20 == 19) link.runFor(10 * MS);
    }
    ASSERT_TRUE(link.runUntil(
        [&] {
            return link.b.delivered.size() >= total && link.a.layer.isSendIdle() && !link.b.layer.hasPendingAcks();
        },
        60'000 * MS));
    ASSERT_EQ(link.b.delivered.size(), total);
    for (uint32_t i = 0; i < total; ++i) {
        uint32_t n;
        std::memcpy(&n, &link.b.delivered[i][1], 4);
        ASSERT_EQ(n, i);
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, AckDelayOnALossyLink, ::testing::Values(Microseconds{}, 10 * MS, 20 * MS));

}  // namespace
