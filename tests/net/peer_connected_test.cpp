// A connected pair of protocol cores in memory: pings, keep-alive and time-out, disconnection
// both ways, what reaches the application, the Send rules, unconnected ping and pong.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OfflineMessages.h"
#include "peer_harness.h"

using namespace peertest;
using RakNet::detail::ApplicationPacket;

namespace {

// The two GUIDs differ so that a packet's guid field shows which side it came from.
constexpr uint64_t SERVER_GUID = 0x1111222233334444;
constexpr uint64_t CLIENT_GUID = 0x5555666677778888;
constexpr Microseconds MS = std::chrono::milliseconds(1);
constexpr Microseconds SECOND = std::chrono::seconds(1);

// The order of the members matters: the network and the addresses are used to initialise the two
// references, so they must be declared before them. Time is simulated and moves when a test runs
// the network, which is why limits can be checked to within a fraction of a second without
// waiting.
class Connected : public ::testing::Test {
protected:
    MemoryNetwork net;
    SystemAddress serverAt = address("10.0.0.1", 200);
    SystemAddress clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    // Passed as the starting time to messagesWithId, to leave out what was sent during the
    // handshake.
    Microseconds connectedAt = {};

    // Connects both sides and empties their packet queues, so that whatever a test later takes out
    // was caused by the test itself. The assertions stop a test that would otherwise run on an
    // unconnected pair.
    void SetUp() override {
        connectWithDefaults(net, server, client, serverAt);
        ASSERT_EQ(client.numberOfConnections(), 1);
        ASSERT_EQ(server.numberOfConnections(), 1);
        MemoryNetwork::drainPackets(client);
        MemoryNetwork::drainPackets(server);
        connectedAt = net.now;
    }
    uint32_t send(PeerCore& from, const SystemAddress& to, std::vector<uint8_t> data,
                  PacketReliability reliability = RELIABLE_ORDERED, uint8_t channel = 0) {
        // Not a broadcast, and receipt number 0 leaves the numbering to the core. The number comes
        // back to the caller, with 0 meaning that the message was rejected.
        return from.send(data, HIGH_PRIORITY, reliability, channel, to, false, 0, net.now);
    }
    // Data messages `from` sent after `since` whose first byte is `id`.
    std::vector<SeenMessage> messagesWithId(const SystemAddress& from, uint8_t id, Microseconds since = {}) {
        // Filtering is done on whole datagrams by their sending time, with `since` itself
        // included, and the messages are unpacked afterwards, because the time belongs to the
        // datagram.
        std::vector<Sent> later;
        for (auto& s : net.sentBy(from))
            if (s.time >= since) later.push_back(s);
        std::vector<SeenMessage> out;
        for (auto& m : dataMessages(later))
            if (m.payload[0] == id) out.push_back(m);
        return out;
    }
};

// One ping goes out unreliable and one reliable, and both pongs must be unreliable: the reply does
// not copy the reliability of the ping. Each pong returns the ping's own time, 0x1234. The run of
// 50 ms is far shorter than the keep-alive interval, so exactly two pongs are expected.
TEST_F(Connected, EveryPingIsAnsweredWithAnUnreliablePong) {
    const Microseconds since = net.now;
    RakNet::wire::ConnectedPing ping{RakNet::wire::WireTime(0x1234)};
    ASSERT_NE(send(client, serverAt, RakNet::wire::encode(ping), UNRELIABLE), 0u);
    ASSERT_NE(send(client, serverAt, RakNet::wire::encode(ping), RELIABLE), 0u);
    net.runFor(50 * MS);
    const auto pongs = messagesWithId(serverAt, ID_CONNECTED_PONG, since);
    ASSERT_EQ(pongs.size(), 2u);
    for (const auto& pong : pongs) {
        EXPECT_EQ(pong.reliability, RakNet::detail::WIRE_UNRELIABLE);
        auto decoded = RakNet::wire::decodeConnectedPong(pong.payload);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->pingTime, RakNet::wire::WireTime(0x1234));
    }
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());  // pings never reach the application
    EXPECT_GE(client.lastPing(serverAt), 0);
    EXPECT_GE(client.averagePing(serverAt), 0);
}

