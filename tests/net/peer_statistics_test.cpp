// What GetStatistics reports for a connection, and where each kind of drop is counted.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "OfflineMessages.h"
#include "peer_harness.h"

using namespace peertest;
using RakNet::DropReason;
using RakNet::RakNetStatistics;

namespace {

constexpr Microseconds MS = std::chrono::milliseconds(1);

// A connected server and client on a network in memory, whose clock moves only when a test runs
// it. The network and the addresses are declared before the peers because the peers are made from
// them, in order of declaration.
class Statistics : public ::testing::Test {
protected:
    MemoryNetwork net;
    SystemAddress serverAt = address("198.18.1.1", 200), clientAt = address("198.18.1.2", 250);
    PeerCore& server = net.add(serverAt, 1);
    PeerCore& client = net.add(clientAt, 2);
    // Taken before the handshake, so it is a lower bound for the connection's start time.
    Microseconds connectedAt = {};
    void SetUp() override {
        connectedAt = net.now;
        connectWithDefaults(net, server, client, serverAt);
        ASSERT_EQ(server.numberOfConnections(), 1);
        // Empties both queues of what the handshake left, so that a later drain counts the test's
        // own messages only.
        MemoryNetwork::drainPackets(server);
        MemoryNetwork::drainPackets(client);
    }
    RakNetStatistics of(PeerCore& core, const SystemAddress& remote) {
        RakNetStatistics s;
        EXPECT_TRUE(core.statistics(remote, s, net.now));
        return s;
    }
};

// Loses three datagrams on purpose and compares the counters before, during and after. Differences
// are used where the handshake has already added to a counter.
TEST_F(Statistics, CountMessagesAndBytesBothWaysWithTheResends) {
    constexpr size_t COUNT = 50, SIZE = 100;
    const RakNetStatistics clientBefore = of(client, serverAt), serverBefore = of(server, clientAt);
    int lost = 0;
    // Drops the client's first three data datagrams. The mask keeps the top three bits of the
    // first byte: 0x84 gives 0x80 and matches, while an ACK (0xC0) or a NACK (0xA0) does not. The
    // count is tested last, so it moves only for datagrams that match.
    net.filter = [&](const Sent& s) { return !(s.from == clientAt && (s.bytes[0] & 0xE0) == 0x80 && lost++ < 3); };
    for (size_t i = 0; i < COUNT; ++i)
        client.send(std::vector<uint8_t>(SIZE, 0x86), HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now);
    net.runFor(1 * MS);  // some sent and not yet ACKed, the rest waiting for the congestion window
    const RakNetStatistics inFlight = of(client, serverAt);
    EXPECT_GT(inFlight.messagesInResendBuffer, clientBefore.messagesInResendBuffer);
    // Each message is either sent and awaiting its ACK or still queued, never both or neither:
    // with 30 in the one buffer, 20 must be in the other.
    EXPECT_EQ(inFlight.messagesInResendBuffer + inFlight.messageInSendBuffer[HIGH_PRIORITY] -
                  clientBefore.messagesInResendBuffer - clientBefore.messageInSendBuffer[HIGH_PRIORITY],
              COUNT);
    // Long enough for the resends to finish, and for the sends to fall out of the last-second
    // values checked below.
    net.runFor(3'000 * MS);
    ASSERT_EQ(MemoryNetwork::drainPackets(server).size(), COUNT);

    const RakNetStatistics c = of(client, serverAt), s = of(server, clientAt);
    using namespace RakNet;
    EXPECT_EQ(c.runningTotal[USER_MESSAGE_BYTES_PUSHED] - clientBefore.runningTotal[USER_MESSAGE_BYTES_PUSHED],
              COUNT * SIZE);
    EXPECT_GE(c.messagesSent - clientBefore.messagesSent, COUNT);
    EXPECT_GE(c.messagesResent, 3u);  // three datagrams lost
    EXPECT_GT(c.runningTotal[USER_MESSAGE_BYTES_RESENT], 0u);
    EXPECT_GT(c.packetlossTotal, 0.0f);
    EXPECT_LT(c.packetlossTotal, 1.0f);
    EXPECT_EQ(c.messagesInResendBuffer, 0u);  // everything ACKed in the end
    EXPECT_EQ(c.bytesInResendBuffer, 0u);
    EXPECT_GE(c.runningTotal[ACTUAL_BYTES_SENT], COUNT * SIZE);
    // Exactly 50 in spite of the resends: a message counts once, however many times it was sent.
    EXPECT_EQ(s.messagesReceived - serverBefore.messagesReceived, COUNT);
    EXPECT_EQ(s.runningTotal[USER_MESSAGE_BYTES_RECEIVED_PROCESSED] -
                  serverBefore.runningTotal[USER_MESSAGE_BYTES_RECEIVED_PROCESSED],
              COUNT * SIZE);
    EXPECT_GE(s.runningTotal[ACTUAL_BYTES_RECEIVED], COUNT * SIZE);
    EXPECT_GE(Microseconds(c.connectionStartTime), connectedAt);
    EXPECT_LT(Microseconds(c.connectionStartTime), connectedAt + 100 * MS);
    // Three seconds later, the last second saw none of it.
    EXPECT_EQ(c.valueOverLastSecond[USER_MESSAGE_BYTES_PUSHED], 0u);
    EXPECT_EQ(c.packetlossLastSecond, 0.0f);
}

// Drives one layer directly with times given by hand, so the edges of the one-second window can be
// placed exactly.
TEST(LayerStatistics, LastSecondCountsOnlyTheLastSecond) {
    using namespace RakNet;
    constexpr Microseconds T0 = std::chrono::seconds(5);
    detail::ReliabilityLayer layer(1492, T0);
    layer.send(std::vector<uint8_t>(300, 0x86), HIGH_PRIORITY, RELIABLE, 0, 0, T0);
    layer.send(std::vector<uint8_t>(200, 0x86), HIGH_PRIORITY, RELIABLE, 0, 0, T0 + 600 * MS);
    RakNetStatistics s;
    // At 610 ms both messages, sent at 0 and 600 ms, are less than a second old: 300 + 200 = 500.
    layer.fillStatistics(s, T0 + 610 * MS);
    EXPECT_EQ(s.valueOverLastSecond[USER_MESSAGE_BYTES_PUSHED], 500u);
    // At 1210 ms the first is too old, and the second, 610 ms old, still counts.
    layer.fillStatistics(s, T0 + 1'210 * MS);
    EXPECT_EQ(s.valueOverLastSecond[USER_MESSAGE_BYTES_PUSHED], 200u);
    layer.fillStatistics(s, T0 + 5'000 * MS);
    EXPECT_EQ(s.valueOverLastSecond[USER_MESSAGE_BYTES_PUSHED], 0u);
    // The running total keeps what the window has let go.
    EXPECT_EQ(s.runningTotal[USER_MESSAGE_BYTES_PUSHED], 500u);
}

TEST_F(Statistics, NoneForAnAddressWithoutConnection) {
    RakNetStatistics s;
    EXPECT_FALSE(server.statistics(address("198.18.1.9", 250), s, net.now));
}

// Each injected datagram is dropped for one reason, counted by the peer or by the connection.
TEST_F(Statistics, EachDropIsCountedByItsReasonWhereItHappens) {
    // A real data datagram taken from the log of the handshake. The server has had it already, so
    // from the client it is a duplicate, and from another address it is a stranger's. If none is
    // found the result is empty, which the next check catches.
    const auto clientData = [&] {
        for (const auto& s : net.log)
            if (s.from == clientAt && (s.bytes[0] & 0xE0) == 0x80) return s.bytes;
        return std::vector<uint8_t>{};
    }();
    ASSERT_FALSE(clientData.empty());
    // The datagram number is the three bytes after the header, lowest first: 00 00 10.
    std::vector<uint8_t> farAhead = {0x84, 0x00, 0x00, 0x10, 0x00, 0x00, 0x08, 0x86};  // datagram 0x100000
    RakNet::wire::OpenConnectionRequest2 request;
    request.serverAddress = serverAt;
    auto shortRequest = RakNet::wire::encode(request);
    shortRequest.resize(25);  // the id, the magic and the start of the address
    const std::vector<uint8_t> notData = {0x1C, 0x00, 0x00, 0x00, 0x00};  // no magic, no data header bit
    struct Case {
        const char* what;
        SystemAddress from;
        std::vector<uint8_t> bytes;
        DropReason reason;
        bool byPeer;  // else by the connection with the client
    };
    const Case cases[] = {
        {"a datagram from a stranger", address("198.18.1.7", 250), clientData, DropReason::Stranger, true},
        {"two bytes", clientAt, {0x84, 0x00}, DropReason::MalformedDatagram, true},
        {"a truncated offline request", address("198.18.1.8", 250), shortRequest, DropReason::MalformedDatagram, true},
        {"neither offline nor connected", clientAt, notData, DropReason::MalformedDatagram, false},
        {"a datagram received before", clientAt, clientData, DropReason::DuplicateDatagram, false},
        {"a datagram number far ahead", clientAt, farAhead, DropReason::DatagramJump, false},
    };
    for (const Case& c : cases) {
        const auto peerBefore = server.peerDrops();
        const auto connectionBefore = of(server, clientAt).drops;
        // Handed straight to the server, so its effect can be read at once and no other traffic
        // comes between the two readings.
        server.receive(c.from, c.bytes, net.now);
        const auto peerAfter = server.peerDrops();
        const auto connectionAfter = of(server, clientAt).drops;
        const auto& counted = c.byPeer ? peerAfter : connectionAfter;
        const auto& before = c.byPeer ? peerBefore : connectionBefore;
        EXPECT_EQ(counted[c.reason] - before[c.reason], 1u) << c.what;
        // Adds up both sets of counters, so a drop counted by the peer and the connection alike
        // would give 2 and fail.
        EXPECT_EQ(peerAfter.total() + connectionAfter.total() - peerBefore.total() - connectionBefore.total(), 1u)
            << c.what << ": counted once, under one reason";
    }
}

TEST_F(Statistics, HalfOpenHandshakesPushedOutAreCountedByThePeer) {
    server.setMaximumIncomingConnections(100);
    // Each request has its own port and guid, so each is a new handshake. None goes further, and
    // the clock stands still, so the three beyond the capacity must push out three others.
    for (uint32_t i = 0; i < RakNet::detail::HALF_OPEN_CAPACITY + 3; ++i) {
        RakNet::wire::OpenConnectionRequest2 r;
        r.serverAddress = serverAt;
        r.mtu = 1492;
        r.guid = 1000 + i;
        server.receive(address("198.18.1.5", uint16_t(3000 + i)), RakNet::wire::encode(r), net.now);
    }
    EXPECT_EQ(server.peerDrops()[DropReason::HandshakeCap], 3u);
}

// Walks through the whole enumeration, so a reason added without a name, or with one already in
// use, fails here.
TEST(DropReasons, EachHasItsOwnName) {
    std::set<std::string> names;
    for (size_t r = 0; r < RakNet::DROP_REASON_COUNT; ++r) {
        const std::string name = RakNet::dropReasonName(DropReason(r));
        EXPECT_NE(name, "unknown") << r;
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
    }
}

TEST(DropReasons, SummaryNamesTheCountersThatAreNotZero) {
    RakNet::DropCounters drops;
    EXPECT_EQ(RakNet::dropSummary(drops), "none");
    // Added in the opposite order to the one expected below: the summary does not follow the order
    // of adding. Without a number, add() counts one.
    drops.add(DropReason::QueueFull);
    drops.add(DropReason::Stranger, 3);
    EXPECT_EQ(RakNet::dropSummary(drops), "stranger 3, queue full 1");
}

}  // namespace
