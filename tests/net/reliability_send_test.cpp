// The sending half of the reliability layer, driven by hand: numbering, packing, splitting,
// resends on the timeout and on NAKs, the round-trip estimate, the 512-message limit,
// receipts, the unreliable timeout, and when update() has to be called.

#include <gtest/gtest.h>

#include <set>

#include "Datagram.h"
#include "ReliabilityLayer.h"
#include "VectorFiles.h"

using namespace RakNet::detail;

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);
constexpr Microseconds MS = std::chrono::milliseconds(1);

struct Sender {
    ReliabilityLayer layer{1492, T0};
    Microseconds now = T0;
    std::vector<std::vector<uint8_t>> raw;  // the datagrams of the last update

    bool send(std::vector<uint8_t> data, PacketReliability r, uint8_t channel = 0, uint32_t receipt = 0,
              PacketPriority p = HIGH_PRIORITY) {
        return layer.send(data, p, r, channel, receipt, now);
    }
    std::vector<DataDatagram> update() {
        raw.clear();
        layer.update(now, raw);
        std::vector<DataDatagram> out;
        for (auto& d : raw) {
            EXPECT_LE(d.size(), 1464u);
            if (auto dg = decodeData(d)) out.push_back(*dg);
        }
        return out;
    }
    void rangeList(DatagramKind kind, std::vector<NumberRange> ranges) {
        std::vector<uint8_t> d;
        encodeAckNak(kind, ranges, 1464, d);
        EXPECT_TRUE(layer.receive(d, now));
    }
    void ack(uint32_t from, uint32_t to) { rangeList(DatagramKind::Ack, {{from, to}}); }
    void nak(uint32_t n) { rangeList(DatagramKind::Nak, {{n, n}}); }
    std::vector<std::pair<uint32_t, bool>> receipts() {
        std::vector<std::pair<uint32_t, bool>> got;
        uint32_t r;
        bool acked;
        while (layer.nextReceipt(r, acked)) got.push_back({r, acked});
        return got;
    }
};

std::vector<uint8_t> bytesOf(size_t n, uint8_t first = 0x86) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
    v[0] = first;
    return v;
}

void expectSameNumbering(const DataDatagram& got, const DataDatagram& captured) {
    ASSERT_EQ(got.messages.size(), captured.messages.size());
    for (size_t i = 0; i < captured.messages.size(); ++i) {
        SCOPED_TRACE(i);
        const auto &a = got.messages[i], &b = captured.messages[i];
        EXPECT_EQ(a.reliability, b.reliability);
        EXPECT_EQ(a.reliableNumber, b.reliableNumber);
        EXPECT_EQ(a.orderingIndex, b.orderingIndex);
        EXPECT_EQ(a.sequencingIndex, b.sequencingIndex);
        EXPECT_EQ(a.channel, b.channel);
        EXPECT_EQ(a.bitLength, b.bitLength);
    }
}

}  // namespace

TEST(ReliabilitySend, NumbersAndIndexesAsTheCapturedClient) {
    // fork_reliabilities line 11: after the handshake's RELIABLE request and RELIABLE_ORDERED
    // new-incoming message, a ping and reliabilities 0,1,2,3,4,1,4,3 on channel 5.
    const auto capturedBytes = vectors::datagram("fork_reliabilities", 11).bytes;
    const auto captured = decodeData(capturedBytes);
    Sender s;
    s.send(bytesOf(18, 0x09), RELIABLE);
    s.update();
    s.ack(0, 0);
    for (const auto& m : captured->messages) {
        const std::vector<uint8_t> payload(m.payload.begin(), m.payload.end());
        const auto r = m.channel == 0 && m.reliability == 0 ? UNRELIABLE : PacketReliability(m.reliability);
        ASSERT_TRUE(s.send(payload, r, m.channel));
    }
    const auto out = s.update();
    ASSERT_EQ(out.size(), 1u);  // all packed into one datagram
    EXPECT_EQ(out[0].number, captured->number);
    expectSameNumbering(out[0], *captured);
    EXPECT_EQ(s.raw[0], capturedBytes);
}