// The time-out is ten seconds here, so the ping is due after five: none has gone out at 4.9 s, and
// one has at 5.2 s. Its reliability tells it from the occasional pings, which are unreliable.
TEST_F(Connected, KeepAliveIsAReliablePingAfterHalfTheTimeoutOfReliableSilence) {
    net.runFor(4'900 * MS);
    EXPECT_TRUE(messagesWithId(clientAt, ID_CONNECTED_PING, connectedAt).empty());
    net.runFor(300 * MS);
    const auto pings = messagesWithId(clientAt, ID_CONNECTED_PING, connectedAt);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].reliability, RakNet::detail::WIRE_RELIABLE);

    // A reliable application message postpones it.
    const Microseconds since = net.now;
    // Eight seconds would be long enough for a keep-alive, but a reliable message each second
    // starts the five seconds again every time.
    for (int i = 0; i < 8; ++i) {
        send(client, serverAt, {0x86, 1, 2});
        net.runFor(1'000 * MS);
    }
    EXPECT_TRUE(messagesWithId(clientAt, ID_CONNECTED_PING, since).empty());

    // Pongs and ACKs keep both sides connected through a long quiet spell.
    net.runFor(60 * SECOND);
    EXPECT_EQ(client.numberOfConnections(), 1);
    EXPECT_EQ(server.numberOfConnections(), 1);
}

// Eleven seconds hold the pings at about 0, 5 and 10 s, hence three. Keep-alive pings also carry
// ID_CONNECTED_PING, and the check for unreliable sending keeps them out of the count.
TEST_F(Connected, OccasionalPingsGoOutAtOnceAndEveryFiveSeconds) {
    client.setOccasionalPing(true);
    net.runFor(1 * MS);
    const Microseconds start = net.now;
    net.runFor(11 * SECOND);
    std::vector<Microseconds> times;
    for (auto& s : net.sentBy(clientAt)) {
        // The first ping may leave during the 1 ms run before `start` was taken, so that
        // millisecond is included.
        if (s.time < start - 1 * MS) continue;
        // Datagrams are unpacked one at a time so that each ping can be paired with its sending
        // time.
        for (auto& m : dataMessages({s}))
            if (m.payload[0] == ID_CONNECTED_PING && m.reliability == RakNet::detail::WIRE_UNRELIABLE)
                times.push_back(s.time);
    }
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1] - times[0], 5 * SECOND);
    EXPECT_EQ(times[2] - times[1], 5 * SECOND);
}

TEST_F(Connected, SilentPeerIsLostAfterTheTimeout) {
    // From now on nothing from the server arrives.
    net.filter = [&](const Sent& s) { return !(s.from == serverAt); };
    // 9.8 s is just under the ten-second time-out and 10.3 s just over it, so the two runs bracket
    // the moment of loss.
    net.runFor(9'800 * MS);
    EXPECT_TRUE(MemoryNetwork::drainPackets(client).empty());
    net.runFor(500 * MS);
    ApplicationPacket p;
    ASSERT_TRUE(client.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_CONNECTION_LOST});
    EXPECT_EQ(p.guid.g, SERVER_GUID);
    EXPECT_EQ(p.from, serverAt);
    EXPECT_EQ(client.activeSlots(), 0u);

    // Nothing is sent once lost; the server times out on its own clock later.
    const size_t sentByClient = net.sentBy(clientAt).size();
    // The server last heard from the client around the time the client gave up, so its own ten
    // seconds end within these fifteen.
    net.runFor(15 * SECOND);
    EXPECT_EQ(net.sentBy(clientAt).size(), sentByClient);
    ASSERT_TRUE(server.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_CONNECTION_LOST});
}

