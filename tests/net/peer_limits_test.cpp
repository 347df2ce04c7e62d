// The protocol core against hostile or careless input: half-open handshake floods, early
// data on an unverified slot, garbage datagrams, an application that never reads.

#include <gtest/gtest.h>

#include <random>

#include "OfflineMessages.h"
#include "VectorFiles.h"
#include "peer_harness.h"

using namespace peertest;
using RakNet::detail::HALF_OPEN_CAPACITY;
using RakNet::detail::HALF_OPEN_LIFETIME;
using RakNet::detail::MAX_QUEUED_PACKETS;

namespace {

constexpr uint64_t SERVER_GUID = 0x1111222233334444;
constexpr Microseconds MS = std::chrono::milliseconds(1);

// Builds the handshake's second request as raw bytes, so a test can send it from an address that
// has no PeerCore behind it. No REQUEST_1 goes before it, and the server still notes a half-open
// handshake, as the tests below count.
std::vector<uint8_t> request2(const SystemAddress& server, uint64_t guid) {
    RakNet::wire::OpenConnectionRequest2 r;
    r.serverAddress = server;
    r.mtu = 1492;
    r.guid = guid;
    return RakNet::wire::encode(r);
}

// The member order matters: `server` refers to a core made by `net.add` at `serverAt`, so both
// must be initialised before it. Room for 1000 connections keeps the general limit out of the way,
// and what a test runs into is the half-open table or the limit per address.
class Flood : public ::testing::Test {
protected:
    MemoryNetwork net;
    SystemAddress serverAt = address("10.0.0.1", 200);
    PeerCore& server = net.add(serverAt, SERVER_GUID, 1000);
    void SetUp() override { server.setMaximumIncomingConnections(1000); }
};

// Forged requests hold no connection slot: their entries in the half-open table give way
// to newer ones, while an honest player connects, and expire.
TEST_F(Flood, HalfOpenHandshakesHoldNoSlotAndTheOldestGiveWay) {
    // 1000 more than the table holds, so exactly 1000 entries have to give way.
    constexpr uint32_t FORGED = HALF_OPEN_CAPACITY + 1000;
    for (uint32_t i = 0; i < FORGED; ++i) {
        SystemAddress from;
        // The pair of address and port differs for each i, so no request repeats an earlier
        // sender: i = 250 gives the base address + 1 and port 4001, i = 249 the base address
        // itself with port 4001.
        from.address = 0x0A100000 + i % 249;
        from.port = uint16_t(4000 + i / 249);
        // Handed straight to the core while the clock stands still: no entry can expire during the
        // flood, so the drops counted below come from displacement alone.
        server.receive(from, request2(serverAt, 5000 + i), net.now);
    }
    EXPECT_EQ(server.activeSlots(), 0u);
    EXPECT_EQ(server.pendingIncomingHandshakes(), HALF_OPEN_CAPACITY);
    EXPECT_EQ(server.peerDrops()[RakNet::DropReason::HandshakeCap], FORGED - HALF_OPEN_CAPACITY);

    // Joins right after the flood, with the table still full, so its own handshake has to displace
    // a forged entry.
    PeerCore& player = net.add(address("10.0.0.2", 250), 7);
    player.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    EXPECT_EQ(player.numberOfConnections(), 1);

    // All forged entries carry the same time, and the player's 100 ms have passed since, so one
    // more lifetime puts every one of them past its end. The finished connection must not expire
    // with them.
    net.runFor(HALF_OPEN_LIFETIME);
    EXPECT_EQ(server.pendingIncomingHandshakes(), 0u);
    EXPECT_EQ(server.numberOfConnections(), 1);
    auto got = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(got.size(), 1u);  // only the player's ID_NEW_INCOMING_CONNECTION
    EXPECT_EQ(got[0][0], ID_NEW_INCOMING_CONNECTION);
}

TEST_F(Flood, ConnectionsFromOneAddressStayWithinItsLimit) {
    // The limit goes by address and ignores the port: the six players below share one address on
    // ports 2000 to 2005, so four get in and two are refused.
    server.setMaximumConnectionsPerAddress(4);
    std::vector<PeerCore*> players;
    for (uint16_t i = 0; i < 6; ++i) {
        players.push_back(&net.add(address("10.0.5.5", uint16_t(2000 + i)), 100 + i));
        players.back()->connect(serverAt, {}, 12, 500, 0, net.now);
        // Each player finishes before the next begins, so the limit is met by established
        // connections rather than by handshakes racing each other.
        net.runFor(100 * MS);
    }
    PeerCore& neighbour = net.add(address("10.0.5.6", 2000), 99);
    neighbour.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    int connected = 0, refused = 0;
    for (PeerCore* p : players) {
        connected += p->numberOfConnections();
        // The comparison adds 1 for a refusal and 0 for any other packet, so the four accepted
        // players' packets leave the count alone.
        for (const auto& packet : MemoryNetwork::drainPackets(*p)) refused += packet[0] == ID_NO_FREE_INCOMING_CONNECTIONS;
    }
    EXPECT_EQ(connected, 4);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(neighbour.numberOfConnections(), 1) << "another address has a limit of its own";
    EXPECT_EQ(server.peerDrops()[RakNet::DropReason::AddressCap], 2u);
}

TEST_F(Flood, DataOnAnUnverifiedSlotDropsThatSlotOnly) {
    const SystemAddress attacker = address("10.0.0.66", 3000);
    net.inject(attacker, serverAt, request2(serverAt, 66));
    net.runFor(1 * MS);
    // Makes sure the handshake entry exists first; otherwise the checks after the early message
    // would pass without testing anything.
    ASSERT_EQ(server.pendingIncomingHandshakes(), 1u);
    // A reliable application message instead of ID_CONNECTION_REQUEST: datagram 0, RELIABLE, 8 bits.
    net.inject(attacker, serverAt, {0x84, 0, 0, 0, 0x40, 0x00, 0x08, 0, 0, 0, 0x86});
    net.runFor(1 * MS);
    EXPECT_EQ(server.activeSlots(), 0u);
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());

