// The connection handshake between two protocol cores in memory: byte shapes as RakNet
// sends them, the numbers the handshake consumes, refusals, and the initiator's schedule.

#include <gtest/gtest.h>

#include <string>

#include "InternalMessages.h"
#include "OfflineMessages.h"
#include "VectorFiles.h"
#include "peer_harness.h"

using namespace peertest;
using RakNet::detail::MTU_PROBE_SIZES;
using RakNet::detail::NEVER;

namespace {

// Copies the string by its length, not up to a zero byte, so the six-byte password "tulip" plus a
// zero keeps all six bytes.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The two GUIDs must differ, and the top byte of this one, 0x11, is also what the refused client
// in ComparedByLengthAndBytes is expected to receive.
constexpr uint64_t SERVER_GUID = 0x1111222233334444;
constexpr uint64_t CLIENT_GUID = 0x5555666677778888;
constexpr Microseconds MS = std::chrono::milliseconds(1);

// A server that accepts connections and a client, both on one simulated network and not yet
// connected: a test calls connect() when it wants the handshake. Members are initialised in the
// order they are declared, so net and the two addresses must stay above the peers, whose
// initialisers call net.add with them.
class Handshake : public ::testing::Test {
protected:
    MemoryNetwork net;
    SystemAddress serverAt = address("10.0.0.1", 200);
    SystemAddress clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID, 8);

    // The limit and the password are set before any datagram flows. Tests outside this fixture
    // build their own server and have to set its limit themselves when they want it to accept a
    // connection.
    void SetUp() override {
        server.setMaximumIncomingConnections(16);
        server.setIncomingPassword(bytes("tulip"));
    }
    // Starts an attempt with 12 tries 500 ms apart, then runs 100 ms of simulated time, which is
    // less than one interval, so the handshake has to succeed on its first request. Passing
    // another password lets a test try a mismatch. A failed ASSERT here leaves this helper only;
    // the calling test continues.
    void connect(const std::string& password = "tulip") {
        ASSERT_EQ(client.connect(serverAt, bytes(password), 12, 500, 0, net.now), RakNet::CONNECTION_ATTEMPT_STARTED);
        net.runFor(100 * MS);
    }
};

// Each application learns of the connection from one packet, and the packet names the other side
// by GUID and address. The same p is filled twice, first from the client's queue and then from the
// server's.
TEST_F(Handshake, ConnectsAndHandsBothApplicationsTheHandshakeMessages) {
    connect();

    RakNet::detail::ApplicationPacket p;
    ASSERT_TRUE(client.takePacket(p));
    EXPECT_EQ(p.data.size(), 96u);
    EXPECT_EQ(p.data[0], ID_CONNECTION_REQUEST_ACCEPTED);
    EXPECT_EQ(p.guid.g, SERVER_GUID);
    EXPECT_EQ(p.from, serverAt);
    ASSERT_TRUE(server.takePacket(p));
    EXPECT_EQ(p.data.size(), 94u);
    EXPECT_EQ(p.data[0], ID_NEW_INCOMING_CONNECTION);
    EXPECT_EQ(p.guid.g, CLIENT_GUID);
    EXPECT_EQ(p.from, clientAt);
    // The first connection takes index 0 at the server.
    EXPECT_EQ(p.from.systemIndex, 0);

    EXPECT_EQ(client.numberOfConnections(), 1);
    EXPECT_EQ(server.numberOfConnections(), 1);
    // The state is asked for once by address and once by GUID, so both ways of finding a
    // connection are covered.
    EXPECT_EQ(client.connectionState(serverAt), RakNet::IS_CONNECTED);
    EXPECT_EQ(server.connectionState(RakNet::RakNetGUID(CLIENT_GUID)), RakNet::IS_CONNECTED);
    EXPECT_EQ(client.guidFromAddress(serverAt).g, SERVER_GUID);
}