TEST_F(Connected, ShortTimeoutApplies) {
    // No particular system is named, and the new value must also reach the connection that already
    // exists, as the next line checks.
    client.setTimeoutTime(2'000, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_EQ(client.timeoutTime(serverAt), 2'000u);
    net.filter = [&](const Sent& s) { return !(s.from == serverAt); };
    net.runFor(2'500 * MS);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>{ID_CONNECTION_LOST});
}

// The initiator is the client, which opened the connection; the responder is the server. Closing
// must work alike from either end.
struct CloseCase {
    const char* name;
    bool initiatorCloses;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Disconnection : public Connected, public ::testing::WithParamInterface<CloseCase> {};

// A close with notification takes time: the closer stays in IS_DISCONNECTING while the message
// travels, and its slot is free once the exchange is over. Both applications get the same
// identifier, each with the address of the opposite side, so the closer also learns when its own
// close is complete.
TEST_P(Disconnection, NotificationIsDeliveredOnBothSidesAndSlotsAreFreed) {
    PeerCore& closer = GetParam().initiatorCloses ? client : server;
    PeerCore& other = GetParam().initiatorCloses ? server : client;
    const SystemAddress otherAt = GetParam().initiatorCloses ? serverAt : clientAt;
    const SystemAddress closerAt = GetParam().initiatorCloses ? clientAt : serverAt;

    closer.closeConnection(otherAt, true, 0, LOW_PRIORITY, net.now);
    EXPECT_EQ(closer.connectionState(otherAt), RakNet::IS_DISCONNECTING);
    net.runFor(100 * MS);

    ApplicationPacket p;
    ASSERT_TRUE(other.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    EXPECT_EQ(p.from, closerAt);
    ASSERT_TRUE(closer.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_DISCONNECTION_NOTIFICATION});
    EXPECT_EQ(p.from, otherAt);
    EXPECT_EQ(closer.activeSlots(), 0u);
    EXPECT_EQ(other.activeSlots(), 0u);

    // Exactly one notification may go out, sent reliable ordered on the channel the handshake
    // used, so that it cannot overtake messages sent there before it.
    const auto notes = messagesWithId(closerAt, ID_DISCONNECTION_NOTIFICATION, connectedAt);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].reliability, RakNet::detail::WIRE_RELIABLE_ORDERED);
    EXPECT_EQ(notes[0].payload.size(), 1u);
    EXPECT_EQ(notes[0].orderingIndex, 1u);  // after the handshake message on channel 0
}

