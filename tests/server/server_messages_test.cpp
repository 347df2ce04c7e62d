// GameServer's message handling against a scripted peer: the exact console line of every
// identifier, the exact parameters of every send, and messages that end early (each one in
// a buffer of exactly its length, so a read past the end shows under the sanitizers).

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <vector>

#include "GameServer.h"
#include "Messages.h"

namespace RakNet {
inline void PrintTo(const SystemAddress& address, std::ostream* out) { *out << address.toStdString(true); }
}  // namespace RakNet

namespace {

using Bytes = std::vector<uint8_t>;

struct SentMessage {
    Bytes data;
    PacketPriority priority;
    PacketReliability reliability;
    char channel;
    RakNet::AddressOrGUID target;
    bool broadcast;
    uint32_t receipt;
};

// Hands out queued packets and records what the server does with the peer.
class ScriptedPeer : public RakNet::RakPeerInterface {
public:
    void deliver(const RakNet::SystemAddress& from, const Bytes& data) {
        auto* p = new RakNet::Packet;
        p->systemAddress = from;
        p->length = static_cast<unsigned int>(data.size());
        p->bitSize = p->length * 8;
        p->data = data.empty() ? nullptr : new unsigned char[data.size()];
        if (!data.empty()) std::memcpy(p->data, data.data(), data.size());
        queue.push_back(p);
    }
    ~ScriptedPeer() override {
        for (RakNet::Packet* p : queue) DeallocatePacket(p);
    }

    RakNet::Packet* Receive() override {
        if (queue.empty()) return nullptr;
        RakNet::Packet* p = queue.front();
        queue.pop_front();
        ++handedOut;
        return p;
    }
    void DeallocatePacket(RakNet::Packet* p) override {
        ++givenBack;
        delete[] p->data;
        delete p;
    }
    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const RakNet::AddressOrGUID target, bool broadcast,
                  uint32_t forceReceiptNumber) override {
        sent.push_back({Bytes(data, data + length), priority, reliability, orderingChannel, target, broadcast,
                        forceReceiptNumber});
        return static_cast<uint32_t>(sent.size());
    }
    void CloseConnection(const RakNet::AddressOrGUID target, bool notify, unsigned char, PacketPriority) override {
        closed.push_back({target.systemAddress, notify});
    }

    // Not used by the message handling.
    RakNet::StartupResult Startup(unsigned int, RakNet::SocketDescriptor*, unsigned, int) override {
        return RakNet::STARTUP_OTHER_FAILURE;
    }
    bool IsActive() const override { return true; }
    void Shutdown(unsigned int, unsigned char, PacketPriority) override {}
    void SetMaximumIncomingConnections(unsigned short) override {}
    unsigned int GetMaximumIncomingConnections() const override { return 16; }
    unsigned short NumberOfConnections() const override { return 0; }
    void SetIncomingPassword(const char*, int) override {}
    RakNet::ConnectionAttemptResult Connect(const char*, unsigned short, const char*, int, RakNet::PublicKey*,
                                            unsigned, unsigned, unsigned, RakNet::TimeMS) override {
        return RakNet::INVALID_PARAMETER;
    }
    RakNet::ConnectionState GetConnectionState(const RakNet::AddressOrGUID) override { return RakNet::IS_CONNECTED; }
    bool Ping(const char*, unsigned short, bool, unsigned) override { return false; }
    void SetOfflinePingResponse(const char*, const unsigned int) override {}
    void SetOccasionalPing(bool) override {}
    int GetAveragePing(const RakNet::AddressOrGUID) override { return -1; }
    int GetLastPing(const RakNet::AddressOrGUID) const override { return -1; }
    void SetTimeoutTime(RakNet::TimeMS, const RakNet::SystemAddress) override {}
    RakNet::TimeMS GetTimeoutTime(const RakNet::SystemAddress) override { return 0; }
    void SetUnreliableTimeout(RakNet::TimeMS) override {}
    void AllowConnectionResponseIPMigration(bool) override {}
    unsigned int GetNumberOfAddresses() override { return 0; }
    RakNet::SystemAddress GetInternalID(const RakNet::SystemAddress, const int) const override { return {}; }
    RakNet::SystemAddress GetMyBoundAddress(const int) override { return {}; }
    const RakNet::RakNetGUID GetMyGUID() const override { return RakNet::RakNetGUID(1); }
    RakNet::RakNetGUID GetGuidFromSystemAddress(const RakNet::SystemAddress) const override { return {}; }
    RakNet::SystemAddress GetSystemAddressFromGuid(const RakNet::RakNetGUID) const override { return {}; }