// Picks datagrams by their position in each side's log: with no loss, the client's first two are
// REQUEST_1 and REQUEST_2, and the server's first two are REPLY_1 and REPLY_2. The size checks are
// ASSERTs because the indexing below would otherwise run past the end.
TEST_F(Handshake, OfflineDatagramsHaveRakNetsShapes) {
    connect();
    const auto c = net.sentBy(clientAt);
    const auto s = net.sentBy(serverAt);
    ASSERT_GE(c.size(), 3u);
    ASSERT_GE(s.size(), 2u);

    // The MTU includes 20 bytes of IPv4 header and 8 of UDP header, so the payload is 1492 - 28 =
    // 1464 bytes.
    EXPECT_EQ(c[0].bytes.size(), 1464u);  // REQUEST_1 probing MTU 1492
    EXPECT_EQ(c[0].bytes[0], ID_OPEN_CONNECTION_REQUEST_1);
    // The protocol byte follows the one-byte id and the 16-byte offline marker, hence offset 17.
    EXPECT_EQ(c[0].bytes[17], RakNet::wire::RAKNET_PROTOCOL_VERSION);

    EXPECT_EQ(s[0].bytes.size(), 28u);  // REPLY_1 as stock RakNet sends it
    EXPECT_EQ(s[0].bytes[0], ID_OPEN_CONNECTION_REPLY_1);
    // The MTU is the last field and is big-endian: 0x05 * 256 + 0xD4 = 1280 + 212 = 1492. Before
    // it stand the id (1), the marker (16), the server's GUID (8) and the security flag (1), 26
    // bytes in all.
    EXPECT_EQ(s[0].bytes[26], 0x05);  // MTU 1492 = 0x05D4
    EXPECT_EQ(s[0].bytes[27], 0xD4);

    // 34 = id 1 + marker 16 + server address 7 + MTU 2 + client GUID 8.
    EXPECT_EQ(c[1].bytes.size(), 34u);
    EXPECT_EQ(c[1].bytes[0], ID_OPEN_CONNECTION_REQUEST_2);
    // 35 = id 1 + marker 16 + server GUID 8 + client address 7 + MTU 2 + security flag 1, which
    // puts the flag at offset 34.
    EXPECT_EQ(s[1].bytes.size(), 35u);
    EXPECT_EQ(s[1].bytes[0], ID_OPEN_CONNECTION_REPLY_2);
    EXPECT_EQ(s[1].bytes[34], 0x00);  // no security
}

// Follows the connected half of the handshake and checks which sequence numbers it uses up. Each
// side counts its own reliable messages from 0, and ordering indexes count separately, so a
// message that is only reliable advances the first counter and not the second.
TEST_F(Handshake, ConnectedMessagesCarryRakNetsFieldsAndNumbers) {
    connect();
    const auto fromClient = dataMessages(net.sentBy(clientAt));
    const auto fromServer = dataMessages(net.sentBy(serverAt));

    const auto request = firstWithId(fromClient, ID_CONNECTION_REQUEST);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->reliability, RakNet::detail::WIRE_RELIABLE);
    EXPECT_EQ(request->reliableNumber, 0u);
    auto decoded = RakNet::wire::decodeConnectionRequest(request->payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->guid, CLIENT_GUID);
    EXPECT_FALSE(decoded->security);
    EXPECT_EQ(decoded->password, bytes("tulip"));
    // 18 fixed bytes, namely id 1, GUID 8, time 8 and security flag 1, then the five bytes of the
    // password. The password carries no length or terminator, so its end is the end of the
    // message.
    EXPECT_EQ(request->payload.size(), 18u + 5u);

    const auto accepted = firstWithId(fromServer, ID_CONNECTION_REQUEST_ACCEPTED);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->payload.size(), 96u);
    EXPECT_EQ(accepted->reliability, RakNet::detail::WIRE_RELIABLE_ORDERED);
    // The ACCEPTED is the server's first reliable message and its first ordered one on channel 0,
    // so both numbers are 0.
    EXPECT_EQ(accepted->reliableNumber, 0u);
    EXPECT_EQ(accepted->orderingIndex, 0u);
    EXPECT_EQ(accepted->channel, 0);
    auto acc = RakNet::wire::decodeConnectionRequestAccepted(accepted->payload);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->clientAddress, clientAt);
    // The times are echoed along the chain: the ACCEPTED returns the time from the request, and
    // the client's next message returns the server's replyTime as its pongTime.
    EXPECT_EQ(acc->requestTime, decoded->time);
    EXPECT_EQ(acc->internalAddresses[0], serverAt);
    // The server has one internal address here; the entries after it are sent as unassigned.
    EXPECT_TRUE(acc->internalAddresses[1].IsUnassigned());

    const auto incoming = firstWithId(fromClient, ID_NEW_INCOMING_CONNECTION);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->payload.size(), 94u);
    EXPECT_EQ(incoming->reliability, RakNet::detail::WIRE_RELIABLE_ORDERED);
    // The client's request already took reliable number 0, so this message has 1. Its ordering
    // index is still 0, because the request was reliable but not ordered.
    EXPECT_EQ(incoming->reliableNumber, 1u);
    EXPECT_EQ(incoming->orderingIndex, 0u);
    auto inc = RakNet::wire::decodeNewIncomingConnection(incoming->payload);
    ASSERT_TRUE(inc);
    EXPECT_EQ(inc->serverAddress, serverAt);
    EXPECT_EQ(inc->pongTime, acc->replyTime);

    // Both sides ping at once after connecting, unreliably.
    const auto clientPing = firstWithId(fromClient, ID_CONNECTED_PING);
    const auto serverPing = firstWithId(fromServer, ID_CONNECTED_PING);
    ASSERT_TRUE(clientPing);
    ASSERT_TRUE(serverPing);
    EXPECT_EQ(clientPing->reliability, RakNet::detail::WIRE_UNRELIABLE);
    // A ping is its id and an 8-byte time, 9 bytes; the pong further down returns that time and
    // adds its sender's own, 1 + 8 + 8 = 17.
    EXPECT_EQ(clientPing->payload.size(), 9u);
    const auto pong = firstWithId(fromServer, ID_CONNECTED_PONG);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload.size(), 17u);
}

