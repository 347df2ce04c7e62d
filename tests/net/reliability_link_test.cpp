// Two reliability layers over a seeded lossy in-memory link: what arrives, how often, in
// which order, and what is left held afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "Datagram.h"
#include "InMemoryLink.h"

using namespace testlink;
using RakNet::detail::decodeData;

namespace {

// The number goes in bytes 1 to 4 and the rest is filler taken from it, so a size below 5 is
// raised to 5 to leave room. memcpy is used because &m[1] need not be aligned for a uint32_t.
std::vector<uint8_t> numbered(uint32_t i, size_t size = 8) {
    std::vector<uint8_t> m(std::max<size_t>(size, 5), uint8_t(i * 7));
    m[0] = 0x86;
    std::memcpy(&m[1], &i, 4);
    return m;
}
// Undoes numbered() in the host's byte order, which works because both ends of the link run in one
// process. The message must hold at least 5 bytes.
uint32_t numberOf(const std::vector<uint8_t>& m) {
    uint32_t i;
    std::memcpy(&i, &m[1], 4);
    return i;
}

// Both directions have to be quiet: a layer can have nothing left to send and still owe an ACK.
// The tests wait for this before they expect bytesHeld() to be zero.
bool allSettled(InMemoryLink& link) {
    return link.a.layer.isSendIdle() && link.b.layer.isSendIdle() && !link.a.layer.hasPendingAcks() &&
           !link.b.layer.hasPendingAcks();
}

}  // namespace

