// The receiving half of the reliability layer, fed with captured and hand-built datagrams:
// ACKs and NAKs it answers with, duplicates, reassembly, ordering and sequencing.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "Datagram.h"
#include "ReliabilityLayer.h"
#include "ReliabilityLimits.h"
#include "SequenceNumbers.h"
#include "VectorFiles.h"

using namespace RakNet::detail;
using RakNet::wire::ByteWriter;

namespace RakNet::detail {
// Ranges read as a..b in failure messages.
void PrintTo(const NumberRange& r, std::ostream* os) { *os << r.start << ".." << r.end; }
}  // namespace RakNet::detail

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);

struct Receiver {
    ReliabilityLayer layer{1492, T0};
    Microseconds now = T0;

    bool feed(const std::vector<uint8_t>& d) { return layer.receive(d, now); }
    std::vector<std::vector<uint8_t>> update() {
        std::vector<std::vector<uint8_t>> out;
        layer.update(now, out);
        return out;
    }
    std::vector<std::vector<uint8_t>> messages() {
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> m;
        while (layer.nextMessage(m)) got.push_back(m);
        return got;
    }
};

// A data datagram holding the given messages.
std::vector<uint8_t> dataDatagram(uint32_t number, const std::vector<WireMessage>& messages) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    encodeDataHeader(DatagramHeader{}, number, w);
    for (const auto& m : messages) encodeMessage(m, w);
    return out;
}

WireMessage message(uint8_t reliability, std::span<const uint8_t> payload, uint32_t reliableNumber = 0,
                    uint32_t orderingIndex = 0, uint32_t sequencingIndex = 0, uint8_t channel = 0) {
    WireMessage m;
    m.reliability = reliability;
    m.bitLength = uint16_t(payload.size() * 8);
    m.payload = payload;
    m.reliableNumber = reliableNumber;
    m.orderingIndex = orderingIndex;
    m.sequencingIndex = sequencingIndex;
    m.channel = channel;
    return m;
}

std::vector<NumberRange> acked(const std::vector<std::vector<uint8_t>>& out, DatagramKind kind) {
    std::vector<NumberRange> all;
    for (const auto& d : out) {
        auto an = decodeAckNak(d);
        if (an && an->header.kind == kind) all.insert(all.end(), an->ranges.begin(), an->ranges.end());
    }
    return all;
}

const std::vector<uint8_t> PAYLOAD = {0x86, 1, 2, 3};

}  // namespace

TEST(ReliabilityReceive, GapsAreNakedOnceAndEverythingIsAckedAsRakNetDoes) {
    // The script's datagrams 0 and 1 (handshake), then 2, 4, 6, 7 and 10.
    Receiver r;
    const auto script = vectors::load("script_ack_nak_ranges");
    auto line = [&](int n) { return script[size_t(n - 1)].bytes; };
    ASSERT_TRUE(r.feed(line(5)));
    ASSERT_TRUE(r.feed(line(9)));
    EXPECT_EQ(acked(r.update(), DatagramKind::Ack), (std::vector<NumberRange>{{0, 1}}));
    for (int n : {13, 14, 15, 16, 17}) ASSERT_TRUE(r.feed(line(n)));
    const auto out = r.update();
    ASSERT_EQ(out.size(), 2u);  // one NAK, one ACK, byte for byte as the real peer's
    EXPECT_EQ(out[0], line(18));
    EXPECT_EQ(out[1], line(19));
    // Connection request, new incoming connection, ping, then the five messages.
    const auto got = r.messages();
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 3; i < 8; ++i) EXPECT_EQ(got[i][0], 0x86);
    EXPECT_TRUE(r.update().empty());  // nothing NAKed or ACKed twice
}