// Finds when the first ACCEPTED can have reached the client, which is its sending time plus the
// network's latency, and then checks that each data message the client sent before that moment was
// the connection request.
TEST_F(Handshake, InitiatorSendsNothingButItsRequestBeforeAccepted) {
    connect();
    Microseconds acceptedArrives = NEVER;
    for (const auto& s : net.sentBy(serverAt)) {
        for (const auto& m : dataMessages({s}))
            if (m.payload[0] == ID_CONNECTION_REQUEST_ACCEPTED) acceptedArrives = std::min(acceptedArrives, s.time + net.latency);
    }
    // If no ACCEPTED was seen, the loop below would compare against NEVER and cover the whole log,
    // so the test stops here instead.
    ASSERT_NE(acceptedArrives, NEVER);
    for (const auto& s : net.sentBy(clientAt)) {
        // The log is in order of time, so the first datagram at or after the arrival ends the
        // search.
        if (s.time >= acceptedArrives) break;
        for (const auto& m : dataMessages({s})) EXPECT_EQ(m.payload[0], ID_CONNECTION_REQUEST);
    }
}

// The responder sends an address that has not shown it receives there no more than a few times
// what came from it (ReturnPathProof.h). On a long lossy path (a relayed one: 190 ms each way)
// the ACCEPTED, which carries the first proof ping, and the next proof pings may all be lost;
// the initiator, its request ACKed, then pings while it waits, which gives the responder both
// something to answer and the room to send its proof pings and the ACCEPTED again.
TEST(LossyHandshake, ConnectsWhenTheAcceptedAndProofPingsAreLost) {
    // How many of the server's datagrams to lose: first those holding an ACCEPTED, then others
    // holding a ping.
    struct Case {
        int acceptedLost, pingsLost;
    };
    for (const Case c : {Case{1, 0}, Case{0, 2}, Case{1, 2}, Case{2, 3}}) {
        MemoryNetwork net;
        net.latency = 190 * MS;
        const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
        PeerCore& server = net.add(serverAt, SERVER_GUID);
        server.setMaximumIncomingConnections(16);
        PeerCore& client = net.add(clientAt, CLIENT_GUID);
        int acceptedLost = 0, pingsLost = 0;
        // Returning false loses the datagram. Only the server's datagrams are candidates. One that
        // holds both an ACCEPTED and a ping counts once: against acceptedLost while that quota
        // lasts, and after that against pingsLost.
        net.filter = [&](const Sent& s) {
            if (s.from != serverAt) return true;
            const auto messages = dataMessages({s});
            if (firstWithId(messages, ID_CONNECTION_REQUEST_ACCEPTED) && acceptedLost < c.acceptedLost) {
                ++acceptedLost;
                return false;
            }
            if (firstWithId(messages, ID_CONNECTED_PING) && pingsLost < c.pingsLost) {
                ++pingsLost;
                return false;
            }
            return true;
        };
        client.connect(serverAt, {}, 12, 500, 0, net.now);
        // A round trip takes 2 * 190 = 380 ms, so 5 s leaves room for about 13 of them, while
        // staying below the 10 s after which a stuck attempt fails.
        net.runFor(5'000 * MS);
        const std::string what = std::to_string(c.acceptedLost) + " ACCEPTED and " + std::to_string(c.pingsLost) +
                                 " more proof pings lost";
        EXPECT_EQ(client.connectionState(serverAt), RakNet::IS_CONNECTED) << what;
        EXPECT_EQ(server.connectionState(clientAt), RakNet::IS_CONNECTED) << what;
    }
}

// Application messages carry on from the numbers the handshake used. The client has sent reliable
// numbers 0 and 1 and ordering index 0, so its message gets 2 and 1. The server has sent one
// message with 0 and 0, so its own gets 1 and 1. A change in what the handshake sends shifts these
// values.
TEST_F(Handshake, FirstApplicationMessageOnChannelZeroFollowsTheHandshakeNumbers) {
    connect();
    const std::vector<uint8_t> paddle = {0x86, 0, 0, 0x48, 0x43, 0, 0x80, 0xA9, 0x43};
    const std::vector<uint8_t> record(383, 0x88);
    ASSERT_NE(client.send(paddle, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, net.now), 0u);
    ASSERT_NE(server.send(record, HIGH_PRIORITY, RELIABLE_ORDERED, 0, clientAt, false, 0, net.now), 0u);
    net.runFor(50 * MS);

    const auto fromClient = firstWithId(dataMessages(net.sentBy(clientAt)), 0x86);
    ASSERT_TRUE(fromClient);
    EXPECT_EQ(fromClient->reliableNumber, 2u);
    EXPECT_EQ(fromClient->orderingIndex, 1u);
    // Lengths travel in bits: 9 bytes * 8 = 72.
    EXPECT_EQ(fromClient->bitLength, 72);
    const auto fromServer = firstWithId(dataMessages(net.sentBy(serverAt)), 0x88);
    ASSERT_TRUE(fromServer);
    EXPECT_EQ(fromServer->reliableNumber, 1u);
    EXPECT_EQ(fromServer->orderingIndex, 1u);
    EXPECT_EQ(fromServer->bitLength, 383 * 8);

    auto serverGot = MemoryNetwork::drainPackets(server);
    auto clientGot = MemoryNetwork::drainPackets(client);
    // Nothing was drained after connect(), so each queue still begins with its handshake message
    // and the new one is at index 1.
    ASSERT_EQ(serverGot.size(), 2u);
    EXPECT_EQ(serverGot[1], paddle);
    ASSERT_EQ(clientGot.size(), 2u);
    EXPECT_EQ(clientGot[1], record);
}

struct PasswordCase {
    const char* name;
    // Passwords are std::string so that a case can hold a zero byte inside its length.
    std::string serverPassword;
    std::string clientPassword;
    bool accepted;
};

class Passwords : public ::testing::TestWithParam<PasswordCase> {};

// One attempt per case. An accepted password yields the normal handshake message; a refused one
// yields a single packet at the client, nothing at the server's application, and no slot left in
// use on either side.
TEST_P(Passwords, ComparedByLengthAndBytes) {
    const auto& c = GetParam();
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    server.setMaximumIncomingConnections(16);
    server.setIncomingPassword(bytes(c.serverPassword));
    client.connect(serverAt, bytes(c.clientPassword), 12, 500, 0, net.now);
    net.runFor(200 * MS);

    auto clientGot = MemoryNetwork::drainPackets(client);
    auto serverGot = MemoryNetwork::drainPackets(server);
    // Exactly one packet in both outcomes: the acceptance or the refusal.
    ASSERT_EQ(clientGot.size(), 1u);
    if (c.accepted) {
        EXPECT_EQ(clientGot[0][0], ID_CONNECTION_REQUEST_ACCEPTED);
        EXPECT_EQ(server.numberOfConnections(), 1);
        return;
    }
    // 0x18 and the top byte of the responder's GUID: RakNet's 9-bit message.
    EXPECT_EQ(clientGot[0], (std::vector<uint8_t>{ID_INVALID_PASSWORD, uint8_t(SERVER_GUID >> 56)}));
    EXPECT_TRUE(serverGot.empty());
    EXPECT_EQ(client.activeSlots(), 0u);
    EXPECT_EQ(server.activeSlots(), 0u);
    const auto refusal = firstWithId(dataMessages(net.sentBy(serverAt)), ID_INVALID_PASSWORD);
    ASSERT_TRUE(refusal);
    // Eight bits of id and one more bit take ceil(9 / 8) = 2 bytes, which is why the application
    // sees two.
    EXPECT_EQ(refusal->bitLength, 9);
    EXPECT_EQ(refusal->reliability, RakNet::detail::WIRE_RELIABLE);
    // Nothing more after the refusal was ACKed: neither side retries.
    const size_t logged = net.log.size();
    // Three seconds is long enough for retries to show. The log holds datagrams from both sides,
    // so even a late ACK would change its size.
    net.runFor(3'000 * MS);
    EXPECT_EQ(net.log.size(), logged);
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters
// and digits. TrailingZero passes the length 6 explicitly, because a string built from the literal
// alone would stop at the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, Passwords,
    ::testing::Values(PasswordCase{"Same", "tulip", "tulip", true}, PasswordCase{"BothEmpty", "", "", true},
                      PasswordCase{"OneByteDiffers", "tulip", "tulix", false},
                      PasswordCase{"Shorter", "tulip", "tuli", false},
                      PasswordCase{"TrailingZero", "tulip", std::string("tulip\0", 6), false},
                      PasswordCase{"ServerHasNone", "", "tulip", false},
                      PasswordCase{"ClientHasNone", "tulip", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sixteen clients fill the server one after another, 100 ms apart, so that only the last one meets
// a full server.
TEST(Refusals, SeventeenthConnectionGetsNoFreeIncomingConnections) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200);
    PeerCore& server = net.add(serverAt, SERVER_GUID, 16);
    server.setMaximumIncomingConnections(16);
    // These point at peers held by the network, so net.add must not move the earlier peers when it
    // adds another.
    std::vector<PeerCore*> clients;
    for (uint16_t i = 0; i < 17; ++i) {
        // Clients share an IP address but have their own ports, 1000 to 1016, and their own GUIDs.
        // A repeated address or GUID would be refused as already connected, not for lack of room.
        PeerCore& c = net.add(address("10.0.1.1", uint16_t(1000 + i)), CLIENT_GUID + i);
        c.connect(serverAt, {}, 12, 500, 0, net.now);
        net.runFor(100 * MS);
        clients.push_back(&c);
    }
    EXPECT_EQ(server.numberOfConnections(), 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(clients[size_t(i)]->numberOfConnections(), 1) << i;
    RakNet::detail::ApplicationPacket p;
    ASSERT_TRUE(clients[16]->takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_NO_FREE_INCOMING_CONNECTIONS});
    EXPECT_EQ(p.guid.g, SERVER_GUID);
    EXPECT_EQ(clients[16]->activeSlots(), 0u);
    // The refusal is reported once, and no separate failure packet follows it.
    EXPECT_FALSE(clients[16]->takePacket(p));
}

// Checks three ways to collide with a live connection: a new address with a GUID in use, a
// REQUEST_2 from the connected address, and a second connect() on the initiating side. None of
// them may disturb the existing connection.
TEST(Refusals, DuplicateAddressOrGuidGetsAlreadyConnected) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    connectWithDefaults(net, server, client, serverAt);
    ASSERT_EQ(server.numberOfConnections(), 1);

    // A second peer with the same GUID, elsewhere: refused, and told by whom.
    PeerCore& twin = net.add(address("10.0.0.3", 250), CLIENT_GUID);
    twin.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    RakNet::detail::ApplicationPacket p;
    ASSERT_TRUE(twin.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_ALREADY_CONNECTED});
    EXPECT_EQ(p.guid.g, SERVER_GUID);

    // REQUEST_2 from the connected address, with its own or another GUID.
    struct Case {
        uint64_t guid;
    };
    // The second GUID is unknown to the server, so there the address alone has to cause the
    // refusal.
    for (const Case c : {Case{CLIENT_GUID}, Case{0x99}}) {
        RakNet::wire::OpenConnectionRequest2 r2;
        r2.serverAddress = serverAt;
        r2.mtu = 1492;
        r2.guid = c.guid;
        // Taken before the injection, so log[before] is the server's answer: an injected datagram
        // is not logged itself.
        const size_t before = net.log.size();
        net.inject(clientAt, serverAt, RakNet::wire::encode(r2));
        net.runFor(1 * MS);
        ASSERT_GT(net.log.size(), before);
        const auto& answer = net.log[before];
        EXPECT_EQ(answer.to, clientAt);
        // 25 = id 1 + marker 16 + server GUID 8.
        EXPECT_EQ(answer.bytes.size(), 25u);
        EXPECT_EQ(answer.bytes[0], ID_ALREADY_CONNECTED);
    }
    EXPECT_EQ(server.numberOfConnections(), 1);

    // Connect() itself refuses a second attempt at a connected or pending address.
    EXPECT_EQ(client.connect(serverAt, {}, 12, 500, 0, net.now), RakNet::ALREADY_CONNECTED_TO_ENDPOINT);
    // No peer lives at this address, so the attempt stays pending for the second call to run into.
    const SystemAddress elsewhere = address("10.9.9.9", 1);
    EXPECT_EQ(client.connect(elsewhere, {}, 12, 500, 0, net.now), RakNet::CONNECTION_ATTEMPT_STARTED);
    EXPECT_EQ(client.connect(elsewhere, {}, 12, 500, 0, net.now), RakNet::CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS);
    EXPECT_EQ(client.connectionState(elsewhere), RakNet::IS_PENDING);
}

// An initiator whose REPLY_2 was lost sends REQUEST_2 again. The server must recognise it and
// repeat the same bytes, where a verified connection would answer ID_ALREADY_CONNECTED.
TEST(Refusals, RetransmittedRequest2WhileUnverifiedGetsTheSameReply) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    server.setMaximumIncomingConnections(16);
    RakNet::wire::OpenConnectionRequest2 r2;
    r2.serverAddress = serverAt;
    r2.mtu = 1200;
    r2.guid = CLIENT_GUID;
    for (int i = 0; i < 2; ++i) {
        net.inject(clientAt, serverAt, RakNet::wire::encode(r2));
        net.runFor(1 * MS);
    }
    const auto replies = net.sentBy(serverAt);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes[0], ID_OPEN_CONNECTION_REPLY_2);
    EXPECT_EQ(replies[0].bytes, replies[1].bytes);
    // Both requests belong to one pending handshake, so a repeat takes up no second slot.
    EXPECT_EQ(server.pendingIncomingHandshakes(), 1u);
}