// Here everything happens inside closeConnection: the closer has its ID_CONNECTION_LOST and a free
// slot before any simulated time passes. The other side is told nothing, and 100 ms later it still
// has no packet; it would have to find out by its own time-out.
TEST_P(Disconnection, WithoutNotificationClosesAtOnceSilently) {
    PeerCore& closer = GetParam().initiatorCloses ? client : server;
    PeerCore& other = GetParam().initiatorCloses ? server : client;
    const SystemAddress otherAt = GetParam().initiatorCloses ? serverAt : clientAt;
    const SystemAddress closerAt = GetParam().initiatorCloses ? clientAt : serverAt;

    // Counted before the close, so that a datagram sent during the call itself would also be
    // noticed.
    const size_t sent = net.sentBy(closerAt).size();
    closer.closeConnection(otherAt, false, 0, LOW_PRIORITY, net.now);
    auto got = MemoryNetwork::drainPackets(closer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>{ID_CONNECTION_LOST});
    EXPECT_EQ(closer.activeSlots(), 0u);
    net.runFor(100 * MS);
    EXPECT_EQ(net.sentBy(closerAt).size(), sent);
    EXPECT_TRUE(MemoryNetwork::drainPackets(other).empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, Disconnection,
                         ::testing::Values(CloseCase{"InitiatorCloses", true}, CloseCase{"ResponderCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends every identifier below 40 as an ordinary message, so the client plays a peer that puts
// internal identifiers into application data. The server must swallow those below ID_TIMESTAMP,
// apart from the two receipts, and neither side may lose the connection over them. The three-byte
// ID_TIMESTAMP is too short to hold a time and arrives as it was sent.
TEST_F(Connected, OnlyApplicationIdentifiersAndReceiptsReachTheApplication) {
    for (int id = 0; id < 40; ++id) {
        if (id == ID_DISCONNECTION_NOTIFICATION) continue;  // would end the connection
        send(client, serverAt, {uint8_t(id), 0xAA, 0xBB});
    }
    net.runFor(100 * MS);
    std::vector<int> delivered;
    for (auto& p : MemoryNetwork::drainPackets(server)) {
        EXPECT_EQ(p.size(), 3u);
        delivered.push_back(p[0]);
    }
    // Ordered sending keeps the identifiers ascending on arrival, so the receipts, which have
    // lower values than ID_TIMESTAMP, come first and the lists can be compared directly.
    std::vector<int> expected = {ID_SND_RECEIPT_ACKED, ID_SND_RECEIPT_LOSS};
    for (int id = ID_TIMESTAMP; id < 40; ++id) expected.push_back(id);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(server.numberOfConnections(), 1);
    EXPECT_EQ(client.numberOfConnections(), 1);
}

// The two cores run on clocks 12 345 678 ms apart, so each call has to be given the time of the
// core it is made on. That is why timeOf(client) is used here and not net.now.
TEST(Timestamps, ArriveConvertedToTheReceiversClock) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    constexpr Microseconds serverClockAhead = std::chrono::milliseconds(12'345'678);  // another process, another origin
    PeerCore& server = net.add(serverAt, SERVER_GUID, 16, serverClockAhead);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    server.setMaximumIncomingConnections(16);
    client.connect(serverAt, {}, 12, 500, 0, net.timeOf(client));
    net.runFor(100 * MS);
    MemoryNetwork::drainPackets(server);

    // Builds an ID_TIMESTAMP message with the time in bytes 1 to 8, most significant first: byte 1
    // is shifted by 56 bits and byte 8 by none. With a length of 8 the last byte of the time does
    // not fit, which gives the message that is too short to convert.
    auto stamped = [](uint64_t ms, size_t length) {
        std::vector<uint8_t> m(length, 0xAB);
        m[0] = ID_TIMESTAMP;
        for (size_t i = 0; i < 8 && 1 + i < length; ++i) m[1 + i] = uint8_t(ms >> (8 * (7 - i)));
        return m;
    };
    const uint64_t clientMs = net.timeOf(client) / MS;
    const auto message = stamped(clientMs, 20);
    const auto tooShort = stamped(clientMs, 8);
    client.send(message, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.timeOf(client));
    client.send(tooShort, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.timeOf(client));
    net.runFor(10 * MS);

    auto got = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(got.size(), 2u);
    // Reads the time back in the same byte order, shifting what has been read so far up by one
    // byte per step.
    uint64_t converted = 0;
    for (size_t i = 0; i < 8; ++i) converted = converted << 8 | got[0][1 + i];
    // Both values are made signed before subtracting, so a time one millisecond early gives -1 and
    // not a huge unsigned number.
    const int64_t error = int64_t(converted) - int64_t(clientMs + serverClockAhead / MS);
    EXPECT_LE(std::abs(error), 1) << converted;  // within the clocks' millisecond resolution
    // Only the eight bytes of time may change; from byte 9 on the message must be as sent.
    EXPECT_TRUE(std::equal(message.begin() + 9, message.end(), got[0].begin() + 9));
    EXPECT_EQ(got[1], tooShort);  // no room for a time: left alone
}

// The identifier is consumed on arrival: it is not delivered, and it does not make the server drop
// the connection either.
TEST_F(Connected, DetectLostConnectionsIsIgnored) {
    send(client, serverAt, {ID_DETECT_LOST_CONNECTIONS});
    net.runFor(100 * MS);
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());
    EXPECT_EQ(server.numberOfConnections(), 1);
}

// Accepted messages are numbered from 1. Empty data and a reliability outside the valid range
// return 0 and use up no number. A number given by the caller, 77, is returned as it is and does
// not move the counter, so the next automatic one is 3.
TEST_F(Connected, SendNumbersReceiptsAndRejectsBadInput) {
    const std::vector<uint8_t> m = {0x86, 1};
    EXPECT_EQ(send(client, serverAt, m), 1u);
    EXPECT_EQ(send(client, serverAt, m), 2u);
    EXPECT_EQ(client.send({}, HIGH_PRIORITY, RELIABLE, 0, serverAt, false, 0, net.now), 0u);
    EXPECT_EQ(client.send(m, HIGH_PRIORITY, PacketReliability(8), 0, serverAt, false, 0, net.now), 0u);
    EXPECT_EQ(client.send(m, HIGH_PRIORITY, RELIABLE, 0, serverAt, false, 77, net.now), 77u);
    EXPECT_EQ(send(client, serverAt, m), 3u);
}

// The receipt is a five-byte packet given to the sender's own application: the identifier and then
// the number returned by Send. Asking for a receipt is a local matter, so the receiver sees an
// ordinary reliability.
TEST_F(Connected, ReceiptsReportAckedMessages) {
    const uint32_t receipt = send(client, serverAt, {0x86, 1}, RELIABLE_ORDERED_WITH_ACK_RECEIPT);
    net.runFor(100 * MS);
    std::vector<uint8_t> expected = {ID_SND_RECEIPT_ACKED, 0, 0, 0, 0};
    // The number is copied in the machine's own byte order, unlike the timestamps above, because
    // the receipt stays on this machine.
    std::memcpy(expected.data() + 1, &receipt, 4);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], expected);
    // On the wire it is plain RELIABLE_ORDERED.
    const auto sent = messagesWithId(clientAt, 0x86);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reliability, RakNet::detail::WIRE_RELIABLE_ORDERED);
}