TEST(ReliabilitySend, ReceiptKindsTravelAsPlainKinds) {
    // fork_reliabilities line 15: the server, after its ACCEPTED (RELIABLE_ORDERED on channel 0),
    // sends reliabilities 0 to 7 on channel 3; 5, 6, 7 go out as 0, 2, 3.
    const auto capturedBytes = vectors::datagram("fork_reliabilities", 15).bytes;
    const auto captured = decodeData(capturedBytes);
    Sender s;
    s.send(bytesOf(96, 0x10), RELIABLE_ORDERED);
    s.update();
    s.ack(0, 0);
    for (int r = 0; r < 8; ++r) {
        const auto& m = captured->messages[size_t(r)];
        ASSERT_TRUE(s.send({m.payload.begin(), m.payload.end()}, PacketReliability(r), 3, uint32_t(r + 1)));
    }
    const auto out = s.update();
    ASSERT_EQ(out.size(), 1u);
    expectSameNumbering(out[0], *captured);
}

TEST(ReliabilitySend, PacksByPriorityUpToTheMessageArea) {
    Sender s;
    s.send(bytesOf(100, 0x03), UNRELIABLE, 0, 0, LOW_PRIORITY);
    s.send(bytesOf(100, 0x02), UNRELIABLE, 0, 0, MEDIUM_PRIORITY);
    s.send(bytesOf(100, 0x01), UNRELIABLE, 0, 0, HIGH_PRIORITY);
    s.send(bytesOf(100, 0x00), UNRELIABLE, 0, 0, IMMEDIATE_PRIORITY);
    auto out = s.update();
    ASSERT_EQ(out.size(), 1u);
    std::vector<uint8_t> order;
    for (auto& m : out[0].messages) order.push_back(m.payload[0]);
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 1, 2, 3}));

    // 1455 message bytes per datagram: 14 messages of 100 + 3 bytes fit, the 15th does not.
    for (int i = 0; i < 15; ++i) s.send(bytesOf(100), UNRELIABLE);
    out = s.update();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].messages.size(), 14u);
    EXPECT_EQ(s.raw[0].size(), 4u + 14 * 103);
    EXPECT_EQ(out[1].messages.size(), 1u);
    EXPECT_EQ(out[1].number, out[0].number + 1);
}

TEST(ReliabilitySend, LargeMessagesAreSplitIntoMtuSizedReliableFragments) {
    struct Case {
        PacketReliability sent;
        uint8_t onWire;
    };
    const Case cases[] = {{UNRELIABLE, WIRE_RELIABLE}, {UNRELIABLE_SEQUENCED, WIRE_RELIABLE_SEQUENCED},
                          {RELIABLE_ORDERED, WIRE_RELIABLE_ORDERED}, {UNRELIABLE_WITH_ACK_RECEIPT, WIRE_RELIABLE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.sent));
        Sender s;
        s.send({0x90}, RELIABLE_ORDERED, 0);  // takes ordering index 0
        s.update();
        s.ack(0, 0);
        ASSERT_TRUE(s.send(bytesOf(5000, 0x90), c.sent, 0, 9));
        std::vector<WireMessage> fragments;
        std::vector<std::vector<uint8_t>> keep;
        for (int round = 0; round < 10 && fragments.size() < 4; ++round) {
            for (auto& dg : s.update()) {
                keep.push_back(s.raw.back());
                for (auto& m : dg.messages) fragments.push_back(m);
                s.ack(dg.number, dg.number);
            }
        }
        ASSERT_EQ(fragments.size(), 4u);
        const size_t sizes[] = {1432, 1432, 1432, 704};
        std::set<uint32_t> reliableNumbers;
        for (uint32_t i = 0; i < 4; ++i) {
            const auto& f = fragments[i];
            EXPECT_EQ(f.reliability, c.onWire);
            EXPECT_TRUE(f.split);
            EXPECT_EQ(f.splitCount, 4u);
            EXPECT_EQ(f.splitId, 0u);
            EXPECT_EQ(f.splitIndex, i);
            EXPECT_EQ(f.payload.size(), sizes[i]);
            EXPECT_EQ(f.orderingIndex, fragments[0].orderingIndex);
            EXPECT_EQ(f.sequencingIndex, fragments[0].sequencingIndex);
            reliableNumbers.insert(f.reliableNumber);
        }
        EXPECT_EQ(reliableNumbers, (std::set<uint32_t>{1, 2, 3, 4}));
        if (c.sent == RELIABLE_ORDERED) {
            EXPECT_EQ(fragments[0].orderingIndex, 1u);
        }
    }
}