// Tries a version below and one above the server's own, then plays the refusing server towards a
// client. The server here is given no limit or password, since the version is answered for before
// a connection is considered.
TEST(Refusals, IncompatibleProtocolVersionBothWays) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    net.add(serverAt, SERVER_GUID);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);

    // Responder: another protocol byte gets the 26-byte refusal carrying 6.
    for (uint8_t protocol : {uint8_t(5), uint8_t(7)}) {
        const size_t before = net.log.size();
        net.inject(address("10.0.0.3", 4000), serverAt, RakNet::wire::encode(RakNet::wire::OpenConnectionRequest1{protocol, 576}));
        net.runFor(1 * MS);
        ASSERT_EQ(net.log.size(), before + 1);
        const auto& reply = net.log[before].bytes;
        // 26 = id 1 + protocol 1 + marker 16 + GUID 8.
        EXPECT_EQ(reply.size(), 26u);
        EXPECT_EQ(reply[0], ID_INCOMPATIBLE_PROTOCOL_VERSION);
        EXPECT_EQ(reply[1], 6);
    }

    // Initiator: the refusal ends the attempt and reaches the application as one byte.
    const SystemAddress foreign = address("10.0.0.4", 300);
    client.connect(foreign, {}, 12, 500, 0, net.now);
    // Lets the client send its first request, so that the refusal injected next answers an attempt
    // in progress.
    net.runFor(1 * MS);
    net.inject(foreign, clientAt, RakNet::wire::encode(RakNet::wire::IncompatibleProtocol{6, 0xABCD}));
    net.runFor(1 * MS);
    RakNet::detail::ApplicationPacket p;
    ASSERT_TRUE(client.takePacket(p));
    EXPECT_EQ(p.data, std::vector<uint8_t>{ID_INCOMPATIBLE_PROTOCOL_VERSION});
    // The GUID comes out of the refusal itself, as there has been no connection to learn it from.
    EXPECT_EQ(p.guid.g, 0xABCDu);
    const size_t before = net.sentBy(clientAt).size();
    // Two seconds spans four of the 500 ms intervals, in which an attempt still alive would have
    // sent more requests.
    net.runFor(2'000 * MS);
    EXPECT_EQ(net.sentBy(clientAt).size(), before);  // no more requests
}