// A nonzero result means that the arguments were accepted, not that anything will be sent. Neither
// an unknown address nor an unknown GUID leads to a datagram.
TEST_F(Connected, SendToAnUnconnectedSystemSendsNothing) {
    const size_t sent = net.sentBy(clientAt).size();
    EXPECT_NE(send(client, address("10.0.0.77", 200), {0x86}), 0u);
    EXPECT_NE(client.send(std::vector<uint8_t>{0x86}, HIGH_PRIORITY, RELIABLE, 0, RakNet::RakNetGUID(42), false, 0, net.now), 0u);
    net.runFor(1 * MS);
    EXPECT_EQ(net.sentBy(clientAt).size(), sent);
}

// The packets are there before the network has run at all, so this path does not pass through a
// connection. The address and the GUID must both be recognised as the core's own, and the order of
// sending is kept.
TEST_F(Connected, SendToOwnAddressOrGuidIsDeliveredLocally) {
    send(client, clientAt, {0x90, 1});
    client.send(std::vector<uint8_t>{0x91, 2}, HIGH_PRIORITY, RELIABLE, 0, RakNet::RakNetGUID(CLIENT_GUID), false, 0, net.now);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{0x90, 1}));
    EXPECT_EQ(got[1], (std::vector<uint8_t>{0x91, 2}));
    net.runFor(100 * MS);
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());
}

// A channel that is too high is replaced, not reduced modulo 32: 40 becomes 0 and not 8. The
// ordering index is 1 because the handshake has already used index 0 on that channel.
TEST_F(Connected, ChannelAbove31IsChannelZero) {
    send(client, serverAt, {0x86, 5}, RELIABLE_ORDERED, 40);
    net.runFor(10 * MS);
    const auto sent = messagesWithId(clientAt, 0x86);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 0);
    EXPECT_EQ(sent[0].orderingIndex, 1u);
}

// With the broadcast flag set, the address names the system to leave out, so the first message
// skips the second client; the unassigned address leaves out nobody. The clients share one IP
// address and differ by port, so excluding by IP address alone would silence them all.
TEST(Broadcast, ReachesEveryConnectedSystemExceptTheOneNamed) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200);
    PeerCore& server = net.add(serverAt, 1);
    server.setMaximumIncomingConnections(16);
    std::vector<PeerCore*> clients;
    std::vector<SystemAddress> at;
    for (uint16_t i = 0; i < 3; ++i) {
        at.push_back(address("10.0.1.1", uint16_t(1000 + i)));
        // The pointers are kept while more cores are added, so the network must not move the ones
        // it already holds.
        clients.push_back(&net.add(at.back(), 100 + i));
        clients.back()->connect(serverAt, {}, 12, 500, 0, net.now);
    }
    net.runFor(100 * MS);
    // Clears what the handshake delivered, so that the comparisons below see just the broadcasts.
    for (auto* c : clients) MemoryNetwork::drainPackets(*c);
    ASSERT_EQ(MemoryNetwork::drainPackets(server).size(), 3u);  // their ID_NEW_INCOMING_CONNECTIONs

    const std::vector<uint8_t> a0 = {0xA0}, a1 = {0xA1};
    server.send(a0, HIGH_PRIORITY, RELIABLE_ORDERED, 0, at[1], true, 0, net.now);
    server.send(a1, HIGH_PRIORITY, RELIABLE_ORDERED, 0, RakNet::UNASSIGNED_SYSTEM_ADDRESS,
                true, 0, net.now);
    net.runFor(100 * MS);
    using Bytes = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(MemoryNetwork::drainPackets(*clients[0]), (Bytes{{0xA0}, {0xA1}}));
    EXPECT_EQ(MemoryNetwork::drainPackets(*clients[1]), (Bytes{{0xA1}}));
    EXPECT_EQ(MemoryNetwork::drainPackets(*clients[2]), (Bytes{{0xA0}, {0xA1}}));
    // A broadcast does not come back to its sender.
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());
}

