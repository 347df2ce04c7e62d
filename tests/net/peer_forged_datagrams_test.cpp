// Forged datagrams inside a connection: someone who knows a player's address and port, and
// sees none of its traffic, sends the server datagrams and ACKs from that address. The
// player plays on: its connection stays, and its messages and the server's keep arriving.

#include <gtest/gtest.h>

#include "peer_harness.h"

using namespace peertest;
using RakNet::DropReason;
using namespace RakNet::detail;

namespace {

constexpr uint64_t SERVER_GUID = 0x1111222233334444;
constexpr uint64_t PLAYER_GUID = 0x5555666677778888;
constexpr Microseconds MS = std::chrono::milliseconds(1);
// The player's rate of messages, and the server's of states, as the game's.
constexpr Microseconds TICK = 33 * MS;
// A sweep of half the 24-bit number space in steps just inside RakNet's largest jump: enough
// to carry a window that follows every step to the far side of the player's numbers.
constexpr uint32_t SWEEP_STEP = 49000;
constexpr uint32_t SWEEP_DATAGRAMS = (1u << 23) / SWEEP_STEP + 1;

std::vector<uint8_t> dataDatagram(uint32_t number, const WireMessage& m) {
    std::vector<uint8_t> out;
    RakNet::wire::ByteWriter w(out);
    encodeDataHeader(DatagramHeader{}, number, w);
    encodeMessage(m, w);
    return out;
}

// A server and one player, connected in memory.
struct PlayerBed {
    MemoryNetwork net;
    SystemAddress serverAt = address("198.18.0.1", 200);
    SystemAddress playerAt = address("198.18.0.2", 5000);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& player = net.add(playerAt, PLAYER_GUID);
    std::vector<std::vector<uint8_t>> atServer;  // what reached the server's application

    PlayerBed() {
        connectWithDefaults(net, server, player, serverAt);
        EXPECT_EQ(server.numberOfConnections(), 1);
        MemoryNetwork::drainPackets(player);
        MemoryNetwork::drainPackets(server);
    }

    // The number of the player's next data datagram: they are numbered from 0.
    uint32_t nextPlayerDatagram() const {
        uint32_t count = 0;
        for (const auto& sent : net.sentBy(playerAt))
            count += !sent.bytes.empty() && (sent.bytes[0] & 0x80) && !(sent.bytes[0] & 0x60);
        return count;
    }

    // The player's message `i`, sent the way the game sends it, then one tick.
    void playerSends(uint8_t i, PacketReliability reliability = RELIABLE_ORDERED, uint8_t id = 0x86) {
        const std::vector<uint8_t> message = {id, uint8_t(reliability), i};
        player.send(message, HIGH_PRIORITY, reliability, 0, serverAt, false, 0, net.now);
        net.runFor(TICK);
        for (auto& m : MemoryNetwork::drainPackets(server)) atServer.push_back(m);
    }