// This client does not do RakNet's security handshake, so a REPLY_1 that demands it ends the
// attempt at once, without a REQUEST_2.
TEST(Refusals, ReplyWithSecurityCannotBeUsed) {
    MemoryNetwork net;
    const SystemAddress clientAt = address("10.0.0.2", 250), foreign = address("10.0.0.4", 300);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    client.connect(foreign, {}, 12, 500, 0, net.now);
    net.runFor(1 * MS);
    RakNet::wire::OpenConnectionReply1 reply;
    reply.guid = 77;
    reply.hasSecurity = true;
    reply.mtu = 1492;
    net.inject(foreign, clientAt, RakNet::wire::encode(reply));
    net.runFor(1 * MS);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>{ID_CONNECTION_ATTEMPT_FAILED});
    for (const auto& s : net.sentBy(clientAt)) EXPECT_NE(s.bytes[0], ID_OPEN_CONNECTION_REQUEST_2);
}

// The answers come from the right IP address but from port 301 instead of 300. One would move the
// attempt forward and the other would end it, so ignoring both leaves the client pending, with
// nothing but REQUEST_1 sent and nothing told to its application.
TEST(Refusals, HandshakeAnswersFromAnotherAddressAreIgnored) {
    MemoryNetwork net;
    const SystemAddress clientAt = address("10.0.0.2", 250), target = address("10.0.0.4", 300);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    client.connect(target, {}, 12, 500, 0, net.now);
    net.runFor(1 * MS);
    RakNet::wire::OpenConnectionReply1 reply;
    reply.guid = 77;
    reply.mtu = 1492;
    net.inject(address("10.0.0.4", 301), clientAt, RakNet::wire::encode(reply));
    net.inject(address("10.0.0.4", 301), clientAt, RakNet::wire::encode(RakNet::wire::OfflineRefusal{ID_CONNECTION_BANNED, 77}));
    net.runFor(1 * MS);
    for (const auto& s : net.sentBy(clientAt)) EXPECT_EQ(s.bytes[0], ID_OPEN_CONNECTION_REQUEST_1);
    EXPECT_TRUE(MemoryNetwork::drainPackets(client).empty());
    EXPECT_EQ(client.connectionState(target), RakNet::IS_PENDING);
}