TEST(ReliabilitySend, ResendsOnTheTimeoutWithoutBackoffUntilEitherCopyIsAcked) {
    Sender s;
    s.send(bytesOf(10), RELIABLE);
    auto first = s.update();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(s.layer.retransmissionTimeout(), 2000 * MS);  // before any sample
    EXPECT_EQ(s.layer.nextUpdateTime(), T0 + 2000 * MS);

    std::vector<uint32_t> datagramNumbers = {first[0].number};
    for (int resend = 1; resend <= 3; ++resend) {
        s.now = T0 + resend * 2000 * MS - Microseconds(1);
        EXPECT_TRUE(s.update().empty());
        s.now += Microseconds(1);
        auto out = s.update();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].messages[0].reliableNumber, 0u);  // same message number, new datagram
        datagramNumbers.push_back(out[0].number);
    }
    EXPECT_EQ(datagramNumbers, (std::vector<uint32_t>{0, 1, 2, 3}));
    // The ACK of an older copy ends the message: no more resends.
    s.ack(1, 1);
    EXPECT_FALSE(s.layer.hasUnackedReliable());
    EXPECT_TRUE(s.layer.isSendIdle());
    EXPECT_EQ(s.layer.nextUpdateTime(), NEVER);
    s.now += 10'000 * MS;
    EXPECT_TRUE(s.update().empty());
    EXPECT_EQ(s.layer.bytesHeld(), 0u);
}

TEST(ReliabilitySend, NakResendsAtOnceInANewDatagram) {
    Sender s;
    s.send(bytesOf(10), RELIABLE);
    s.send(bytesOf(10), UNRELIABLE);
    ASSERT_EQ(s.update().size(), 1u);
    s.now += 5 * MS;
    s.nak(0);
    EXPECT_LE(s.layer.nextUpdateTime(), s.now);
    auto out = s.update();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].number, 1u);
    ASSERT_EQ(out[0].messages.size(), 1u);  // unreliable messages are never resent
    EXPECT_EQ(out[0].messages[0].reliableNumber, 0u);
    s.ack(1, 1);
    s.nak(0);  // a NAK after the resend's ACK: nothing left to resend
    EXPECT_TRUE(s.update().empty());
}

