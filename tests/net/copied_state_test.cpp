// A copied reliability layer, or a copied pair of cores, carries on exactly as the original
// would, and apart from it: what one of them does afterwards leaves the other untouched.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "InMemoryLink.h"
#include "MemoryNetwork.h"
#include "MessageIdentifiers.h"

using namespace RakNet;
using namespace RakNet::detail;

namespace {

constexpr uint32_t MESSAGES = 300;

std::vector<uint8_t> numbered(uint32_t i) {
    // Sizes run from 5 to 1604 bytes: message 30 has 1595, and message 31 wraps round to 48. Five
    // is the least that holds the id and the number.
    std::vector<uint8_t> m(5 + (i * 53) % 1600, uint8_t(i));  // some split at the small MTU
    m[0] = ID_USER_PACKET_ENUM;
    // The fill byte repeats after 256 messages, so the whole number is stored to keep messages
    // apart. It stays in host byte order, as it is only compared within this process.
    std::memcpy(&m[1], &i, 4);
    return m;
}

struct Traffic {
    std::vector<std::vector<uint8_t>> datagrams;  // everything both sides sent
};

void record(testlink::InMemoryLink& link, Traffic& t) {
    // The tap keeps a reference to t, so t must outlive the link's runs. Install it after copying
    // a link: a copied tap would still write to the first link's record.
    link.tap = [&t](testlink::InMemoryLink::Side, Microseconds, const std::vector<uint8_t>& d) {
        t.datagrams.push_back(d);
    };
}

bool finished(testlink::InMemoryLink& link) {
    // Delivery alone is not the end. The last ACKs may still be under way, and stopping before
    // them would leave sent messages held and the two records cut off at different points.
    return link.b.delivered.size() >= MESSAGES && link.a.layer.isSendIdle() && link.b.layer.isSendIdle() &&
           !link.a.layer.hasPendingAcks() && !link.b.layer.hasPendingAcks();
}

// Two cores at made-up addresses, a connecting to b.
struct Pair {
    SystemAddress atA = peertest::address("198.18.0.1", 19001), atB = peertest::address("198.18.0.2", 19002);
    peertest::MemoryNetwork net;
    Pair() {
        net.add(atA, 0xA1, 2);
        // Only b accepts connections, so the pair works in one direction: a connects and b
        // answers.
        net.add(atB, 0xB2, 2).setMaximumIncomingConnections(2);
    }
    // Looked up by address on each call and not kept as a pointer. A member pointer in a copied
    // Pair would still lead to the original's core.
    PeerCore& a() { return net.core(atA); }
    PeerCore& b() { return net.core(atB); }
};

std::vector<std::vector<uint8_t>> userMessages(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : packets)
        if (!p.empty() && p[0] == ID_USER_PACKET_ENUM) out.push_back(p);
    return out;
}

}  // namespace