    // Ticks of play with `count` ordered and as many unreliable messages from the player;
    // true when all of them reached the server's application in order.
    ::testing::AssertionResult playsOn(int count) {
        atServer.clear();
        for (int i = 0; i < count; ++i) {
            playerSends(uint8_t(i));
            playerSends(uint8_t(i), UNRELIABLE);
        }
        std::vector<std::vector<uint8_t>> expected;
        for (int i = 0; i < count; ++i) {
            expected.push_back({0x86, uint8_t(RELIABLE_ORDERED), uint8_t(i)});
            expected.push_back({0x86, uint8_t(UNRELIABLE), uint8_t(i)});
        }
        std::vector<std::vector<uint8_t>> got;
        for (const auto& m : atServer)
            if (m.size() == 3 && m[0] == 0x86) got.push_back(m);
        if (server.numberOfConnections() != 1) return ::testing::AssertionFailure() << "the connection is gone";
        for (const auto& m : atServer)
            if (!m.empty() && (m[0] == ID_DISCONNECTION_NOTIFICATION || m[0] == ID_CONNECTION_LOST))
                return ::testing::AssertionFailure() << "the server's application was told it ended";
        if (got != expected)
            return ::testing::AssertionFailure() << got.size() << " of the player's " << expected.size()
                                                 << " messages arrived as sent";
        return ::testing::AssertionSuccess();
    }
};

// RakNet 4.081 sends its notification alone and reliable ordered, on the channel its caller
// names; in any other form it ends nothing and is counted.
TEST(ForgedFromThePlayer, ADisconnectionNotificationEndsTheConnectionOnlyAsPeersSendIt) {
    struct Case {
        const char* name;
        PacketReliability reliability;
        uint8_t channel;
        std::vector<uint8_t> bytes;
        bool ends;
    };
    const Case cases[] = {
        {"reliable ordered, channel 0", RELIABLE_ORDERED, 0, {ID_DISCONNECTION_NOTIFICATION}, true},
        {"reliable ordered, channel 31", RELIABLE_ORDERED, 31, {ID_DISCONNECTION_NOTIFICATION}, true},
        {"with a byte more", RELIABLE_ORDERED, 0, {ID_DISCONNECTION_NOTIFICATION, 0}, false},
        {"reliable", RELIABLE, 0, {ID_DISCONNECTION_NOTIFICATION}, false},
        {"reliable sequenced", RELIABLE_SEQUENCED, 0, {ID_DISCONNECTION_NOTIFICATION}, false},
        {"unreliable", UNRELIABLE, 0, {ID_DISCONNECTION_NOTIFICATION}, false},
        {"unreliable sequenced", UNRELIABLE_SEQUENCED, 0, {ID_DISCONNECTION_NOTIFICATION}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerBed bed;
        bed.player.send(c.bytes, HIGH_PRIORITY, c.reliability, c.channel, bed.serverAt, false, 0, bed.net.now);
        bed.net.runFor(100 * MS);
        bool told = false;
        for (const auto& m : MemoryNetwork::drainPackets(bed.server)) told = told || m == c.bytes;
        EXPECT_EQ(told, c.ends) << "the application sees the notification when, and only when, it ends";
        EXPECT_EQ(bed.server.numberOfConnections(), c.ends ? 0 : 1);
        EXPECT_EQ(bed.server.totalDrops()[DropReason::StrayDisconnection], c.ends ? 0u : 1u);
    }
}

// Datagrams of every number the sweep makes, interleaved with the player's traffic, each
// carrying one message: notifications as no peer sends them, or a message the server takes.
// The sweep starts just ahead of the player's numbers, as if its sender had guessed them: that
// first datagram is taken, and one of the player's own later comes under its number.
TEST(ForgedFromThePlayer, ASweepOfDatagramNumbersNeitherClosesNorFreezesTheConnection) {
    const uint8_t notification[] = {ID_DISCONNECTION_NOTIFICATION};
    const uint8_t harmless[] = {0x86, 0xEE};
    struct Case {
        const char* name;
        uint8_t reliability;
        uint8_t channel;  // one the player does not use: its first ordering index is 0
        std::span<const uint8_t> payload;
        uint64_t strays;  // notifications that reach the connection
    };
    const Case cases[] = {
        {"unreliable disconnection notification", WIRE_UNRELIABLE, 0, notification, 1},
        {"unreliable sequenced disconnection notification", WIRE_UNRELIABLE_SEQUENCED, 7, notification, 1},
        {"a harmless unreliable message", WIRE_UNRELIABLE, 0, harmless, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerBed bed;
        ASSERT_TRUE(bed.playsOn(5));
        WireMessage m;
        m.reliability = c.reliability;
        m.bitLength = uint16_t(c.payload.size() * 8);
        m.payload = c.payload;
        m.channel = c.channel;
        // 20 forged datagrams per tick of the player's.
        uint32_t number = bed.nextPlayerDatagram() + 2;
        for (uint32_t k = 0; k < SWEEP_DATAGRAMS; ++k) {
            bed.net.inject(bed.playerAt, bed.serverAt, dataDatagram(number, m));
            number = (number + SWEEP_STEP) & 0xFFFFFF;
            if (k % 20 == 19) bed.playerSends(uint8_t(k), RELIABLE_ORDERED, 0x87);
        }
        EXPECT_TRUE(bed.playsOn(30));
        EXPECT_EQ(bed.server.totalDrops()[DropReason::DatagramJump], SWEEP_DATAGRAMS - 1);
        EXPECT_EQ(bed.server.totalDrops()[DropReason::StrayDisconnection], c.strays);
        EXPECT_EQ(bed.server.totalDrops()[DropReason::DuplicateDatagram], 1u) << "the player's, under the forged number";
    }
}

// The server's states to a player behind 5 % loss, while one ACK that names every number is
// sent 945 times in 5 s: lost states are still resent, and each forged ACK is counted.
TEST(ForgedFromThePlayer, AnAckOfNumbersNeverSentChangesNothing) {
    PlayerBed bed;
    MemoryNetwork& net = bed.net;
    PeerCore& server = bed.server;
    PeerCore& player = bed.player;
    const SystemAddress& serverAt = bed.serverAt;
    const SystemAddress& playerAt = bed.playerAt;
    int sentToPlayer = 0;
    net.filter = [&](const Sent& s) { return !(s.from == serverAt && ++sentToPlayer % 20 == 0); };
    std::vector<uint8_t> everything;
    const NumberRange all[] = {{0, 0xFFFFFE}};  // RakNet refuses an ACK that ends at 0xFFFFFF
    encodeAckNak(DatagramKind::Ack, all, 1464, everything);
    ASSERT_EQ(everything.size(), 10u);

    constexpr int STATES = 150;  // 5 s of states
    constexpr int FORGED_ACKS = 945;
    int forged = 0;
    for (int i = 0; i < STATES; ++i) {
        const std::vector<uint8_t> state = {0x8A, uint8_t(i)};
        server.send(state, HIGH_PRIORITY, RELIABLE_ORDERED, 0, playerAt, false, 0, net.now);
        for (int k = 0; k < 7 && forged < FORGED_ACKS; ++k, ++forged) {
            net.inject(playerAt, serverAt, everything);
            net.runFor(TICK / 7);
        }
    }
    net.runFor(std::chrono::seconds(2));  // the last resends
    std::vector<std::vector<uint8_t>> states;
    for (auto& m : MemoryNetwork::drainPackets(player))
        if (!m.empty() && m[0] == 0x8A) states.push_back(m);
    ASSERT_EQ(states.size(), size_t(STATES)) << "states taken as delivered were never resent";
    for (int i = 0; i < STATES; ++i) EXPECT_EQ(states[size_t(i)][1], uint8_t(i));
    EXPECT_GT(sentToPlayer, 20) << "some states were lost on the way";
    EXPECT_EQ(server.totalDrops()[DropReason::UnsentAck], uint64_t(FORGED_ACKS));
    EXPECT_EQ(server.numberOfConnections(), 1);
}

}  // namespace