TEST(ReliabilityLink, TenThousandOrderedMessagesArriveOnceAndInOrderThroughALossyLink) {
    Faults f;
    f.drop = 0.2;
    f.duplicate = 0.1;
    f.reorder = 0.2;
    InMemoryLink link(42, f);
    const uint32_t total = 10000;
    uint32_t sent = 0;
    // Sent in bursts as a program would, with sizes from 5 to 1600 bytes (some split).
    auto more = [&] {
        for (int i = 0; i < 50 && sent < total; ++i, ++sent) {
            // 37 and 1600 share no factor, so 1600 messages in a row all differ in size: message
            // 43 has 5 + 1591 = 1596 bytes, message 44 has 5 + 28 = 33.
            const size_t size = 5 + (sent * 37) % 1600;
            ASSERT_TRUE(link.a.layer.send(numbered(sent, size), HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, link.now));
        }
    };
    while (sent < total) {
        // One lost message holds back all the ordered ones behind it, so this difference grows
        // during a repair and sending pauses until the gap is filled.
        if (sent - link.b.delivered.size() < 1000) more();  // the program keeps up to 1000 in flight
        link.runFor(20 * MS);
    }
    // With >= rather than ==, a message delivered twice ends the wait and shows up in the exact
    // count below instead of as a timeout.
    ASSERT_TRUE(link.runUntil([&] { return link.b.delivered.size() >= total && allSettled(link); }, 120'000 * MS));

    ASSERT_EQ(link.b.delivered.size(), total);
    for (uint32_t i = 0; i < total; ++i) {
        ASSERT_EQ(numberOf(link.b.delivered[i]), i);
        ASSERT_EQ(link.b.delivered[i].size(), 5 + (i * 37) % 1600);
    }
    EXPECT_EQ(link.a.layer.bytesHeld(), 0u);
    EXPECT_EQ(link.b.layer.bytesHeld(), 0u);
    EXPECT_LT(link.maxUpdatesAtOneInstant, 10);
}

TEST(ReliabilityLink, EveryKindOfMessageOnSeveralChannelsSurvivesLossAndDuplication) {
    Faults f;
    f.drop = 0.1;
    f.duplicate = 0.3;
    f.reorder = 0.3;
    InMemoryLink link(7, f);
    const PacketReliability kinds[] = {UNRELIABLE, UNRELIABLE_SEQUENCED, RELIABLE, RELIABLE_ORDERED,
                                       RELIABLE_SEQUENCED};
    std::map<uint32_t, PacketReliability> kindOf;
    for (uint32_t i = 0; i < 3000; ++i) {
        // The kind repeats every 5 messages and the channel every 3, so each kind is used on each
        // channel within 15 messages.
        const auto kind = kinds[i % 5];
        kindOf[i] = kind;
        ASSERT_TRUE(link.a.layer.send(numbered(i, 20), MEDIUM_PRIORITY, kind, uint8_t(i % 3), 0, link.now));
        if (i % 20 == 19) link.runFor(10 * MS);
    }
    link.runUntil([&] { return allSettled(link); }, 60'000 * MS);

    std::set<uint32_t> seen;
    std::map<std::pair<uint8_t, PacketReliability>, uint32_t> lastOnChannel;  // ordered kinds
    for (const auto& m : link.b.delivered) {
        const uint32_t i = numberOf(m);
        EXPECT_TRUE(seen.insert(i).second) << "message " << i << " delivered twice";
        const auto kind = kindOf[i];
        if (kind == RELIABLE_ORDERED || kind == UNRELIABLE_SEQUENCED || kind == RELIABLE_SEQUENCED) {
            // Ordered and sequenced messages on one channel never go backwards.
            auto key = std::make_pair(uint8_t(i % 3), RELIABLE_ORDERED);
            // The key names the same kind for all three, so they share one last number per
            // channel. On channel 0, message 3 is ordered, 6 unreliable sequenced and 9 reliable
            // sequenced, and each must come after the one before it.
            auto it = lastOnChannel.find(key);
            if (it != lastOnChannel.end()) {
                EXPECT_GT(i, it->second);
            }
            lastOnChannel[key] = i;
        }
    }
    for (uint32_t i = 0; i < 3000; ++i) {
        // Only these two kinds must arrive in full. Unreliable messages may be lost, and a
        // sequenced one, even a reliable one, is dropped when a newer one overtakes it.
        if (kindOf[i] == RELIABLE || kindOf[i] == RELIABLE_ORDERED) {
            EXPECT_TRUE(seen.count(i)) << i;
        }
    }
    EXPECT_EQ(link.b.layer.bytesHeld(), 0u);
}

TEST(ReliabilityLink, RecoversAfterTheLinkWasDownForSeconds) {
    InMemoryLink link(3, Faults{});
    bool down = false;
    // Returning false discards the datagram whichever side sent it, so ACKs and NAKs are lost
    // during the outage as well as data.
    link.filter = [&](InMemoryLink::Side, const std::vector<uint8_t>&) { return !down; };
    uint32_t i = 0;
    for (; i < 200; ++i) link.a.layer.send(numbered(i, 300), HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, link.now);
    link.runFor(50 * MS);
    down = true;
    for (; i < 400; ++i) link.a.layer.send(numbered(i, 300), HIGH_PRIORITY, RELIABLE_ORDERED, 0, 0, link.now);
    link.runFor(3000 * MS);
    down = false;
    ASSERT_TRUE(link.runUntil([&] { return link.b.delivered.size() == 400 && allSettled(link); }, 30'000 * MS));
    for (uint32_t k = 0; k < 400; ++k) EXPECT_EQ(numberOf(link.b.delivered[k]), k);
}

TEST(ReliabilityLink, EveryCounterWrapsAround2To24) {
    Faults f;
    f.drop = 0.1;
    f.reorder = 0.2;
    InMemoryLink link(11, f);
    const uint32_t nearWrap = (1u << 24) - 10;  // split ids start at 0xFFF6
    // Both layers are moved before anything is sent, so that the numbers one end starts sending
    // from are those the other end expects first.
    link.a.layer.startCountersAtForTesting(nearWrap);
    link.b.layer.startCountersAtForTesting(nearWrap);
    std::set<uint32_t> datagramNumbers, reliableNumbers, splitIds;
    link.tap = [&](InMemoryLink::Side from, Microseconds, const std::vector<uint8_t>& d) {
        if (from != InMemoryLink::A) return;
        // ACKs and NAKs do not decode as data and are passed over. Every message sent in this test
        // is of a reliable kind, so reliableNumber is meaningful for each.
        if (auto dg = decodeData(d)) {
            datagramNumbers.insert(dg->number);
            for (auto& m : dg->messages) {
                reliableNumbers.insert(m.reliableNumber);
                if (m.split) splitIds.insert(m.splitId);
            }
        }
    };
    // Channel 1: ordered messages with a sequenced one now and then, every tenth one split.
    // Channel 2: sequenced messages only, so its sequencing index wraps too.
    for (uint32_t i = 0; i < 200; ++i) {
        const auto kind = i % 4 == 0 ? RELIABLE_SEQUENCED : RELIABLE_ORDERED;
        // Twenty messages are split, one for each multiple of 10. Starting at 0xFFF6, the tenth (i
        // = 90) takes split id 0xFFFF and the eleventh (i = 100) takes 0.
        const size_t size = i % 10 == 0 ? 3000 : 10;
        ASSERT_TRUE(link.a.layer.send(numbered(i, size), HIGH_PRIORITY, kind, 1, 0, link.now));
        if (i < 30) {
            ASSERT_TRUE(link.a.layer.send(numbered(1000 + i), HIGH_PRIORITY, RELIABLE_SEQUENCED, 2, 0, link.now));
        }
        if (i % 10 == 9) link.runFor(5 * MS);
    }
    ASSERT_TRUE(link.runUntil([&] { return allSettled(link); }, 60'000 * MS));
    std::vector<uint32_t> channel1, channel2;
    for (auto& m : link.b.delivered) (numberOf(m) >= 1000 ? channel2 : channel1).push_back(numberOf(m));
    for (uint32_t i = 0; i < 200; ++i) {
        // Multiples of 4 were sent as sequenced and may have been dropped as stale, so only the
        // ordered ones are required.
        if (i % 4 != 0) {
            EXPECT_NE(std::find(channel1.begin(), channel1.end(), i), channel1.end()) << i;
        }
    }
    // A receiver that compared indexes as plain integers would take index 0 for older than
    // 0xFFFFFF, and messages after the wrap would be lost or come out of order.
    EXPECT_TRUE(std::is_sorted(channel1.begin(), channel1.end()));
    EXPECT_TRUE(std::is_sorted(channel2.begin(), channel2.end()));
    ASSERT_FALSE(channel2.empty());
    EXPECT_EQ(channel2.back(), 1029u);  // the newest sequenced message always arrives
    // Counting from 0xFFFFF6, these are the 9th, 11th and 16th numbers, so traffic is seen on both
    // sides of the wrap.
    for (uint32_t n : {0xFFFFFEu, 0u, 5u}) {
        EXPECT_TRUE(datagramNumbers.count(n)) << n;
        EXPECT_TRUE(reliableNumbers.count(n)) << n;
    }
    EXPECT_TRUE(splitIds.count(0xFFFF));
    EXPECT_TRUE(splitIds.count(0));
    EXPECT_EQ(link.b.layer.bytesHeld(), 0u);
}

TEST(ReliabilityLink, ReceiptsOfAckedSendsComeBackOnceEach) {
    Faults f;
    f.drop = 0.2;
    InMemoryLink link(5, f);
    for (uint32_t i = 1; i <= 100; ++i) {
        const auto kind = i % 2 ? RELIABLE_WITH_ACK_RECEIPT : RELIABLE_ORDERED_WITH_ACK_RECEIPT;
        // Every tenth message is 4000 bytes and needs several datagrams, yet it must give one
        // receipt, not one per fragment.
        link.a.layer.send(numbered(i, i % 10 == 0 ? 4000 : 30), HIGH_PRIORITY, kind, 0, i, link.now);
    }
    ASSERT_TRUE(link.runUntil([&] { return allSettled(link); }, 60'000 * MS));
    std::set<uint32_t> acked;
    for (auto& r : link.a.receipts) {
        EXPECT_TRUE(r.acked);
        // The insert fails on a repeated receipt; together with the count of 100 below, this shows
        // that none is doubled and none is missing.
        EXPECT_TRUE(acked.insert(r.number).second) << r.number;
    }
    EXPECT_EQ(acked.size(), 100u);
}