// Datagrams that arrive out of order between two updates are ACKed as RakNet does: numbers
// that touch make one range, whatever the order they came in.
TEST(ReliabilityReceive, OutOfOrderDatagramsAreAckedInTheFewestRanges) {
    struct Case {
        std::vector<uint32_t> arrival;
        std::vector<NumberRange> ranges;
    };
    const Case cases[] = {
        {{0, 2, 1}, {{0, 2}}},
        {{2, 1, 0}, {{0, 2}}},
        {{0, 3, 1}, {{0, 1}, {3, 3}}},
        {{1, 0, 4, 3, 6, 2}, {{0, 4}, {6, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arrival));
        Receiver r;
        for (uint32_t n : c.arrival) ASSERT_TRUE(r.feed(dataDatagram(n, {message(WIRE_UNRELIABLE, PAYLOAD)})));
        const auto out = r.update();
        EXPECT_EQ(acked(out, DatagramKind::Ack), c.ranges);
        const auto isAck = [](const std::vector<uint8_t>& d) {
            const auto an = decodeAckNak(d);
            return an && an->header.kind == DatagramKind::Ack;
        };
        EXPECT_EQ(std::count_if(out.begin(), out.end(), isAck), 1) << "one ACK datagram";
    }
}

TEST(ReliabilityReceive, DuplicateDatagramIsAckedAgainButNotDeliveredAgain) {
    Receiver r;
    const auto d = dataDatagram(0, {message(WIRE_UNRELIABLE, PAYLOAD), message(WIRE_RELIABLE, PAYLOAD, 0)});
    for (int copy = 0; copy < 3; ++copy) {
        ASSERT_TRUE(r.feed(d));
        EXPECT_EQ(acked(r.update(), DatagramKind::Ack), (std::vector<NumberRange>{{0, 0}}));
        EXPECT_EQ(r.messages().size(), copy == 0 ? 2u : 0u);
    }
}

// A datagram may be ahead of the newest one by DATAGRAM_JUMP_SLACK, and by as many more as a
// sender can have sent at MAX_SENDER_DATAGRAMS_PER_SECOND since the last datagram taken, but
// never by more than RakNet's 50 000.
TEST(ReliabilityReceive, DatagramNumberJumps) {
    using std::chrono::milliseconds;
    struct Case {
        uint32_t jump;       // numbers skipped before the second datagram
        Microseconds after;  // the time between the two
        bool accepted;
        std::vector<NumberRange> naked;
    };
    const Case cases[] = {
        {0, {}, true, {}},
        {1, {}, true, {{1, 1}}},
        {1024, {}, true, {{25, 1024}}},  // only the 1000 just below are NAKed
        {1025, {}, false, {}},           // ignored entirely: no ACK, nothing delivered
        {2024, milliseconds(10), true, {{1025, 2024}}},
        {2025, milliseconds(10), false, {}},
        {50000, std::chrono::seconds(1), true, {{49001, 50000}}},
        {50001, std::chrono::hours(1), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jump);
        Receiver r;
        r.feed(dataDatagram(0, {message(WIRE_UNRELIABLE, PAYLOAD)}));
        r.update();
        r.messages();
        r.now += c.after;
        const uint32_t n = 1 + c.jump;
        EXPECT_EQ(r.feed(dataDatagram(n, {message(WIRE_UNRELIABLE, PAYLOAD)})), c.accepted);
        const auto out = r.update();
        EXPECT_EQ(acked(out, DatagramKind::Nak), c.naked);
        const std::vector<NumberRange> ackOfN = {{n, n}};
        EXPECT_EQ(acked(out, DatagramKind::Ack), c.accepted ? ackOfN : std::vector<NumberRange>());
        EXPECT_EQ(r.messages().size(), c.accepted ? 1u : 0u);
    }
}

// After a datagram far ahead (a forged one, say), the sender's own datagrams below it are
// still taken, each once; and when one of them comes under the number that datagram took, its
// reliable messages are still delivered.
TEST(ReliabilityReceive, DatagramsBelowAJumpAreStillTakenAndAReusedNumbersReliableMessagesToo) {
    Receiver r;
    const uint8_t forged[] = {0x86, 0xEE};
    ASSERT_TRUE(r.feed(dataDatagram(0, {message(WIRE_UNRELIABLE, PAYLOAD)})));
    r.now += std::chrono::seconds(1);
    ASSERT_TRUE(r.feed(dataDatagram(50000, {message(WIRE_UNRELIABLE, forged)})));
    ASSERT_TRUE(r.feed(dataDatagram(3, {message(WIRE_UNRELIABLE, forged)})));
    EXPECT_EQ(r.messages().size(), 3u);
    // The sender's own numbers 1 to 4, two copies each: 1, 2 and 4 delivered once; 3 again
    // only for its reliable message.
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t k = 1; k <= 4; ++k)
            ASSERT_TRUE(r.feed(dataDatagram(k, {message(WIRE_UNRELIABLE, PAYLOAD), message(WIRE_RELIABLE, PAYLOAD, k - 1)})));
    }
    const auto got = r.messages();
    EXPECT_EQ(got.size(), 3u * 2 + 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), PAYLOAD), long(got.size()));
    EXPECT_EQ(acked(r.update(), DatagramKind::Ack), (std::vector<NumberRange>{{0, 4}, {50000, 50000}}));
    EXPECT_EQ(r.layer.drops()[RakNet::DropReason::DuplicateDatagram], 5u);
    // Beyond the window below the newest number, a datagram is too old to tell.
    EXPECT_FALSE(r.feed(dataDatagram(seqAdd(50000, SEQUENCE_MODULUS - DATAGRAM_DUPLICATE_WINDOW - 1),
                                     {message(WIRE_RELIABLE, PAYLOAD, 9)})));
    EXPECT_EQ(r.layer.drops()[RakNet::DropReason::StaleDatagram], 1u);
}