// After a NAK the message leaves at once and a second copy follows 10 ms later, then only
// the timeout resends it; a sender with a backlog sends the one resend.
TEST(ReliabilitySend, ANakedMessageIsResentTwiceTenMillisecondsApartWithoutABacklog) {
    Sender s;
    s.send(bytesOf(10), RELIABLE);
    ASSERT_EQ(s.update().size(), 1u);
    s.now += 100 * MS;
    s.ack(0, 0);  // a round-trip sample: timeout 2 * 100 + 4 * 100 + 30 ms
    s.send(bytesOf(10), RELIABLE);
    ASSERT_EQ(s.update().size(), 1u);  // datagram 1, reliable number 1
    s.now += 5 * MS;
    s.nak(1);
    std::vector<uint32_t> copies;  // datagram numbers carrying reliable number 1
    std::vector<Microseconds> times;
    const Microseconds nakAt = s.now;
    for (; s.now < nakAt + 500 * MS; s.now += 1 * MS) {
        for (const auto& dg : s.update()) {
            ASSERT_EQ(dg.messages.size(), 1u);
            EXPECT_EQ(dg.messages[0].reliableNumber, 1u);
            copies.push_back(dg.number);
            times.push_back(s.now - nakAt);
        }
    }
    EXPECT_EQ(copies, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(times, (std::vector<Microseconds>{0 * MS, 10 * MS}));
    s.ack(3, 3);
    EXPECT_FALSE(s.layer.hasUnackedReliable());
}

// Datagram 0 is never ACKed and its NAK never comes; the ACK of datagram 1, sent 33 ms later,
// shows it lost. Datagrams sent closer together than a quarter of the round trip may only have
// been reordered on the way, and wait for their own ACK, NAK or timeout.
struct InferredLossCase {
    Microseconds sentApart;
    bool resentAtOnce;
};

class InferredLoss : public ::testing::TestWithParam<InferredLossCase> {};

TEST_P(InferredLoss, AnAckOfALaterDatagramResendsAnEarlierOneStillUnacked) {
    Sender s;
    s.layer.setSendPolicy({.repairCopies = false});  // (a copy in datagram 2 would settle 1)
    s.send(bytesOf(10), RELIABLE);
    s.update();
    s.now += 80 * MS;
    s.ack(0, 0);  // round trip 80 ms: a quarter is 20 ms
    s.send(bytesOf(10), RELIABLE);
    ASSERT_EQ(s.update().size(), 1u);  // datagram 1: reliable number 1
    s.now += GetParam().sentApart;
    s.send(bytesOf(10), RELIABLE);
    ASSERT_EQ(s.update().size(), 1u);  // datagram 2: reliable number 2
    s.now += 80 * MS;
    s.ack(2, 2);
    const auto out = s.update();
    if (!GetParam().resentAtOnce) {
        EXPECT_TRUE(out.empty());
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].messages.size(), 1u);
    EXPECT_EQ(out[0].messages[0].reliableNumber, 1u);
}

INSTANTIATE_TEST_SUITE_P(SentApart, InferredLoss,
                         ::testing::Values(InferredLossCase{33 * MS, true}, InferredLossCase{20 * MS, true},
                                           InferredLossCase{19 * MS, false}, InferredLossCase{Microseconds{}, false}));

// The tail-loss probe: a reliable message whose datagram is the newest one out, and unACKed
// two smoothed round trips (at least 20 ms) after it left, goes once more then, long before
// the timeout; a later datagram moves the probe to itself, an ACK ends it.
struct ProbeCase {
    const char* name;
    Microseconds roundTrip;      // the one sample before the message
    bool probeOn;
    Microseconds laterSendAfter; // another message this long after the first (0: none)
    Microseconds ackAfter;       // the first message's datagram ACKed this long after (0: never)
    Microseconds probeAfter;     // when, after the first message left, a probe goes (NEVER: none)
    uint32_t probed;             // the reliable number it carries
};

class TailLossProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(TailLossProbe, GoesOnceWhenTheNewestDatagramIsUnackedAfterTwoRoundTrips) {
    const ProbeCase& c = GetParam();
    Sender s;
    s.layer.setSendPolicy({.tailLossProbe = c.probeOn, .repairCopies = false});
    s.send(bytesOf(10), RELIABLE);
    s.update();
    s.now += c.roundTrip;
    s.ack(0, 0);
    const Microseconds rto = s.layer.retransmissionTimeout();
    s.send(bytesOf(10), RELIABLE);  // reliable number 1, datagram 1
    ASSERT_EQ(s.update().size(), 1u);
    const Microseconds sentAt = s.now;
    std::vector<std::pair<Microseconds, uint32_t>> resends;  // (after sentAt, reliable number)
    for (; s.now < sentAt + rto; s.now += 1 * MS) {
        if (c.laterSendAfter != Microseconds{} && s.now == sentAt + c.laterSendAfter) {
            s.send(bytesOf(10), RELIABLE);  // reliable number 2, datagram 2
            ASSERT_EQ(s.update().size(), 1u);
        }
        if (c.ackAfter != Microseconds{} && s.now == sentAt + c.ackAfter) s.ack(1, 1);
        for (const auto& dg : s.update())
            for (const auto& m : dg.messages) resends.push_back({s.now - sentAt, m.reliableNumber});
    }
    if (c.probeAfter == NEVER) {
        EXPECT_TRUE(resends.empty()) << resends.front().first.count() << " us: " << resends.front().second;
        return;
    }
    ASSERT_EQ(resends.size(), 1u);  // once, and nothing more before the timeout
    EXPECT_EQ(resends[0].first, c.probeAfter);
    EXPECT_EQ(resends[0].second, c.probed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLossProbe,
    ::testing::Values(ProbeCase{"AfterTwoRoundTrips", 40 * MS, true, {}, {}, 80 * MS, 1},
                      ProbeCase{"NeverSoonerThanTwentyMilliseconds", 2 * MS, true, {}, {}, 20 * MS, 1},
                      ProbeCase{"NotWhenAckedInTime", 40 * MS, true, {}, 79 * MS, NEVER, 0},
                      ProbeCase{"ALaterDatagramTakesTheProbe", 40 * MS, true, 30 * MS, {}, 110 * MS, 2},
                      ProbeCase{"NoneWhenTurnedOff", 40 * MS, false, {}, {}, NEVER, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Repair copies: on a new path, and once a path has lost a datagram, each datagram with new
// reliable messages carries a copy of the unACKed messages of the two before it, in the room
// it has left.
namespace {

struct Stream {
    Sender s;
    std::vector<std::vector<uint8_t>> wire;  // every datagram sent, in order

    std::vector<DataDatagram> update() {
        auto out = s.update();
        wire.insert(wire.end(), s.raw.begin(), s.raw.end());
        return out;
    }
    // Reliable numbers 0 and 1 sent and ACKed, with a NAK of the first datagram of 1 if lossy.
    void start(bool lossy) {
        send(10, 0);
        update();
        s.now += 40 * MS;
        s.ack(0, 0);
        send(10, 1);
        update();  // datagram 1
        s.now += 40 * MS;
        if (!lossy) {
            s.ack(1, 1);
            return;
        }
        s.nak(1);
        ASSERT_EQ(update().size(), 1u);  // the resend, datagram 2
        s.ack(2, 2);
    }
    void send(size_t bytes, uint8_t tag) { s.send(bytesOf(bytes, tag), RELIABLE_ORDERED); }
    // The reliable numbers of each datagram of the next update.
    std::vector<std::vector<uint32_t>> numbersSent() {
        std::vector<std::vector<uint32_t>> got;
        for (const auto& dg : update()) {
            got.emplace_back();
            for (const auto& m : dg.messages) got.back().push_back(m.reliableNumber);
        }
        return got;
    }
};

using Numbers = std::vector<std::vector<uint32_t>>;

struct RepairCase {
    const char* name;
    bool on;
    bool lossy;
    Microseconds quietFor;  // between the start and the stream
    size_t bytes;
    Numbers sent;  // the reliable numbers of each datagram of the stream
    Microseconds apart = 33 * MS;  // between the stream's messages
};

class RepairCopies : public ::testing::TestWithParam<RepairCase> {};

}  // namespace

TEST_P(RepairCopies, FollowALossAndCarryEachMessageTwiceAtMost) {
    const RepairCase& c = GetParam();
    Stream st;
    st.s.layer.setSendPolicy({.repairCopies = c.on});
    st.start(c.lossy);
    st.s.now += c.quietFor;
    Numbers got;
    for (uint8_t k = 2; k <= 5; ++k, st.s.now += c.apart) {
        st.send(c.bytes, k);
        for (auto& d : st.numbersSent()) got.push_back(d);
    }
    EXPECT_EQ(got, c.sent);
}

constexpr Microseconds TEN_SECONDS = std::chrono::seconds(10);
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairCopies,
    ::testing::Values(RepairCase{"AfterALoss", true, true, {}, 10, {{2}, {3, 2}, {4, 3, 2}, {5, 4, 3}}},
                      RepairCase{"OnANewPath", true, false, {}, 10, {{2}, {3, 2}, {4, 3, 2}, {5, 4, 3}}},
                      // 700 bytes: the window lets the fourth wait for an ACK
                      RepairCase{"AsFarAsTheyFit", true, true, {}, 700, {{2}, {3, 2}, {4, 3}}},
                      RepairCase{"NoneTenSecondsAfterTheLoss", true, true, TEN_SECONDS, 10, {{2}, {3}, {4}, {5}}},
                      RepairCase{"NoneOnAPathCleanForTenSeconds", true, false, TEN_SECONDS, 10, {{2}, {3}, {4}, {5}}},
                      RepairCase{"NoneWhereTheyWouldNotFit", true, true, {}, 800, {{2}, {3}}},
                      RepairCase{"NoneWhenTurnedOff", false, true, {}, 10, {{2}, {3}, {4}, {5}}},
                      RepairCase{"NoneFromTheSameBurst", true, true, {}, 10, {{2}, {3}, {4}, {5}}, 3 * MS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReliabilitySend, RepairCopiesOnTheirWaySettleNaksAndTheReceiverGetsEachMessageOnceInOrder) {
    Stream st;
    st.start(true);
    std::vector<size_t> datagramOf;  // index into st.wire of the datagrams with new messages 2, 3, 4
    for (uint8_t k = 2; k <= 4; ++k, st.s.now += 33 * MS) {
        st.send(10, k);
        ASSERT_EQ(st.update().size(), 1u);
        datagramOf.push_back(st.wire.size() - 1);
    }
    const uint32_t first = decodeData(st.wire[datagramOf[0]])->number;
    // The first two are lost: their NAKs resend nothing, since the third carries copies of
    // all their messages and has not been NAKed.
    st.s.nak(first);
    st.s.nak(first + 1);
    EXPECT_EQ(st.numbersSent(), Numbers{});
    // Lost too: now every message goes again.
    st.s.nak(first + 2);
    const Numbers resent = st.numbersSent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(std::set<uint32_t>(resent[0].begin(), resent[0].end()), (std::set<uint32_t>{2, 3, 4}));

    // With only the third of the stream's datagrams, the receiver delivers 0 to 4, each once
    // and in order (the resend after it is a duplicate).
    ReliabilityLayer receiver{1492, T0};
    for (size_t i = 0; i < st.wire.size(); ++i)
        if (i != datagramOf[0] && i != datagramOf[1]) receiver.receive(st.wire[i], st.s.now);
    std::vector<uint8_t> tags, message;
    while (receiver.nextMessage(message)) tags.push_back(message[0]);
    EXPECT_EQ(tags, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
}

TEST(ReliabilitySend, RoundTripEstimateAndTimeout) {
    struct Step {
        Microseconds sample;
        Microseconds rto;
    };
    // First sample sets estimate and deviation; then gain 0.05; RTO = 2 est + 4 dev + 30 ms.
    const Step steps[] = {
        {100 * MS, 630 * MS},
        {50 * MS, 615 * MS},       // est 97.5, dev 97.5
        {1000 * MS, 866 * MS},     // est 142.6, dev 137.8
    };
    Sender s;
    uint32_t number = 0;
    for (const auto& step : steps) {
        s.send(bytesOf(10), RELIABLE);
        s.update();
        s.now += step.sample;
        s.ack(number, number);
        ++number;
        EXPECT_NEAR(double(s.layer.retransmissionTimeout().count()), double(step.rto.count()), double(MS.count()));
    }
    // A datagram of unreliable messages gives no sample.
    const auto before = s.layer.retransmissionTimeout();
    s.send(bytesOf(10), UNRELIABLE);
    s.update();
    s.now += 1 * MS;
    s.ack(number, number);
    EXPECT_EQ(s.layer.retransmissionTimeout(), before);

    Sender slow;  // a first sample of 1 s would give 6 s: capped at 2 s
    slow.send(bytesOf(10), RELIABLE);
    slow.update();
    slow.now += 1000 * MS;
    slow.ack(0, 0);
    EXPECT_EQ(slow.layer.retransmissionTimeout(), 2000 * MS);
    EXPECT_NEAR(slow.layer.roundTripMs(), 1000.0, 0.001);
}

TEST(ReliabilitySend, AtMost512ReliableMessagesAreInFlight) {
    Sender s;
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.send(bytesOf(10), RELIABLE));
    // ACK every datagram except the one holding reliable number 0.
    uint32_t highest = 0;
    uint32_t holdingZero = 0;
    for (int round = 0; round < 200; ++round) {
        s.now += 1 * MS;
        for (auto& dg : s.update()) {
            bool hasZero = false;
            for (auto& m : dg.messages) {
                highest = std::max(highest, m.reliableNumber);
                hasZero |= m.reliableNumber == 0;
            }
            if (hasZero) holdingZero = dg.number;
            else s.ack(dg.number, dg.number);
        }
    }
    EXPECT_EQ(highest, 511u);
    EXPECT_TRUE(s.layer.hasUnackedReliable());
    s.ack(holdingZero, holdingZero);
    for (int round = 0; round < 20; ++round) {
        s.now += 1 * MS;
        for (auto& dg : s.update()) {
            for (auto& m : dg.messages) highest = std::max(highest, m.reliableNumber);
            s.ack(dg.number, dg.number);
        }
    }
    EXPECT_EQ(highest, 599u);
    EXPECT_TRUE(s.layer.isSendIdle());
}

TEST(ReliabilitySend, ReceiptsForAckedAndLostSends) {
    Sender s;
    s.send(bytesOf(10), RELIABLE_WITH_ACK_RECEIPT, 0, 1);
    s.send(bytesOf(10), UNRELIABLE_WITH_ACK_RECEIPT, 0, 2);
    s.send(bytesOf(10), RELIABLE_ORDERED, 0, 3);  // no receipt asked for
    ASSERT_EQ(s.update().size(), 1u);
    s.now += 20 * MS;
    s.ack(0, 0);
    EXPECT_EQ(s.receipts(), (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, true}}));

    // An unreliable send whose datagram is not ACKed within the RTO is reported lost.
    s.send(bytesOf(10), UNRELIABLE_WITH_ACK_RECEIPT, 0, 4);
    ASSERT_EQ(s.update().size(), 1u);
    const Microseconds rto = s.layer.retransmissionTimeout();
    EXPECT_LE(s.layer.nextUpdateTime(), s.now + rto);
    s.now += rto - Microseconds(1);
    s.update();
    EXPECT_TRUE(s.receipts().empty());
    s.now += Microseconds(1);
    s.update();
    EXPECT_EQ(s.receipts(), (std::vector<std::pair<uint32_t, bool>>{{4, false}}));
    s.ack(1, 1);  // a late ACK reports nothing more
    EXPECT_TRUE(s.receipts().empty());

    // A split send is acknowledged once all of its fragments are.
    s.send(bytesOf(3000), RELIABLE_WITH_ACK_RECEIPT, 0, 5);
    uint32_t withheld = 0;
    int fragments = 0;
    for (int round = 0; round < 5; ++round) {
        s.now += 1 * MS;
        for (auto& dg : s.update()) {
            fragments += int(dg.messages.size());
            if (dg.messages[0].splitIndex == 1) withheld = dg.number;
            else s.ack(dg.number, dg.number);
        }
    }
    ASSERT_EQ(fragments, 3);
    EXPECT_TRUE(s.receipts().empty());
    s.ack(withheld, withheld);
    EXPECT_EQ(s.receipts(), (std::vector<std::pair<uint32_t, bool>>{{5, true}}));
}

TEST(ReliabilitySend, QueuedUnreliableMessagesExpire) {
    Sender s;
    s.layer.setUnreliableTimeout(100);
    // Fill the window with reliable data nobody ACKs, then queue unreliable messages behind it.
    for (int i = 0; i < 4; ++i) s.send(bytesOf(1400), RELIABLE);
    s.update();
    for (int i = 0; i < 10; ++i) s.send(bytesOf(50), UNRELIABLE_WITH_ACK_RECEIPT, 0, uint32_t(100 + i), LOW_PRIORITY);
    const size_t held = s.layer.bytesHeld();
    s.now += 150 * MS;
    for (auto& dg : s.update())
        for (auto& m : dg.messages) EXPECT_TRUE(hasReliableNumber(m.reliability));
    EXPECT_LT(s.layer.bytesHeld(), held - 10 * 50);
    const auto receipts = s.receipts();
    ASSERT_EQ(receipts.size(), 10u);
    for (auto& r : receipts) EXPECT_FALSE(r.second);
}

TEST(ReliabilitySend, RefusesWhatItCannotSend) {
    Sender s;
    EXPECT_FALSE(s.send({}, RELIABLE));
    EXPECT_FALSE(s.send(std::vector<uint8_t>((1 << 20) + 1, 1), RELIABLE));
    EXPECT_FALSE(s.layer.send(bytesOf(10), NUMBER_OF_PRIORITIES, RELIABLE, 0, 0, s.now));
    EXPECT_FALSE(s.layer.send(bytesOf(10), HIGH_PRIORITY, NUMBER_OF_RELIABILITIES, 0, 0, s.now));
    EXPECT_FALSE(s.layer.send(bytesOf(2), HIGH_PRIORITY, RELIABLE, 0, 0, s.now, 17));  // 17 bits need 3 bytes
    EXPECT_TRUE(s.send(std::vector<uint8_t>(1 << 20, 1), RELIABLE));
    // The queue is bounded: eventually send() says no.
    int accepted = 0;
    while (s.send(bytesOf(100), RELIABLE) && accepted < 100000) ++accepted;
    EXPECT_LT(accepted, 100000);
    // A channel above 31 is moved to 0.
    Sender t;
    t.send(bytesOf(5), RELIABLE_ORDERED, 40);
    auto out = t.update();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].messages[0].channel, 0u);
}

TEST(ReliabilitySend, NextUpdateTimeLetsTheCallerSleep) {
    Sender s;
    EXPECT_EQ(s.layer.nextUpdateTime(), NEVER);
    s.send(bytesOf(10), UNRELIABLE);
    EXPECT_LE(s.layer.nextUpdateTime(), s.now);
    s.update();
    EXPECT_EQ(s.layer.nextUpdateTime(), NEVER);  // unreliable gone, nothing to wait for
    // A received datagram makes an ACK due at once.
    std::vector<uint8_t> d;
    RakNet::wire::ByteWriter w(d);
    encodeDataHeader({}, 0, w);
    const uint8_t p[] = {0x86};
    WireMessage m;
    m.bitLength = 8;
    m.payload = p;
    encodeMessage(m, w);
    s.layer.receive(d, s.now);
    EXPECT_LE(s.layer.nextUpdateTime(), s.now);
    EXPECT_TRUE(s.layer.hasPendingAcks());
    s.update();
    EXPECT_FALSE(s.layer.hasPendingAcks());
    EXPECT_EQ(s.layer.nextUpdateTime(), NEVER);
}

TEST(ReliabilitySend, FirstDatagramOfAConnectionIsByteIdenticalToRakNets) {
    struct Case {
        const char* file;
        int line;
        PacketReliability reliability;
        uint32_t bitLength;  // 0: whole bytes
    };
    const Case cases[] = {
        {"fork_session", 5, RELIABLE, 0},            // ID_CONNECTION_REQUEST, no password
        {"stock_session", 5, RELIABLE, 0},           // with "tulip"
        {"stock_invalid_password", 7, RELIABLE, 9},  // 9 bits of a 2-byte payload
        {"fork_session", 7, RELIABLE_ORDERED, 0},    // ID_CONNECTION_REQUEST_ACCEPTED
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.line));
        const auto bytes = vectors::datagram(c.file, c.line).bytes;
        const auto captured = decodeData(bytes);
        ASSERT_TRUE(captured && captured->messages.size() == 1);
        const auto& m = captured->messages[0];
        Sender s;
        ASSERT_TRUE(s.layer.send(m.payload, IMMEDIATE_PRIORITY, c.reliability, 0, 0, s.now, c.bitLength));
        s.update();
        ASSERT_EQ(s.raw.size(), 1u);
        EXPECT_EQ(s.raw[0], bytes);
    }
}