// --- the initiator's request schedule

struct ScheduleCase {
    // Passed to connect() as the number of attempts; the requests expected are one more than this.
    unsigned attempts;
    std::vector<size_t> sizes;  // REQUEST_1 lengths in order
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

// Nobody answers at the target, so the whole schedule runs out. Request i leaves at start + i *
// 500 ms, and the failure comes one interval after the last: with 13 requests the last leaves at 6
// s and the attempt fails at 6.5 s.
TEST_P(Schedule, ProbesShrinkingMtusThenFailsOneIntervalAfterTheLast) {
    const auto& c = GetParam();
    constexpr Microseconds interval = 500 * MS;
    MemoryNetwork net;
    const SystemAddress clientAt = address("10.0.0.2", 250), nowhere = address("10.0.0.9", 200);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    const Microseconds start = net.now;
    client.connect(nowhere, {}, c.attempts, 500, 0, start);

    const Microseconds failAt = start + interval * c.sizes.size();
    // One microsecond early there must be no failure yet, which pins the deadline exactly.
    net.runUntil(failAt - Microseconds(1));
    EXPECT_TRUE(MemoryNetwork::drainPackets(client).empty());
    net.runUntil(failAt);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>{ID_CONNECTION_ATTEMPT_FAILED});
    // Runs on past the failure so that a request sent too late would appear in the count below.
    net.runFor(5'000 * MS);

    const auto sent = net.sentBy(clientAt);
    ASSERT_EQ(sent.size(), c.sizes.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes.size(), c.sizes[i]) << "request " << i;
        EXPECT_EQ(sent[i].time, start + interval * i) << "request " << i;
        EXPECT_EQ(sent[i].to, nowhere);
    }
}