TEST(ReliabilityReceive, GarbageAfterGoodMessagesKeepsThemAndStillAcks) {
    Receiver r;
    auto d = dataDatagram(0, {message(WIRE_RELIABLE, PAYLOAD, 0)});
    const uint8_t channel40[] = {0x60, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0, 40, 0xAA};
    d.insert(d.end(), std::begin(channel40), std::end(channel40));
    ASSERT_TRUE(r.feed(d));
    EXPECT_EQ(acked(r.update(), DatagramKind::Ack), (std::vector<NumberRange>{{0, 0}}));
    EXPECT_EQ(r.messages().size(), 1u);
    // Not data at all: never accepted.
    for (const char* hex : {"", "00", "7f000000", "840000", "c0000301000000", "c0000100050000030000"})
        EXPECT_FALSE(r.feed(vectors::fromHex(hex))) << hex;
}

TEST(ReliabilityReceive, ReliableNumbersAreDeduplicatedAcrossDatagramsWithHoles) {
    Receiver r;
    const uint32_t order[] = {0, 2, 5, 2, 1, 0, 3, 4, 5, 6};
    std::vector<uint32_t> delivered;
    uint32_t dg = 0;
    for (uint32_t number : order) {
        const std::vector<uint8_t> p = {0x86, uint8_t(number)};
        r.feed(dataDatagram(dg++, {message(WIRE_RELIABLE, p, number)}));
        for (auto& m : r.messages()) delivered.push_back(m[1]);
    }
    EXPECT_EQ(delivered, (std::vector<uint32_t>{0, 2, 5, 1, 3, 4, 6}));
    // Far beyond the hole window: dropped as garbage.
    const std::vector<uint8_t> p = {0x86, 99};
    r.feed(dataDatagram(dg++, {message(WIRE_RELIABLE, p, 7 + 1'000'000)}));
    EXPECT_TRUE(r.messages().empty());
}

// The client's messages of reliability 0,1,2,3,4,1,4,3 on channel 5 (after its handshake).
TEST(ReliabilityReceive, CapturedReliabilitiesAreDeliveredInRakNetsOrder) {
    const auto dg = vectors::datagram("fork_reliabilities", 11);
    Receiver r;
    r.feed(vectors::datagram("fork_reliabilities", 7).bytes);  // its datagram 0
    ASSERT_TRUE(r.feed(dg.bytes));
    std::vector<uint8_t> firstBytes;
    for (auto& m : r.messages()) firstBytes.push_back(m[0]);
    // request, new incoming, ping, then b0 b1 b2 b3 b4 b1 b4 b3: all in order.
    EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0x09, 0x13, 0x00, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb1, 0xb4, 0xb3}));
}

