// Our peer with our peer through the fault-injecting relay: loss, duplication and reordering
// in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FaultyRelay.h"
#include "RakPeer.h"
#include "peer_loopback_harness.h"

using namespace looptest;
using RakNet::RakPeerInterface;

namespace {

// Puts the relay between the two peers: the client connects to the relay's port, and the relay
// passes datagrams on to the server's. The server is started first because its port is the relay's
// target. The relay is declared last and so destroyed first, while both peers still exist.
struct Rig {
    PeerPtr server = startPeer(4, 4);
    PeerPtr client = startPeer();
    std::unique_ptr<trambolix::FaultyRelay> relay;

    explicit Rig(const trambolix::FaultSettings& faults, uint64_t seed) {
        trambolix::RelayOptions options;
        options.target.port = portOf(*server);
        options.toTarget = faults;
        // With the same faults on the way back, the server's answers and acknowledgements suffer
        // as well as the client's messages.
        options.toClients = faults;
        options.seed = seed;
        relay = std::make_unique<trambolix::FaultyRelay>(options);
        EXPECT_TRUE(relay->start()) << relay->error();
        EXPECT_EQ(client->Connect("127.0.0.1", relay->port(), nullptr, 0), RakNet::CONNECTION_ATTEMPT_STARTED);
        // The handshake crosses the faults too, hence the long waits. Both ends must report the
        // connection before a test sends. The checks are EXPECT because ASSERT returns from the
        // function, which a constructor does not allow.
        EXPECT_TRUE(waitForId(*client, ID_CONNECTION_REQUEST_ACCEPTED, nullptr, 15s));
        EXPECT_TRUE(waitForId(*server, ID_NEW_INCOMING_CONNECTION, nullptr, 15s));
    }
    RakNet::SystemAddress serverSeenByClient() const { return loopback(relay->port()); }
};

// Bytes 1 to 3 hold the number, highest byte first, and the rest repeats its lowest byte: number
// 1000 gives 90 00 03 E8, then E8 to the end. The size must be at least 4.
std::vector<uint8_t> numbered(uint32_t i, size_t size) {
    std::vector<uint8_t> m(size, uint8_t(i));
    m[0] = 0x90;
    m[1] = uint8_t(i >> 16);
    m[2] = uint8_t(i >> 8);
    m[3] = uint8_t(i);
    return m;
}
size_t bytesHeld(RakPeerInterface& peer) { return dynamic_cast<RakNet::RakPeer&>(peer).GetBytesHeld(); }

// Reads back what numbered() wrote; needs four bytes and is exact for numbers below 2^24.
uint32_t numberOf(const std::vector<uint8_t>& m) { return uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3]; }

TEST(Relay, TenThousandOrderedMessagesArriveOnceAndInOrderDespiteLoss) {
    Rig rig({.drop = 0.2, .duplicate = 0.1, .reorder = 0.1}, 42);
    constexpr uint32_t count = 10'000;
    const auto to = rig.serverSeenByClient();

    std::vector<uint32_t> order;
    size_t maxHeld = 0;
    uint32_t sent = 0;
    const auto deadline = Clock::now() + 60s;
    // The window follows what has arrived: 400 messages go out before the first is read, then one
    // more for each one received. If delivery stalls, the deadline ends the loop and the size
    // check below fails.
    while (order.size() < count && Clock::now() < deadline) {
        // Keep a few hundred in flight, as a game would never queue thousands at once.
        while (sent < count && sent < order.size() + 400) {
            const auto m = numbered(sent, sent % 97 == 0 ? 2000 : 16);  // some split ones too
            ASSERT_NE(rig.client->Send(reinterpret_cast<const char*>(m.data()), int(m.size()), HIGH_PRIORITY,
                                       RELIABLE_ORDERED, 0, to, false),
                      0u);
            ++sent;
        }
        for (RakNet::Packet* p = rig.server->Receive(); p; p = rig.server->Receive()) {
            // Copied first, as the packet's data is gone once it is deallocated.
            std::vector<uint8_t> m(p->data, p->data + p->length);
            rig.server->DeallocatePacket(p);
            ASSERT_EQ(m[0], 0x90);
            const uint32_t n = numberOf(m);
            // Building the message again from its number checks every byte, so a split one joined
            // wrongly fails here.
            ASSERT_EQ(m, numbered(n, m.size()));
            order.push_back(n);
        }
        maxHeld = std::max({maxHeld, bytesHeld(*rig.client), bytesHeld(*rig.server)});
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(order.size(), count);
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(waitForId(*rig.server, 0x90, nullptr, 300ms));  // and nothing twice afterwards
    // The 400 messages in flight come to about 16 kB of payload, so reaching 4 MiB would mean that
    // buffers grow without being released.
    EXPECT_LT(maxHeld, size_t(4) << 20);
    const auto faults = rig.relay->toTarget();
    EXPECT_GT(faults.dropped, faults.received / 10);  // the faults really happened
    EXPECT_GT(faults.duplicated, 0u);
    EXPECT_EQ(rig.client->NumberOfConnections(), 1);
}

TEST(Relay, UnreliableMessagesAreNeverDeliveredTwice) {
    Rig rig({.duplicate = 0.3, .reorder = 0.2}, 7);
    const auto to = rig.serverSeenByClient();
    constexpr uint32_t count = 2'000;
    for (uint32_t i = 0; i < count; ++i) {
        const auto m = numbered(i, 12);
        rig.client->Send(reinterpret_cast<const char*>(m.data()), int(m.size()), HIGH_PRIORITY, UNRELIABLE, 0, to,
                         false);
        // Nothing resends an unreliable message, so a burst that overflowed a socket buffer would
        // be lost for good.
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    // The condition is never true, so this reads for the whole 1.5 s and late duplicates are
    // caught too.
    auto got = receiveUntil(*rig.server, [](const auto&) { return false; }, 1500ms);
    std::set<uint32_t> seen;
    for (auto& r : got) {
        ASSERT_EQ(r.data[0], 0x90);
        EXPECT_TRUE(seen.insert(numberOf(r.data)).second) << "message " << numberOf(r.data) << " twice";
    }
    // Unreliable messages may go missing, so not all are required, but with few arrivals the check
    // for duplicates would prove little.
    EXPECT_GT(seen.size(), count / 2);
    EXPECT_GT(rig.relay->toTarget().duplicated, 0u);
}

TEST(Relay, SequencedMessagesNeverGoBackwards) {
    Rig rig({.drop = 0.1, .duplicate = 0.1, .reorder = 0.3}, 9);
    const auto to = rig.serverSeenByClient();
    for (uint32_t i = 0; i < 1'000; ++i) {
        const auto m = numbered(i, 12);
        rig.client->Send(reinterpret_cast<const char*>(m.data()), int(m.size()), HIGH_PRIORITY, UNRELIABLE_SEQUENCED, 3,
                         to, false);
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
    auto got = receiveUntil(*rig.server, [](const auto&) { return false; }, 1s);
    ASSERT_FALSE(got.empty());
    // Gaps are allowed, repeats are not: 5, 8, 9 passes, while 5, 9, 8 and 5, 5 fail.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(numberOf(got[i].data), numberOf(got[i - 1].data));
}

}  // namespace