    std::deque<RakNet::Packet*> queue;
    std::vector<SentMessage> sent;
    std::vector<std::pair<RakNet::SystemAddress, bool>> closed;
    int handedOut = 0;
    int givenBack = 0;
};

const RakNet::SystemAddress ALICE("10.0.0.7", 4001);
const RakNet::SystemAddress BOB("10.0.0.8", 4002);
const RakNet::SystemAddress CAROL("10.0.0.9", 4003);

class ServerMessagesTest : public ::testing::Test {
protected:
    ServerMessagesTest() : server(GameServer::WithoutNetwork{}) {
        server.peer = &peer;
        server.console = &console;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(console.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    Bytes recordOf(int k, uint8_t id) const {
        const auto* p = reinterpret_cast<const uint8_t*>(&server.matches[k]);
        Bytes b(p, p + sizeof(MatchState));
        b[0] = id;
        return b;
    }

    ScriptedPeer peer;
    std::ostringstream console;
    GameServer server;
};

TEST_F(ServerMessagesTest, EachIdentifierPrintsItsLineAndEveryPacketIsGivenBack) {
    struct Case {
        Bytes data;
        std::string line;  // empty: nothing printed
    };
    const std::string alice = "10.0.0.7|4001";
    const Case cases[] = {
        {{ID_CONNECTED_PING, 1, 2}, "Ping from " + alice},
        {{ID_UNCONNECTED_PING}, "Ping from " + alice},
        {{ID_DISCONNECTION_NOTIFICATION}, "ID_DISCONNECTION_NOTIFICATION from " + alice},
        {{ID_CONNECTION_LOST}, "ID_CONNECTION_LOST from " + alice},
        {{ID_INCOMPATIBLE_PROTOCOL_VERSION, 5}, "ID_INCOMPATIBLE_PROTOCOL_VERSION"},
        {{ID_PADDLE_POSITION, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {{ID_START_MATCH, 0, 0, 0}, ""},
        {{}, ""},
        {{TIMESTAMP_MARKER, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
        {{'h', 'i', 0, 'x'}, "hi"},
        {{TIMESTAMP_MARKER, 1, 1, 1, 1, 1, 1, 1, 1, ID_CONNECTION_LOST}, "ID_CONNECTION_LOST from " + alice},
        {{ID_NO_FREE_INCOMING_CONNECTIONS}, "\\x14"},
    };
    for (const Case& c : cases) peer.deliver(ALICE, c.data);
    server.receiveMessages();

    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.line.empty()) expected.push_back(c.line);
    }
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(peer.handedOut, int(std::size(cases)));
    EXPECT_EQ(peer.givenBack, int(std::size(cases)));
    EXPECT_EQ(server.packet, nullptr);
    EXPECT_TRUE(peer.sent.empty()) << "only a new connection is answered";
}

TEST_F(ServerMessagesTest, SeatingRepliesAndBroadcastsUseTheGameSendParameters) {
    server.matches[0].player1.score = 3;
    server.matches[1].player1.score = 4;
    for (const auto& who : {ALICE, BOB, CAROL}) peer.deliver(who, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    EXPECT_EQ(lines(), (std::vector<std::string>{"New connection from 10.0.0.7|4001", "New connection from 10.0.0.8|4002",
                                                 "New connection from 10.0.0.9|4003"}));
    server.broadcastStates();

    struct Expected {
        RakNet::SystemAddress to;
        Bytes data;
    };
    const Expected expected[] = {
        {ALICE, recordOf(0, ID_ASSIGN_PLAYER1)}, {BOB, recordOf(0, ID_ASSIGN_PLAYER2)},
        {CAROL, recordOf(1, ID_ASSIGN_PLAYER1)},
        // The broadcast: match 0 to both its players, match 1 to its lone player 1, no more.
        {ALICE, recordOf(0, ID_MATCH_STATE)}, {BOB, recordOf(0, ID_MATCH_STATE)},
        {CAROL, recordOf(1, ID_MATCH_STATE)},
    };
    ASSERT_EQ(peer.sent.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("send " + std::to_string(i));
        const SentMessage& s = peer.sent[i];
        EXPECT_EQ(s.data, expected[i].data);
        EXPECT_EQ(s.priority, HIGH_PRIORITY);
        EXPECT_EQ(s.reliability, RELIABLE_ORDERED);
        EXPECT_EQ(s.channel, 0);
        EXPECT_EQ(s.target.systemAddress, expected[i].to);
        EXPECT_EQ(s.target.rakNetGuid, RakNet::UNASSIGNED_RAKNET_GUID) << "addressed by its address";
        EXPECT_FALSE(s.broadcast);
        EXPECT_EQ(s.receipt, 0u);
    }
    EXPECT_EQ(server.matches[0].messageId, ID_MATCH_STATE);
    EXPECT_EQ(server.matches[1].messageId, ID_MATCH_STATE);
}

TEST_F(ServerMessagesTest, WithAllSeatsTakenANewPlayerIsClosedWithNotification) {
    for (int i = 0; i < 9; ++i) {
        peer.deliver(RakNet::SystemAddress("10.0.1.1", static_cast<unsigned short>(5000 + i)),
                     {ID_NEW_INCOMING_CONNECTION});
    }
    server.receiveMessages();
    EXPECT_EQ(server.nextSeat, 4);
    EXPECT_EQ(peer.sent.size(), 8u);
    ASSERT_EQ(peer.closed.size(), 1u);
    EXPECT_EQ(peer.closed[0].first, RakNet::SystemAddress("10.0.1.1", 5008));
    EXPECT_TRUE(peer.closed[0].second) << "the client is told at once";
    EXPECT_EQ(lines().back(), "No free seat for 10.0.1.1|5008; connection closed.");
    EXPECT_EQ(server.seats[3].player2Address, RakNet::SystemAddress("10.0.1.1", 5007));
}

TEST_F(ServerMessagesTest, PositionsAreReadAsLittleEndianFloatsAndOnlyWhenComplete) {
    peer.deliver(ALICE, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    struct Case {
        Bytes data;
        float x, y;  // expected paddle afterwards
    };
    const Case cases[] = {
        // 200.0f = 00 00 48 43, 111.5f = 00 00 DF 42
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x48, 0x43, 0x00, 0x00, 0xDF, 0x42}, 200.0f, 111.5f},
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00}, 200.0f, 111.5f},
        // Trailing bytes beyond the two floats do not matter.
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0xEE}, 1.0f, 2.0f},
    };
    for (const Case& c : cases) {
        peer.deliver(ALICE, c.data);
        server.receiveMessages();
        EXPECT_EQ(float{server.matches[0].player1.paddleX}, c.x);
        EXPECT_EQ(float{server.matches[0].player1.paddleY}, c.y);
    }
}

TEST_F(ServerMessagesTest, ASenderWithoutAnAddressIsNotTakenForAnEmptySeat) {
    peer.deliver(ALICE, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    const MatchState before[MATCH_COUNT] = {server.matches[0], server.matches[1], server.matches[2], server.matches[3]};
    peer.deliver(RakNet::UNASSIGNED_SYSTEM_ADDRESS, {ID_PADDLE_POSITION, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40});
    peer.deliver(RakNet::UNASSIGNED_SYSTEM_ADDRESS, {ID_START_MATCH, 0, 0, 0});
    server.receiveMessages();
    for (int k = 0; k < MATCH_COUNT; ++k) {
        EXPECT_EQ(std::memcmp(&server.matches[k], &before[k], sizeof(MatchState)), 0) << "match " << k;
    }
}

}  // namespace