// The sizes fit this rule: request i uses size number min(i / max(1, attempts / 3), 2). For 12
// attempts the divisor is 4, so requests 0 to 3 are 1464 bytes, 4 to 7 are 1172 and 8 to 12 are
// 548. For 6 it is 2, giving two, two and three.
INSTANTIATE_TEST_SUITE_P(Attempts, Schedule,
                         ::testing::Values(ScheduleCase{12, {1464, 1464, 1464, 1464, 1172, 1172, 1172, 1172, 548,
                                                             548, 548, 548, 548}},
                                           ScheduleCase{2, {1464, 1172, 548}},  // divisor at least 1
                                           ScheduleCase{0, {1464}},
                                           ScheduleCase{6, {1464, 1464, 1172, 1172, 548, 548, 548}}));

// A path whose MTU the kernel knows: probes larger than it never leave (the socket reports
// them too large), and the attempt goes on with the next smaller size at once.
struct SmallPathCase {
    unsigned attempts;
    size_t largestDatagram;  // bytes of UDP payload the path carries
    std::vector<std::pair<size_t, uint64_t>> requests;  // REQUEST_1 length, ms after the start
};

class SmallPath : public ::testing::TestWithParam<SmallPathCase> {};

// Drives the core by hand, without the simulated network, so that the test can play the socket: it
// takes the datagrams, records size and time, and reports those over the limit through
// probeTooLarge.
TEST_P(SmallPath, ProbesTooLargeForThePathAreSkippedAtOnce) {
    const auto& c = GetParam();
    const SystemAddress clientAt = address("10.0.0.2", 250), nowhere = address("10.0.0.9", 200);
    PeerCore client(CLIENT_GUID, 16, clientAt, internalsFor(clientAt));
    const Microseconds start = MemoryNetwork::START;
    client.connect(nowhere, {}, c.attempts, 500, 0, start);
    std::vector<std::pair<size_t, uint64_t>> sent;
    std::vector<RakNet::detail::OutgoingDatagram> out;
    bool failed = false;
    Microseconds now = start;
    // Each step updates, collects, reports and then jumps to the core's next deadline. The cap
    // keeps a schedule that never fails from looping forever; the check after the loop then
    // catches it.
    for (int step = 0; step < 100 && !failed; ++step) {  // far more steps than any schedule has
        client.update(now);
        client.takeDatagrams(out);
        for (const auto& d : out) {
            // Without this flag an oversized probe could be fragmented and still arrive, and its
            // size would say nothing about the path's MTU.
            EXPECT_TRUE(d.dontFragment);
            sent.emplace_back(d.bytes.size(), (now - start) / MS);
            // Reported with the same now as the sending. With a limit of 1252, the 1464-byte probe
            // is refused at 0 ms and the 1172-byte one also leaves at 0 ms.
            if (d.bytes.size() > c.largestDatagram) client.probeTooLarge(d.to, now);
        }
        out.clear();
        failed = !MemoryNetwork::drainPackets(client).empty();
        // A core with work due at once may give a deadline that is not later than now; max keeps
        // time from running backwards.
        now = std::max(now, client.nextDeadline());
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(sent, c.requests);
}

// A refused size gives up its remaining turns, which shortens the schedule. With 12 attempts and
// 1252 bytes there is one probe of 1464, then four of 1172 and five of 548: 10 requests instead of
// 13, the last at 4000 ms instead of 6000.
INSTANTIATE_TEST_SUITE_P(
    Paths, SmallPath,
    ::testing::Values(
        // Ethernet: nothing refused, RakNet's whole schedule.
        SmallPathCase{12, 1472, {{1464, 0}, {1464, 500}, {1464, 1000}, {1464, 1500}, {1172, 2000}, {1172, 2500},
                                 {1172, 3000}, {1172, 3500}, {548, 4000}, {548, 4500}, {548, 5000}, {548, 5500},
                                 {548, 6000}}},
        // MTU 1280: the 1172-byte probes start at once and keep their own four turns.
        SmallPathCase{12, 1252, {{1464, 0}, {1172, 0}, {1172, 500}, {1172, 1000}, {1172, 1500}, {548, 2000},
                                 {548, 2500}, {548, 3000}, {548, 3500}, {548, 4000}}},
        // MTU 576: straight down to the smallest probe.
        SmallPathCase{12, 548, {{1464, 0}, {1172, 0}, {548, 0}, {548, 500}, {548, 1000}, {548, 1500}, {548, 2000}}},
        // Below even the smallest probe: the schedule runs on at 548 bytes and fails.
        SmallPathCase{2, 500, {{1464, 0}, {1172, 0}, {548, 0}}},
        SmallPathCase{6, 1252, {{1464, 0}, {1172, 0}, {1172, 500}, {548, 1000}, {548, 1500}, {548, 2000}}}),
    [](const auto& info) {
        // Path size and attempts together name the test, as in Carries1252Bytes12Attempts, so no
        // two cases may share both values.
        return "Carries" + std::to_string(info.param.largestDatagram) + "Bytes" + std::to_string(info.param.attempts) +
               "Attempts";
    });

// Compares whole datagrams with a stored recording, not just their lengths. Seven seconds covers
// the last request at 6 s and the failure at 6.5 s. The times are not compared here.
TEST(Schedule, DefaultRequestsMatchTheCapturedClosedPortAttempt) {
    MemoryNetwork net;
    const SystemAddress clientAt = address("10.0.0.2", 250);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    client.connect(address("10.0.0.9", 200), {}, 12, 500, 0, net.now);
    net.runFor(7'000 * MS);
    const auto captured = vectors::load("fork_connect_closed_port");
    const auto sent = net.sentBy(clientAt);
    ASSERT_EQ(sent.size(), captured.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes, captured[i].bytes) << "request " << i;
}

// Loses every client datagram whose first byte has the top bit set, which marks connected traffic.
// The offline requests pass, so both sides get as far as reserving a slot and then wait for
// messages that cannot arrive.
TEST(Schedule, SlotStuckInRequestedFailsAfterTenSeconds) {
    MemoryNetwork net;
    const SystemAddress serverAt = address("10.0.0.1", 200), clientAt = address("10.0.0.2", 250);
    PeerCore& server = net.add(serverAt, SERVER_GUID);
    server.setMaximumIncomingConnections(16);
    PeerCore& client = net.add(clientAt, CLIENT_GUID);
    // The responder never sees the connected request: the slot stays "requested".
    net.filter = [&](const Sent& s) { return !(s.from == clientAt && (s.bytes[0] & 0x80)); };
    client.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    // Connecting, not pending: the offline exchange is complete and the client is waiting for the
    // ACCEPTED.
    EXPECT_EQ(client.connectionState(serverAt), RakNet::IS_CONNECTING);
    // The checks bracket the 10 s limit: 100 + 9800 = 9900 ms is still silent, and 200 ms later,
    // at 10100 ms, the failure has been reported.
    net.runFor(9'800 * MS);
    EXPECT_TRUE(MemoryNetwork::drainPackets(client).empty());
    net.runFor(200 * MS);
    auto got = MemoryNetwork::drainPackets(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>{ID_CONNECTION_ATTEMPT_FAILED});
    EXPECT_EQ(client.activeSlots(), 0u);
    EXPECT_EQ(server.activeSlots(), 0u);  // its unverified slot expired too, silently
    EXPECT_TRUE(MemoryNetwork::drainPackets(server).empty());
}

}  // namespace