// --- unconnected ping and pong

TEST(UnconnectedPing, AnsweredWithTheResponseDataAndNoticedByBothApplications) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    server.setMaximumIncomingConnections(4);
    const std::string response = "TRAMBOLIX";
    server.setOfflinePingResponse(std::vector<uint8_t>(response.begin(), response.end()));

    // Taken before the ping is sent, since the pong must return this very time.
    const uint64_t sentMs = net.now / MS;
    client.ping(serverAt, false, net.now);
    net.runFor(10 * MS);

    const auto pong = net.sentBy(serverAt);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].bytes.size(), 33u + response.size());
    ApplicationPacket p;
    ASSERT_TRUE(server.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_UNCONNECTED_PING});
    EXPECT_EQ(p.guid.g, CLIENT_GUID);
    EXPECT_EQ(p.from, clientAt);
    ASSERT_TRUE(client.takePacket(p));
    // The application sees the low 32 bits of the time, most significant byte first, although the
    // wire carries eight bytes.
    std::vector<uint8_t> expected = {ID_UNCONNECTED_PONG, uint8_t(sentMs >> 24), uint8_t(sentMs >> 16),
                                     uint8_t(sentMs >> 8), uint8_t(sentMs)};
    expected.insert(expected.end(), response.begin(), response.end());
    EXPECT_EQ(p.data, expected);
    EXPECT_EQ(p.guid.g, SERVER_GUID);
}

// The first two cases differ in the kind of ping alone: with no incoming connections allowed, the
// open-connections variant goes unanswered while the plain one still gets its pong. The third
// shows that allowing a single connection is enough.
TEST(UnconnectedPing, OpenConnectionsVariantOnlyWhileAcceptingConnections) {
    struct Case {
        unsigned maxIncoming;
        bool onlyIfAccepting;
        bool answered;
    };
    for (const Case c : {Case{0, true, false}, Case{0, false, true}, Case{1, true, true}}) {
        // A new network for every case, so the datagrams counted below belong to that case.
        MemoryNetwork net;
        const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
        PeerCore& server = net.add(serverAt, SERVER_GUID);
        PeerCore& client = net.add(clientAt, CLIENT_GUID);
        server.setMaximumIncomingConnections(c.maxIncoming);
        client.ping(serverAt, c.onlyIfAccepting, net.now);
        net.runFor(10 * MS);
        EXPECT_EQ(net.sentBy(serverAt).size(), c.answered ? 1u : 0u) << c.maxIncoming << c.onlyIfAccepting;
        EXPECT_EQ(MemoryNetwork::drainPackets(client).size(), c.answered ? 1u : 0u);
    }
}