    // The same address (another port) is not banned: it may connect normally.
    PeerCore& player = net.add(address("10.0.0.66", 3001), 67);
    player.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    EXPECT_EQ(player.numberOfConnections(), 1);
}

TEST(Garbage, RandomDatagramsAreIgnoredAndTheConnectionSurvives) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, 9);
    connectWithDefaults(net, server, client, serverAt);
    ASSERT_EQ(server.numberOfConnections(), 1);
    MemoryNetwork::drainPackets(server);

    // A fixed seed makes a failure repeatable: the standard defines the sequence mt19937 yields,
    // so each run sends the same junk.
    std::mt19937 rng(1234);
    const size_t before = net.log.size();
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 0 to 1599, so empty datagrams are among them, and the first byte may be
        // touched only after a check for that.
        std::vector<uint8_t> junk(rng() % 1600);
        for (auto& b : junk) b = uint8_t(rng());
        if (!junk.empty() && (i % 2)) junk[0] |= 0x80;  // half of them look like connected datagrams
        // A third of the junk claims the real client's address and so meets a live connection; the
        // rest comes from 50 ports of a stranger. As 2 and 3 share no factor, both senders get
        // datagrams with the top bit forced and without.
        const SystemAddress from = i % 3 == 0 ? clientAt : address("10.0.7.7", uint16_t(1000 + i % 50));
        server.receive(from, junk, net.now);
    }
    net.runFor(1 * MS);
    // Strangers got no slot; only what the real client sent can have produced an answer.
    EXPECT_EQ(server.activeSlots(), 1u);
    // Looks only at what was logged after the handshake. A stranger may get an offline answer,
    // whose first byte has the top bit clear, but never a connected datagram, which would mean the
    // server holds a connection for it.
    for (size_t i = before; i < net.log.size(); ++i) {
        if (net.log[i].from != serverAt) continue;
        const bool toClient = net.log[i].to == clientAt;
        const bool offlineAnswer = !(net.log[i].bytes[0] & 0x80);
        EXPECT_TRUE(toClient || offlineAnswer);
    }
    MemoryNetwork::drainPackets(server);
    client.send(std::vector<uint8_t>{0x86, 1, 2}, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);
    net.runFor(3'000 * MS);
    EXPECT_EQ(server.numberOfConnections(), 1);
}