TEST(ReliabilityReceive, SequencedAndOrderedOnOneChannelWhenTheyArriveOutOfOrder) {
    // The channel-5 messages of the capture, each alone in a datagram, in a new order.
    const auto capturedBytes = vectors::datagram("fork_reliabilities", 11).bytes;
    const auto captured = decodeData(capturedBytes);
    ASSERT_TRUE(captured);
    std::vector<WireMessage> channel5;
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& m : captured->messages)
        if (hasOrderingIndex(m.reliability) && m.channel == 5) channel5.push_back(m);
    ASSERT_EQ(channel5.size(), 6u);  // seq0/ord0, ord0, seq0/ord1, seq1/ord1, seq2/ord1, ord1
    for (size_t i = 0; i < channel5.size(); ++i) payloads.push_back({uint8_t(i)});
    for (size_t i = 0; i < channel5.size(); ++i) {
        channel5[i].payload = payloads[i];
        channel5[i].bitLength = 8;
    }

    struct Case {
        const char* what;
        std::vector<size_t> arrival;
        std::vector<uint8_t> delivered;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
        {"reversed: the held-back ones come out by index, sequenced first", {5, 4, 3, 2, 1, 0}, {1, 2, 3, 4, 5}},
        {"a newer sequenced one makes an older one stale", {0, 1, 4, 3, 2, 5}, {0, 1, 4, 5}},
        {"sequenced waits behind its missing ordered message", {2, 3, 0, 1, 5, 4}, {0, 1, 2, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        uint32_t dg = 0;
        std::vector<uint8_t> got;
        for (size_t i : c.arrival) {
            r.feed(dataDatagram(dg++, {channel5[i]}));
            for (auto& m : r.messages()) got.push_back(m[0]);
        }
        EXPECT_EQ(got, c.delivered);
        r.update();  // sends the ACKs
        EXPECT_EQ(r.layer.bytesHeld(), 0u);
    }
}

TEST(ReliabilityReceive, OrderingIsPerChannel) {
    Receiver r;
    const std::vector<uint8_t> a = {0xa0}, b = {0xb0}, c = {0xc1};
    // Channel 1 misses index 0; channel 2 is complete.
    r.feed(dataDatagram(0, {message(WIRE_RELIABLE_ORDERED, c, 0, 1, 0, 1), message(WIRE_RELIABLE_ORDERED, b, 1, 0, 0, 2)}));
    auto got = r.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b);
    r.feed(dataDatagram(1, {message(WIRE_RELIABLE_ORDERED, a, 2, 0, 0, 1)}));
    got = r.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], c);
    // An old ordering index is dropped.
    r.feed(dataDatagram(2, {message(WIRE_RELIABLE_ORDERED, a, 3, 0, 0, 1)}));
    EXPECT_TRUE(r.messages().empty());
}

TEST(ReliabilityReceive, SplitMessageIsReassembledFromAnyArrivalOrder) {
    // The server's 5000-byte message of the captured session, four fragments.
    const auto session = vectors::load("fork_session");
    auto line = [&](int n) { return session[size_t(n - 1)].bytes; };
    std::vector<int> fragments = {20, 22, 23, 24};
    std::sort(fragments.begin(), fragments.end());
    int orders = 0;
    do {
        SCOPED_TRACE(::testing::PrintToString(fragments));
        Receiver r;
        for (int n : {7, 11, 15, 19}) r.feed(line(n));  // the server's datagrams 0 to 3
        ASSERT_EQ(r.messages().size(), 6u);  // accepted, a ping, two pongs, two records
        for (size_t i = 0; i < fragments.size(); ++i) {
            r.feed(line(fragments[i]));
            const auto got = r.messages();
            if (i + 1 < fragments.size()) {
                ASSERT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u);
            const auto& whole = got[0];
            ASSERT_EQ(whole.size(), 5000u);
            EXPECT_EQ(whole[0], 0x90);  // then bytes counting up
            for (size_t k = 1; k < whole.size(); ++k) ASSERT_EQ(whole[k], uint8_t(k)) << k;
        }
        r.update();
        EXPECT_EQ(r.layer.bytesHeld(), 0u);
        ++orders;
    } while (std::next_permutation(fragments.begin(), fragments.end()));
    EXPECT_EQ(orders, 24);
}