// Pings answered per source IP address and second; the rest are neither answered nor delivered.
TEST(UnconnectedPing, AtMostTenAnsweredPerSourceAddressInOneSecond) {
    // All pings of a step arrive at the same instant, and the steps run in order against one
    // server, so the counts carry over from step to step.
    struct Step {
        const char* from;
        uint16_t port;
        Microseconds at;   // since the first ping
        unsigned pings;
        unsigned answered;
    };
    // The first address uses nine of its ten answers at once and the tenth at 100 ms, leaving none
    // at 999 ms. At 1000 ms it gets ten more. A sliding window would still hold the answer given
    // at 100 ms and allow nine, so the count must start over as a whole.
    const Step steps[] = {
        {"198.18.0.2", 4000, {}, 9, 9},
        {"198.18.0.2", 4001, 100 * MS, 3, 1},  // another port of the same address shares its count
        {"198.18.0.3", 4000, 200 * MS, 10, 10},  // another address has a count of its own
        {"198.18.0.2", 4000, 999 * MS, 1, 0},
        {"198.18.0.2", 4000, 1000 * MS, 11, 10},  // a second later the count starts afresh
    };
    const SystemAddress serverAt = address("198.18.0.1", 200);
    // The core is driven directly, without the in-memory network, so that each ping can be given
    // an exact arrival time.
    PeerCore server(SERVER_GUID, 4, serverAt, internalsFor(serverAt));
    server.setMaximumIncomingConnections(4);
    const Microseconds start = MemoryNetwork::START;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.from) + " at " + std::to_string(step.at / MS) + " ms");
        RakNet::wire::UnconnectedPing ping;
        ping.id = ID_UNCONNECTED_PING;
        ping.time = RakNet::wire::WireTime(1);
        ping.guid = CLIENT_GUID;
        const SystemAddress from = address(step.from, step.port);
        for (unsigned i = 0; i < step.pings; ++i) server.receive(from, RakNet::wire::encode(ping), start + step.at);
        std::vector<RakNet::detail::OutgoingDatagram> pongs;
        server.takeDatagrams(pongs);
        EXPECT_EQ(pongs.size(), step.answered);
        for (const auto& pong : pongs) EXPECT_EQ(pong.to, from);
        EXPECT_EQ(MemoryNetwork::drainPackets(server).size(), step.answered) << "only answered pings are delivered";
    }
}

// The counts per address live in a fixed table of keyed cells: 30 000 pings in one second, each
// from a new address, cannot fill it up, and an honest pinger among them gets all its answers.
TEST(UnconnectedPing, AFloodFromNewAddressesLeavesAnHonestPingerItsAnswers) {
    const SystemAddress serverAt = address("198.18.0.1", 200);
    PeerCore server(SERVER_GUID, 4, serverAt, internalsFor(serverAt));
    server.setMaximumIncomingConnections(4);
    RakNet::wire::UnconnectedPing ping;
    ping.id = ID_UNCONNECTED_PING;
    ping.guid = CLIENT_GUID;
    const std::vector<uint8_t> bytes = RakNet::wire::encode(ping);
    // Delivers one ping from the given address and returns the number of pongs it caused. The
    // pongs are taken out on every call, so the result covers this ping alone.
    auto answered = [&](uint32_t ip, Microseconds at) {
        SystemAddress from;
        from.address = ip;
        from.port = 4000;
        server.receive(from, bytes, MemoryNetwork::START + at);
        std::vector<RakNet::detail::OutgoingDatagram> pongs;
        server.takeDatagrams(pongs);
        // Answered pings are also queued for the application, and without this the queue would
        // grow through the whole flood.
        server.clearPackets();
        return pongs.size();
    };
    // One honest ping per 3 000 flood pings makes ten, exactly the limit for one address, so
    // losing a single answer to the flood fails the test.
    constexpr uint32_t FLOOD = 30'000, HONEST_EVERY = FLOOD / 10;
    const uint32_t first = 0xC6120000, honest = 0xC613FFFE;  // 198.18.0.0, 198.19.255.254
    size_t floodAnswered = 0, honestAnswered = 0;
    for (uint32_t i = 0; i < FLOOD; ++i) {
        // The integer division gives 33 microseconds, which puts the last ping at 989 967 and the
        // whole flood inside one second.
        const Microseconds at = i * Microseconds(1'000'000 / FLOOD);
        floodAnswered += answered(first + 2 + i, at);
        if (i % HONEST_EVERY == 0) honestAnswered += answered(honest, at);
    }
    EXPECT_EQ(honestAnswered, 10u);
    // More than 29 700 of the 30 000 must be answered. The small allowance is for new addresses
    // whose cells are already used up by others.
    EXPECT_GT(floodAnswered, FLOOD * 99 / 100) << "each new address is answered as far as its cells allow";
    // Every unanswered flood ping must appear under PingLimit, and nothing else may be counted
    // there.
    EXPECT_EQ(server.peerDrops()[RakNet::DropReason::PingLimit], FLOOD - floodAnswered);
}

}  // namespace