TEST(Garbage, DatagramsLongerThanRakNetsBufferAreDropped) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), prober = address("10.0.0.2", 250);
    net.add(serverAt, SERVER_GUID);
    struct Case {
        size_t length;
        bool answered;
    };
    // An ordinary probe, then both sides of the limit: the longest datagram accepted and one byte
    // more. 1464 bytes plus 28 of IP and UDP headers make an MTU of 1492.
    for (const Case c : {Case{1464, true}, Case{RakNet::detail::MAX_DATAGRAM_BYTES, true},
                         Case{RakNet::detail::MAX_DATAGRAM_BYTES + 1, false}}) {
        // The 576 does not last: the resize below sets the final length, and the length is how
        // this request conveys its MTU.
        auto probe = RakNet::wire::encode(RakNet::wire::OpenConnectionRequest1{6, 576});
        probe.resize(c.length, 0);  // REQUEST_1 is zero padding after its protocol byte
        const size_t before = net.log.size();
        net.inject(prober, serverAt, probe);
        net.runFor(1 * MS);
        // An injected probe is not logged itself, so the log grows by the server's answer alone: 1
        // or 0.
        EXPECT_EQ(net.log.size() - before, c.answered ? 1u : 0u) << c.length;
        if (c.answered) {
            // The identifier (1 byte), the magic (16), the GUID (8) and the security flag (1) come
            // before the MTU, so its two big-endian bytes sit at 26 and 27, and this is the low
            // one.
            EXPECT_EQ(net.log.back().bytes[27], 0xD4);  // MTU capped at 1492 (0x05D4)
        }
    }
}

TEST(Garbage, EveryPrefixOfEveryCapturedDatagramIsSafe) {
    // Run under the address sanitizer: no read goes past the bytes given.
    const auto names = vectors::names();
    // Without this, a missing set of captures would leave the loop empty and the test would pass
    // having tried nothing.
    ASSERT_GE(names.size(), 10u);
    for (const auto& name : names) {
        MemoryNetwork net;
        const SystemAddress serverAt = address("127.0.0.1", 200), clientAt = address("127.0.0.1", 250);
        PeerCore& server = net.add(serverAt, SERVER_GUID);
        PeerCore& client = net.add(clientAt, 5);
        connectWithDefaults(net, server, client, serverAt);
        for (const auto& d : vectors::load(name)) {
            // Steps grow with the length to keep the number of calls small: 0 to 8 one by one,
            // then 10, 12, 14, 16, 19 and so on. The short lengths, where headers are cut off, are
            // tried most densely.
            for (size_t n = 0; n <= d.bytes.size(); n += 1 + n / 8) {
                const std::span<const uint8_t> prefix(d.bytes.data(), n);
                (d.clientToServer ? server : client).receive(d.clientToServer ? clientAt : serverAt, prefix, net.now);
            }
        }
        net.runFor(100 * MS);
        // Still working: a newcomer connects.
        PeerCore& newcomer = net.add(address("127.0.0.1", 260), 6);
        newcomer.connect(serverAt, {}, 12, 500, 0, net.now);
        net.runFor(100 * MS);
        // A newcomer is asked, not the first client, because the replayed datagrams may rightly
        // have ended that connection.
        EXPECT_EQ(newcomer.numberOfConnections(), 1) << name;
    }
}