TEST(CopiedState, AReliabilityLayerCopiedMidTransferCarriesOnAsTheOriginalAndApartFromIt) {
    testlink::Faults faults;
    faults.drop = 0.2;
    faults.duplicate = 0.1;
    faults.reorder = 0.2;
    testlink::InMemoryLink original(5, faults, 576);
    for (uint32_t i = 0; i < MESSAGES; ++i)
        ASSERT_TRUE(original.a.layer.send(numbered(i), HIGH_PRIORITY, RELIABLE_ORDERED, uint8_t(i % 3), i + 1, original.now));
    original.runFor(300 * testlink::MS);
    ASSERT_GT(original.b.delivered.size(), 0u);
    // Guards the test itself: if everything had arrived by now, the copy would have nothing left
    // to carry on with.
    ASSERT_LT(original.b.delivered.size(), MESSAGES);  // mid transfer: messages in flight, splits half joined

    testlink::InMemoryLink copy = original;
    Traffic copyTraffic, originalTraffic;
    record(copy, copyTraffic);
    // The copy runs to its end before the original moves again. State shared between them would by
    // then be changed, and the original's deliveries or datagrams would differ.
    ASSERT_TRUE(copy.runUntil([&] { return finished(copy); }, 120'000 * testlink::MS));
    record(original, originalTraffic);
    ASSERT_TRUE(original.runUntil([&] { return finished(original); }, 120'000 * testlink::MS));

    // finished() accepts 300 or more, so this exact count is what catches a message delivered
    // twice.
    ASSERT_EQ(copy.b.delivered.size(), MESSAGES);
    EXPECT_TRUE(copy.b.delivered == original.b.delivered) << "the copy delivered other messages than the original";
    EXPECT_TRUE(copyTraffic.datagrams == originalTraffic.datagrams) << "the copy sent other datagrams than the original";
    EXPECT_EQ(copy.a.receipts.size(), original.a.receipts.size());
    EXPECT_EQ(copy.a.layer.bytesHeld(), 0u);
    EXPECT_EQ(original.a.layer.bytesHeld(), 0u);
}

TEST(CopiedState, ACopiedPairOfCoresCarriesOnAsTheOriginalPairAndApartFromIt) {
    using peertest::MemoryNetwork;
    Pair original;
    ASSERT_EQ(original.a().connect(original.atB, {}, 4, 500, 0, original.net.now), CONNECTION_ATTEMPT_STARTED);
    original.net.runFor(std::chrono::milliseconds(100));
    ASSERT_EQ(original.a().connectionState(original.atB), IS_CONNECTED);
    // Drops the connection packet, so the drains that follow start with the messages.
    MemoryNetwork::drainPackets(original.b());
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_NE(original.a().send(numbered(i), HIGH_PRIORITY, RELIABLE_ORDERED, 0, original.atB, false, 0,
                                    original.net.now),
                  0u);
    }
    original.net.runFor(std::chrono::microseconds(300));  // some of it delivered, some in flight
    // Taken before the copy is made. Both lists below start with these packets, so each holds all
    // that its b has received.
    auto delivered = MemoryNetwork::drainPackets(original.b());
    ASSERT_LT(userMessages(delivered).size(), 40u);

    Pair copy = original;
    const size_t sentBefore = original.net.log.size();
    copy.net.runFor(std::chrono::seconds(1));
    original.net.runFor(std::chrono::seconds(1));
    auto deliveredToCopy = delivered;
    for (auto& p : MemoryNetwork::drainPackets(copy.b())) deliveredToCopy.push_back(p);
    for (auto& p : MemoryNetwork::drainPackets(original.b())) delivered.push_back(p);
    std::vector<std::vector<uint8_t>> all;
    for (uint32_t i = 0; i < 40; ++i) all.push_back(numbered(i));
    EXPECT_TRUE(userMessages(deliveredToCopy) == all) << "the 40 messages did not all arrive, in order";
    EXPECT_TRUE(deliveredToCopy == delivered) << "the copy delivered other packets than the original";
    EXPECT_TRUE(copy.net.log == original.net.log) << "the copy sent other datagrams than the original";
    // Equal logs would prove nothing if neither pair had sent anything since the copy, so the log
    // must have grown.
    EXPECT_GT(copy.net.log.size(), sentBefore);

    // Closing the copy's connection leaves the original's open.
    copy.a().closeConnection(copy.atB, true, 0, LOW_PRIORITY, copy.net.now);
    copy.net.runFor(std::chrono::seconds(1));
    EXPECT_EQ(copy.a().connectionState(copy.atB), IS_NOT_CONNECTED);
    EXPECT_EQ(original.a().connectionState(original.atB), IS_CONNECTED);
    EXPECT_NE(original.a().send(numbered(99), HIGH_PRIORITY, RELIABLE_ORDERED, 0, original.atB, false, 0, original.net.now),
              0u);
    original.net.runFor(std::chrono::seconds(1));
    // The original must still deliver, not just report an open connection: message 99 has to be
    // the last packet its b received.
    EXPECT_EQ(MemoryNetwork::drainPackets(original.b()).back(), numbered(99));
}