TEST(QueueBound, ApplicationThatStopsReadingHoldsTheSenderBackAndLosesNothing) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("198.18.0.1", 200), clientAt = address("198.18.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, 9);
    connectWithDefaults(net, server, client, serverAt);
    const size_t extra = 1000;
    const size_t total = MAX_QUEUED_PACKETS + extra;
    for (size_t i = 0; i < total; ++i) {
        // The message number goes in three bytes, lowest first, behind the identifier: 300 becomes
        // 0x2C, 0x01, 0x00. The check at the end puts it together again.
        const uint8_t n[] = {0x86, uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
        client.send(n, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);
        // Time must pass now and then so that the client's send queue drains; `send` returns 0
        // when that queue is full, and a message refused here would show up as a gap below.
        if (i % 512 == 0) net.runFor(20 * MS);
    }
    net.runFor(5'000 * MS);
    // The queue stops at its cap; the rest waits in the layers, nothing is dropped.
    EXPECT_EQ(server.queuedPackets(), MAX_QUEUED_PACKETS);
    EXPECT_EQ(server.peerDrops()[RakNet::DropReason::QueueFull], 0u);
    EXPECT_EQ(server.numberOfConnections(), 1);
    // Nothing has been taken yet, so no room can have been reported.
    EXPECT_FALSE(server.takeRoomFreed());

    // Once the application reads again, every message arrives, in order; the first read
    // says the core has work (the shell wakes its thread on it).
    RakNet::detail::ApplicationPacket first;
    ASSERT_TRUE(server.takePacket(first));
    EXPECT_TRUE(server.takeRoomFreed());
    // Asking clears the flag, so one freeing of room is reported once.
    EXPECT_FALSE(server.takeRoomFreed());
    std::vector<std::vector<uint8_t>> got{first.data};
    // One drain is not enough: messages held in the layers move into the queue only as time runs.
    // The 200 rounds, 10 s of simulated time, keep a lost message from looping forever.
    for (int round = 0; round < 200 && got.size() < total + 1; ++round) {
        for (auto& p : MemoryNetwork::drainPackets(server)) got.push_back(std::move(p));
        net.runFor(50 * MS);
    }
    ASSERT_EQ(got.size(), total + 1);  // ID_NEW_INCOMING_CONNECTION first
    EXPECT_EQ(got[0][0], ID_NEW_INCOMING_CONNECTION);
    for (size_t i = 0; i < total; ++i) {
        const auto& p = got[i + 1];
        ASSERT_EQ(p.size(), 4u);
        ASSERT_EQ(size_t(p[1]) | size_t(p[2]) << 8 | size_t(p[3]) << 16, i) << "gap or reorder at " << i;
    }
    EXPECT_EQ(server.numberOfConnections(), 1);
}

}  // namespace

namespace {

TEST(QueueBound, ADisconnectionBehindAFullQueueStillEndsTheConnection) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("198.18.0.1", 200), clientAt = address("198.18.0.2", 250);
    RakNet::detail::PeerSettings small;
    small.maxQueuedPackets = 16;
    PeerCore& server = net.add(serverAt, SERVER_GUID, 4, Microseconds{}, small);
    PeerCore& client = net.add(clientAt, 9);
    connectWithDefaults(net, server, client, serverAt);
    // Takes out ID_NEW_INCOMING_CONNECTION, so all 16 places are free for the numbered messages.
    MemoryNetwork::drainPackets(server);
    constexpr size_t SENT = 100;
    for (size_t i = 0; i < SENT; ++i)
        client.send(std::vector<uint8_t>{0x86, uint8_t(i)}, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0,
                    net.now);
    net.runFor(100 * MS);
    EXPECT_EQ(server.numberOfConnections(), 1);  // held back, not dropped
    client.closeConnection(serverAt, true, 0, LOW_PRIORITY, net.now);
    net.runFor(1'000 * MS);

    // The slot is free although the application never read; what it had room for comes
    // first, in order, and the rest is counted as dropped for a full queue.
    EXPECT_EQ(server.numberOfConnections(), 0);
    const auto got = MemoryNetwork::drainPackets(server);
    // The notification is queued beyond the cap: 16 messages and then the notification make 17.
    ASSERT_EQ(got.size(), small.maxQueuedPackets + 1);
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], (std::vector<uint8_t>{0x86, uint8_t(i)}));
    EXPECT_EQ(got.back(), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    // Of the 100 messages 16 were queued, so the other 84 are counted as dropped when the
    // connection ends.
    EXPECT_EQ(server.peerDrops()[RakNet::DropReason::QueueFull], SENT - small.maxQueuedPackets);
}

}  // namespace

namespace {

TEST(QueueBound, ADisconnectionNotificationIsQueuedBehindAFullSendQueue) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("198.18.0.1", 200), clientAt = address("198.18.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, 9);
    connectWithDefaults(net, server, client, serverAt);
    size_t queued = 0;
    // No time passes in this loop, so nothing leaves the queue and it must fill up; `send` then
    // returns 0, and that refused message is not counted in `queued`. The bound ends the loop
    // should the queue never fill.
    while (client.send(std::vector<uint8_t>{0x86}, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now) !=
               0 &&
           queued < 100'000)
        ++queued;
    ASSERT_LT(queued, 100'000u) << "the send queue never filled";
    client.closeConnection(serverAt, true, 0, LOW_PRIORITY, net.now);
    std::vector<std::vector<uint8_t>> got;
    // Draining in each round keeps the server's own queue from holding the flood back. It stops
    // once the notification is the last packet seen, or after 10 s of simulated time.
    for (int round = 0; round < 100 && (got.empty() || got.back()[0] != ID_DISCONNECTION_NOTIFICATION); ++round) {
        net.runFor(100 * MS);
        for (auto& p : MemoryNetwork::drainPackets(server)) got.push_back(std::move(p));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    // The server was not drained after the handshake, so its first packet counts too. The full sum
    // shows that closing let the waiting messages go out before the notification.
    EXPECT_EQ(got.size(), queued + 2);  // ID_NEW_INCOMING_CONNECTION, the flood, the notification
    EXPECT_EQ(server.numberOfConnections(), 0);
    EXPECT_EQ(client.numberOfConnections(), 0);
}

}  // namespace
