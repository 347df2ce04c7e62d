// GameServer's message handling against a scripted peer: the exact console line of every
// identifier, the lines of a flood, the exact parameters of every send, and messages that end
// early (each one in a buffer of exactly its length, so a read past the end shows under the
// sanitizers).

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <deque>
#include <future>
#include <sstream>
#include <vector>

#include "ConsoleText.h"
#include "GameServer.h"
#include "GatedStream.h"
#include "MatchRules.h"
#include "Messages.h"
#include "TextMatch.h"

namespace RakNet {
// Drives GameServer without a network: a test queues packets in a ScriptedPeer, lets the server
// handle them with receiveMessages(), and then compares what the peer recorded, the console text
// and the server's own match and seat records. Some tests also call broadcastStates() or
// stepMatches() in between. The server has to be given its peer and its console before it handles
// the first packet, and both must outlive its use of them. This PrintTo() stands in the RakNet
// namespace because GoogleTest finds it through argument-dependent lookup; with it a failed
// comparison shows the address and port.
inline void PrintTo(const SystemAddress& address, std::ostream* out) { *out << address.toStdString(true); }
}  // namespace RakNet

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One call of ScriptedPeer::Send() with its parameters. The members stand in the order in which
// Send() fills them by position, so the two must change together. The data is a copy, because the
// sender's buffer may change after the call.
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
    // Builds a packet as Receive() will hand it out: two separate allocations, which
    // DeallocatePacket() releases. An empty message has a null data pointer and length 0, so a
    // handler that reads the identifier without checking the length fails on it.
    void deliver(const RakNet::SystemAddress& from, const Bytes& data) {
        auto* p = new RakNet::Packet;
        p->systemAddress = from;
        p->length = static_cast<unsigned int>(data.size());
        p->bitSize = p->length * 8;
        p->data = data.empty() ? nullptr : new unsigned char[data.size()];
        if (!data.empty()) std::memcpy(p->data, data.data(), data.size());
        queue.push_back(p);
    }
    // Frees the packets that were not received. A packet already handed out belongs to the server
    // until it calls DeallocatePacket(), so it is no longer in the queue and is not freed twice.
    ~ScriptedPeer() override {
        for (RakNet::Packet* p : queue) DeallocatePacket(p);
    }

    // Hands packets out in the order of delivery; null says that nothing is waiting. The count is
    // compared with givenBack to find a packet that the server kept or returned twice.
    RakNet::Packet* Receive() override {
        if (queue.empty()) return nullptr;
        RakNet::Packet* p = queue.front();
        queue.pop_front();
        ++handedOut;
        return p;
    }
    // Releases exactly what deliver() allocated. The data pointer is null for an empty message,
    // which delete[] accepts.
    void DeallocatePacket(RakNet::Packet* p) override {
        ++givenBack;
        delete[] p->data;
        delete p;
    }
    // Keeps the message and returns its running number, so the first send gives 1 and no send
    // returns 0, which RakNet uses for a failed call.
    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const RakNet::AddressOrGUID target, bool broadcast,
                  uint32_t forceReceiptNumber) override {
        sent.push_back({Bytes(data, data + length), priority, reliability, orderingChannel, target, broadcast,
                        forceReceiptNumber});
        return static_cast<uint32_t>(sent.size());
    }
    // Keeps the address and whether the client is notified; the ordering channel and the priority
    // are dropped, so tests cannot check them.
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
    // The number comes from the test and does not follow the packets delivered, so a connection
    // message leaves it as it is.
    unsigned short NumberOfConnections() const override { return connections; }
    void SetIncomingPassword(const char*, int) override {}
    RakNet::ConnectionAttemptResult Connect(const char*, unsigned short, const char*, int, RakNet::PublicKey*,
                                            unsigned, unsigned, unsigned, RakNet::TimeMS) override {
        return RakNet::INVALID_PARAMETER;
    }
    RakNet::ConnectionState GetConnectionState(const RakNet::AddressOrGUID) override { return RakNet::IS_CONNECTED; }
    bool Ping(const char*, unsigned short, bool, unsigned) override { return false; }
    // Replaces the previous answer, so after a series of joins and leaves pingResponse holds the
    // latest one. The length is given, so the data needs no terminating zero.
    void SetOfflinePingResponse(const char* data, const unsigned int length) override {
        pingResponse.assign(data, length);
    }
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

    // Owns the packets that wait for Receive().
    std::deque<RakNet::Packet*> queue;
    std::vector<SentMessage> sent;
    std::vector<std::pair<RakNet::SystemAddress, bool>> closed;
    std::string pingResponse;
    unsigned short connections = 0;
    int handedOut = 0;
    int givenBack = 0;
};

// Three different hosts, so the limit on seats per address plays no part in tests that use these
// players.
const RakNet::SystemAddress ALICE("10.0.0.7", 4001);
const RakNet::SystemAddress BOB("10.0.0.8", 4002);
const RakNet::SystemAddress CAROL("10.0.0.9", 4003);

// Fixture with a fresh server for each test. The server keeps pointers to the peer and the
// console, so both are declared before it: they are built first and destroyed after it.
class ServerMessagesTest : public ::testing::Test {
protected:
    // WithoutNetwork leaves the peer to the test, which sets it here before any message is
    // handled.
    ServerMessagesTest() : server(GameServer::WithoutNetwork{}) {
        server.peer = &peer;
        server.console = &console;
    }

    // Splits everything printed so far, so a second call in the same test returns the earlier
    // lines again.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(console.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    // The bytes a client should receive for match k: the server's record with its first byte, the
    // message identifier, replaced by `id`. It reads the record as it is now, so it matches an
    // earlier send only while the match has not changed since.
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

// Alice has no seat here, so her position and start messages must pass without a line or a reply.
TEST_F(ServerMessagesTest, EachIdentifierPrintsItsLineAndEveryPacketIsGivenBack) {
    struct Case {
        Bytes data;
        std::string line;  // empty: nothing printed
    };
    const std::string alice = "10.0.0.7|4001";
    // Text ends at a zero byte, so 'h', 'i', 0, 'x' prints "hi", and an unprintable byte is shown
    // as an escape. After TIMESTAMP_MARKER come eight bytes and then the real identifier, at index
    // 9: the row with ten bytes is read as a lost connection, and the one with nine ends before
    // its identifier and prints nothing.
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
    // One call has to empty the whole queue, the empty message in its middle included.
    server.receiveMessages();

    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.line.empty()) expected.push_back(c.line);
    }
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(peer.handedOut, int(std::size(cases)));
    EXPECT_EQ(peer.givenBack, int(std::size(cases)));
    // The packet has been freed by now, so a pointer left here would dangle.
    EXPECT_EQ(server.packet, nullptr);
    EXPECT_TRUE(peer.sent.empty()) << "only a new connection is answered";
}

// A flood of lines that senders cause, with a console that does not move at all: every message
// is handled and both players are seated and sent their match at once; then the console shows
// a burst of each kind (an honest player's line among them), a huge message cut to its first
// 200 bytes, and a summary of what it left out.
TEST_F(ServerMessagesTest, AFloodOfLinesNeitherWaitsForAStalledConsoleNorFillsIt) {
    constexpr int PINGS = 1000;
    constexpr int SMALL_MESSAGES = 20000;
    constexpr size_t LARGE_BYTES = 5734400;
    peer.deliver(ALICE, {ID_NEW_INCOMING_CONNECTION});
    // This message comes before the small ones while the burst of its kind is still unused, so its
    // line is sure to be shown. It shares that kind with them, which is why large and small are
    // added up below.
    peer.deliver(ALICE, Bytes(LARGE_BYTES, 'A'));  // 'A' (65): an identifier the server does not handle
    for (int i = 0; i < SMALL_MESSAGES; ++i) peer.deliver(ALICE, {'h', 'i'});
    for (int i = 0; i < PINGS; ++i)
        peer.deliver(RakNet::SystemAddress("198.18.7.7", static_cast<unsigned short>(1000 + i)), {ID_UNCONNECTED_PING});
    // Bob comes last, after the flood, so his line and his seat show that the flood used up
    // nothing he needs.
    peer.deliver(BOB, {ID_NEW_INCOMING_CONNECTION});

    GatedStream stalled;
    {
        // The inner scope ends the writer's life before the text is read, so its thread has
        // finished with the stream by then.
        ConsoleWriter writer(stalled.stream);
        server.consoleWriter = &writer;
        // Runs on a second thread so that a server stuck on its console fails the test after 60 s
        // instead of hanging it.
        auto handled = std::async(std::launch::async, [&] {
            server.receiveMessages();
            server.broadcastStates();
        });
        const bool returned = handled.wait_for(60s) == std::future_status::ready;
        // The stream opens before the assertion. If the assertion left the block first, the
        // destructor of the future would wait for a thread that still waits for the stream.
        stalled.open();
        ASSERT_TRUE(returned) << "the server waited for its console";
        handled.get();
        // Two new connections, one large message, 20000 small ones and 1000 pings: 21003 packets.
        EXPECT_EQ(peer.givenBack, 2 + 1 + SMALL_MESSAGES + PINGS);
        ASSERT_EQ(peer.sent.size(), 4u) << "two assignments, then a state to each";
        EXPECT_EQ(peer.sent[3].target.systemAddress, BOB);
        // shutDown() comes before drain(), so the lines it writes are among those waited for. The
        // pointer is then cleared, because the server outlives the writer.
        server.shutDown();
        ASSERT_TRUE(writer.drain(10s));
        server.consoleWriter = nullptr;
    }

    std::vector<std::string> lines;
    std::istringstream in(stalled.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Counts the shown lines by kind. The checks below use bounds, since the burst refills while
    // the flood is handled and the exact number depends on the speed of the machine.
    int pings = 0, small = 0, large = 0, bob = 0;
    for (const std::string& line : lines) {
        pings += line.rfind("Ping from 198.18.7.7|", 0) == 0;
        small += line == "hi";
        large += line == std::string(MAX_SHOWN_MESSAGE_BYTES, 'A') + "... (5734400 bytes)";
        bob += line == "New connection from 10.0.0.8|4002";
    }
    EXPECT_EQ(large, 1);
    EXPECT_EQ(bob, 1) << "a flood of other kinds does not hide it";
    EXPECT_GE(pings, ConsoleLimiter::BURST_LINES);
    EXPECT_LT(pings, PINGS / 2);
    EXPECT_GE(small + large, ConsoleLimiter::BURST_LINES);
    EXPECT_LT(small, SMALL_MESSAGES / 2);
    // The last line counts every line left out.
    ASSERT_FALSE(lines.empty());
    // The pattern has to match the whole line and allows two kinds only. A connection line left
    // out, or a line refused by a full console, would add an entry and fail the match.
    const auto counts = matchWhole(lines.back(), R"(Lines not shown in the last \d+ s: ping (\d+), unknown message (\d+))");
    ASSERT_TRUE(counts) << lines.back();
    // Shown and left out add up to what was sent: 1000 pings, and 20001 unknown messages with the
    // large one.
    EXPECT_EQ(pings + std::stoi((*counts)[1]), PINGS);
    EXPECT_EQ(small + large + std::stoi((*counts)[2]), SMALL_MESSAGES + 1);
}

TEST_F(ServerMessagesTest, SeatingRepliesAndBroadcastsUseTheGameSendParameters) {
    // Different scores make the records of match 0 and match 1 differ, so a reply that carries the
    // wrong match is noticed.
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
    // The records are read after the sends. That works because no match is stepped here, so an
    // assignment and the later state differ in their identifier alone.
    const Expected expected[] = {
        {ALICE, recordOf(0, ID_ASSIGN_PLAYER1)}, {BOB, recordOf(0, ID_ASSIGN_PLAYER2)},
        {CAROL, recordOf(1, ID_ASSIGN_PLAYER1)},
        // The broadcast: match 0 to both its players, match 1 to its lone player 1, no more.
        {ALICE, recordOf(0, ID_MATCH_STATE)}, {BOB, recordOf(0, ID_MATCH_STATE)},
        {CAROL, recordOf(1, ID_MATCH_STATE)},
    };
    // Three assignments and three states; a send to the empty seat of match 1 would make seven.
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
    // The identifier of an assignment belongs to the message sent and must not stay in the
    // server's record.
    EXPECT_EQ(server.matches[0].messageId, ID_MATCH_STATE);
    EXPECT_EQ(server.matches[1].messageId, ID_MATCH_STATE);
}

TEST_F(ServerMessagesTest, AnAddressHoldsAtMostItsShareOfSeats) {
    // One connection more than the share, each from its own port: the limit goes by host, not by
    // host and port.
    for (int i = 0; i < DEFAULT_MAX_PER_ADDRESS + 1; ++i)
        peer.deliver(RakNet::SystemAddress("10.0.1.1", static_cast<unsigned short>(5000 + i)), {ID_NEW_INCOMING_CONNECTION});
    peer.deliver(RakNet::SystemAddress("10.0.1.2", 5000), {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    // Port 1 was used by nobody, so the count can come only from a comparison that leaves the port
    // out.
    EXPECT_EQ(server.seatsHeldBy(RakNet::SystemAddress("10.0.1.1", 1)), DEFAULT_MAX_PER_ADDRESS);
    ASSERT_EQ(peer.closed.size(), 1u);
    // The loop runs from 0 to DEFAULT_MAX_PER_ADDRESS, so its last connection, at port 5000 plus
    // that number, is the one too many.
    EXPECT_EQ(peer.closed[0].first, RakNet::SystemAddress("10.0.1.1", 5000 + DEFAULT_MAX_PER_ADDRESS));
    EXPECT_TRUE(peer.closed[0].second) << "the client is told at once";
    const std::string refused = "No more seats for address 10.0.1.1; connection from 10.0.1.1|" +
                                std::to_string(5000 + DEFAULT_MAX_PER_ADDRESS) + " closed.";
    const std::vector<std::string> printed = lines();
    EXPECT_NE(std::find(printed.begin(), printed.end(), refused), printed.end());
    EXPECT_EQ(server.seatsHeldBy(RakNet::SystemAddress("10.0.1.2", 1)), 1) << "another address has a share of its own";
}

TEST_F(ServerMessagesTest, WithAllSeatsTakenANewPlayerIsClosedWithNotification) {
    server.maxPerAddress = MAX_PER_ADDRESS;  // every player shares one address
    // Nine players for the eight seats of four matches.
    for (int i = 0; i < 9; ++i) {
        peer.deliver(RakNet::SystemAddress("10.0.1.1", static_cast<unsigned short>(5000 + i)),
                     {ID_NEW_INCOMING_CONNECTION});
    }
    server.receiveMessages();
    // nextSeat counts pairs, not players: it stands at 4 once eight are seated, and the ninth does
    // not move it further.
    EXPECT_EQ(server.nextSeat, 4);
    EXPECT_EQ(peer.sent.size(), 8u);
    ASSERT_EQ(peer.closed.size(), 1u);
    EXPECT_EQ(peer.closed[0].first, RakNet::SystemAddress("10.0.1.1", 5008));
    EXPECT_TRUE(peer.closed[0].second) << "the client is told at once";
    EXPECT_EQ(lines().back(), "No free seat for 10.0.1.1|5008; connection closed.");
    // Player i sits in pair i / 2, as player 2 when i is odd, so port 5007 (i = 7) is player 2 of
    // pair 3.
    EXPECT_EQ(server.seats[3].player2Address, RakNet::SystemAddress("10.0.1.1", 5007));
}

TEST_F(ServerMessagesTest, PositionsAreReadAsLittleEndianFloatsAndOnlyWhenCompleteAndFinite) {
    // Alice needs a seat first: the first to join is player 1 of match 0, whose paddle is read
    // below.
    peer.deliver(ALICE, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    struct Case {
        Bytes data;
        float x, y;  // expected paddle afterwards
    };
    // The rows run in order on one server, so an ignored message expects the values of the row
    // before. A complete position takes 1 + 4 + 4 = 9 bytes; the second row has 8, one too few,
    // and leaves 200 and 111.5 in place. The third has 10 and sets 1 and 2, which the rows with
    // NaN and infinity must then keep.
    const Case cases[] = {
        // 200.0f = 00 00 48 43, 111.5f = 00 00 DF 42
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x48, 0x43, 0x00, 0x00, 0xDF, 0x42}, 200.0f, 111.5f},
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00}, 200.0f, 111.5f},
        // Trailing bytes beyond the two floats do not matter.
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0xEE}, 1.0f, 2.0f},
        // NaN (00 00 C0 7F), +infinity (00 00 80 7F) or -infinity (00 00 80 FF) in either
        // coordinate: the whole position is ignored.
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x48, 0x43}, 1.0f, 2.0f},
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x48, 0x43, 0x00, 0x00, 0x80, 0x7F}, 1.0f, 2.0f},
        {{ID_PADDLE_POSITION, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x48, 0x43}, 1.0f, 2.0f},
        // Finite values far off the field stay as they come: -3.0e38 (E6 B1 61 FF), -0.5.
        {{ID_PADDLE_POSITION, 0xE6, 0xB1, 0x61, 0xFF, 0x00, 0x00, 0x00, 0xBF}, -3.0e38f, -0.5f},
    };
    for (const Case& c : cases) {
        peer.deliver(ALICE, c.data);
        server.receiveMessages();
        // float{} gives EXPECT_EQ a copy instead of a reference into the record. The exact
        // comparison is right here, because the value arrives as a bit pattern and is not
        // calculated.
        EXPECT_EQ(float{server.matches[0].player1.paddleX}, c.x);
        EXPECT_EQ(float{server.matches[0].player1.paddleY}, c.y);
    }
}

// An empty seat holds UNASSIGNED_SYSTEM_ADDRESS, so a plain comparison of addresses would match a
// sender with that address to a free seat and let it move a paddle or start a match.
TEST_F(ServerMessagesTest, ASenderWithoutAnAddressIsNotTakenForAnEmptySeat) {
    peer.deliver(ALICE, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    // Copies all four records, since a wrong match could be found at any free seat: here player 2
    // of match 0 and both seats of the other three.
    const MatchState before[MATCH_COUNT] = {server.matches[0], server.matches[1], server.matches[2], server.matches[3]};
    // The payload is the position (1, 2), so a paddle moved by mistake shows in the bytes.
    peer.deliver(RakNet::UNASSIGNED_SYSTEM_ADDRESS, {ID_PADDLE_POSITION, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40});
    peer.deliver(RakNet::UNASSIGNED_SYSTEM_ADDRESS, {ID_START_MATCH, 0, 0, 0});
    server.receiveMessages();
    for (int k = 0; k < MATCH_COUNT; ++k) {
        EXPECT_EQ(std::memcmp(&server.matches[k], &before[k], sizeof(MatchState)), 0) << "match " << k;
    }
}

// Join and leave sequences, with and without reuseSeats: who holds which seat afterwards, what
// each newcomer was sent, the console lines and the free seats the ping answer tells of.
TEST_F(ServerMessagesTest, SeatsAreTakenAndFreedByJoinAndLeaveSequences) {
    // LEAVE and LOSE send different identifiers and print different lines, but with reuseSeats
    // both free the seat.
    enum Kind { JOIN, LEAVE, LOSE };
    struct Event {
        Kind kind;
        int player;
    };
    struct Reply {
        int player;
        int match;
        uint8_t id;
    };
    struct Case {
        const char* name;
        bool reuseSeats;
        std::vector<Event> events;
        int seats[2 * MATCH_COUNT];  // the player in each seat in seat order, -1 for nobody
        std::vector<Reply> replies;
        std::vector<std::string> extraLines;  // besides "New connection" and the leaving lines
        // The numbers of the players whose connection the server closed, in order.
        std::vector<int> closed;
    };
    // Gives a player number its own port on one shared host: player 3 is port 6003. The check of
    // the closed connections turns the port back into the number.
    auto who = [](int player) {
        return RakNet::SystemAddress("198.18.1.1", static_cast<unsigned short>(6000 + player));
    };
    auto text = [&](int player) { return who(player).toStdString(true); };
    // In the row with two leavers, players 2 and 0 go in that order, which frees seats 2 and 0.
    // Seats are filled from the lowest: player 4 takes seat 0, player 5 takes seat 2, and player 6
    // gets seat 4, the first one not used before.
    const Case cases[] = {
        {"without reuse a leaver keeps the seat",
         false,
         {{JOIN, 0}, {JOIN, 1}, {LEAVE, 0}, {JOIN, 2}},
         {0, 1, 2, -1, -1, -1, -1, -1},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}, {2, 1, ID_ASSIGN_PLAYER1}},
         {},
         {}},
        {"without reuse a ninth is closed though one left",
         false,
         {{JOIN, 0}, {JOIN, 1}, {JOIN, 2}, {JOIN, 3}, {JOIN, 4}, {JOIN, 5}, {JOIN, 6}, {JOIN, 7}, {LOSE, 3}, {JOIN, 8}},
         {0, 1, 2, 3, 4, 5, 6, 7},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}, {2, 1, ID_ASSIGN_PLAYER1}, {3, 1, ID_ASSIGN_PLAYER2},
          {4, 2, ID_ASSIGN_PLAYER1}, {5, 2, ID_ASSIGN_PLAYER2}, {6, 3, ID_ASSIGN_PLAYER1}, {7, 3, ID_ASSIGN_PLAYER2}},
         {"No free seat for " + text(8) + "; connection closed."},
         {8}},
        {"a newcomer takes the leaver's seat",
         true,
         {{JOIN, 0}, {JOIN, 1}, {JOIN, 2}, {LEAVE, 1}, {JOIN, 3}},
         {0, 3, 2, -1, -1, -1, -1, -1},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}, {2, 1, ID_ASSIGN_PLAYER1}, {3, 0, ID_ASSIGN_PLAYER2}},
         {"Seat of player 2 in match 0 is free"},
         {}},
        {"lost connections free seats too, filled in seat order",
         true,
         {{JOIN, 0}, {JOIN, 1}, {JOIN, 2}, {JOIN, 3}, {LOSE, 2}, {LEAVE, 0}, {JOIN, 4}, {JOIN, 5}, {JOIN, 6}},
         {4, 1, 5, 3, 6, -1, -1, -1},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}, {2, 1, ID_ASSIGN_PLAYER1}, {3, 1, ID_ASSIGN_PLAYER2},
          {4, 0, ID_ASSIGN_PLAYER1}, {5, 1, ID_ASSIGN_PLAYER1}, {6, 2, ID_ASSIGN_PLAYER1}},
         {"Seat of player 1 in match 1 is free", "Seat of player 1 in match 0 is free"},
         {}},
        {"a full server closes the newcomer, then seats the next one after a leave",
         true,
         {{JOIN, 0}, {JOIN, 1}, {JOIN, 2}, {JOIN, 3}, {JOIN, 4}, {JOIN, 5}, {JOIN, 6}, {JOIN, 7}, {JOIN, 8}, {LEAVE, 6},
          {JOIN, 9}},
         {0, 1, 2, 3, 4, 5, 9, 7},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}, {2, 1, ID_ASSIGN_PLAYER1}, {3, 1, ID_ASSIGN_PLAYER2},
          {4, 2, ID_ASSIGN_PLAYER1}, {5, 2, ID_ASSIGN_PLAYER2}, {6, 3, ID_ASSIGN_PLAYER1}, {7, 3, ID_ASSIGN_PLAYER2},
          {9, 3, ID_ASSIGN_PLAYER1}},
         {"No free seat for " + text(8) + "; connection closed.", "Seat of player 1 in match 3 is free"},
         {8}},
        {"a leave of someone never seated frees nothing",
         true,
         {{JOIN, 0}, {LEAVE, 5}, {JOIN, 1}},
         {0, 1, -1, -1, -1, -1, -1, -1},
         {{0, 0, ID_ASSIGN_PLAYER1}, {1, 0, ID_ASSIGN_PLAYER2}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer casePeer;
        std::ostringstream caseConsole;
        // Each case gets its own server, so seats do not carry over. It is declared after the peer
        // and the console it points to and is therefore destroyed before them.
        GameServer s(GameServer::WithoutNetwork{});
        s.peer = &casePeer;
        s.console = &caseConsole;
        s.reuseSeats = c.reuseSeats;
        s.maxPerAddress = MAX_PER_ADDRESS;  // every player shares one address
        std::vector<std::string> expectedLines;
        size_t extra = 0;
        for (const Event& e : c.events) {
            const uint8_t id = e.kind == JOIN    ? ID_NEW_INCOMING_CONNECTION
                               : e.kind == LEAVE ? ID_DISCONNECTION_NOTIFICATION
                                                 : ID_CONNECTION_LOST;
            casePeer.deliver(who(e.player), {id});
            // Handles one event at a time, so the lines it caused can be told from those of the
            // next.
            s.receiveMessages();
            const char* lineStart = e.kind == JOIN    ? "New connection from "
                                    : e.kind == LEAVE ? "ID_DISCONNECTION_NOTIFICATION from "
                                                      : "ID_CONNECTION_LOST from ";
            expectedLines.push_back(lineStart + text(e.player));
            // The case's own lines, in order, follow the event that caused them.
            std::istringstream printed(caseConsole.str());
            // A leave that frees a seat prints two lines. The count is then one above what is
            // expected so far, and the next of the case's own lines fills the gap. Just the number
            // is used here; a wrong text shows in the comparison after the loop.
            size_t count = 0;
            for (std::string line; std::getline(printed, line);) ++count;
            while (expectedLines.size() < count && extra < c.extraLines.size()) expectedLines.push_back(c.extraLines[extra++]);
        }
        std::vector<std::string> printedLines;
        std::istringstream printed(caseConsole.str());
        for (std::string line; std::getline(printed, line);) printedLines.push_back(line);
        EXPECT_EQ(printedLines, expectedLines);
        // Fails when a listed line was not printed, because it then stays unused.
        EXPECT_EQ(extra, c.extraLines.size());

        // Seat numbers run through the pairs: seat 5 is pair 2, player 2.
        for (int seat = 0; seat < 2 * MATCH_COUNT; ++seat) {
            const SeatPair& pair = s.seats[seat / 2];
            const RakNet::SystemAddress held = seat % 2 == 0 ? pair.player1Address : pair.player2Address;
            EXPECT_EQ(held, c.seats[seat] < 0 ? RakNet::UNASSIGNED_SYSTEM_ADDRESS : who(c.seats[seat])) << "seat " << seat;
        }
        ASSERT_EQ(casePeer.sent.size(), c.replies.size());
        for (size_t i = 0; i < c.replies.size(); ++i) {
            SCOPED_TRACE("reply " + std::to_string(i));
            EXPECT_EQ(casePeer.sent[i].target.systemAddress, who(c.replies[i].player));
            // The size has to be right before the copy below, which writes a whole record into the
            // expected bytes.
            ASSERT_EQ(casePeer.sent[i].data.size(), sizeof(MatchState));
            EXPECT_EQ(casePeer.sent[i].data[0], c.replies[i].id);
            // Starts from the bytes sent and overwrites those after the identifier with the
            // match's record. The identifier was compared above, and no match is started or
            // stepped in these cases, so the record still equals what the reply carried.
            Bytes expected = casePeer.sent[i].data;
            const auto* match = reinterpret_cast<const uint8_t*>(&s.matches[c.replies[i].match]);
            std::copy(match + 1, match + sizeof(MatchState), expected.begin() + 1);
            // The seat flags tell of the seats at the time of the reply (checked on their own below).
            for (size_t flag : {offsetof(MatchState, player1) + offsetof(PlayerState, seatFree),
                                offsetof(MatchState, player2) + offsetof(PlayerState, seatFree)})
                expected[flag] = casePeer.sent[i].data[flag];
            EXPECT_EQ(casePeer.sent[i].data, expected) << "the record of match " << c.replies[i].match;
        }
        std::vector<int> closed;
        for (const auto& [address, notify] : casePeer.closed) {
            EXPECT_TRUE(notify);
            closed.push_back(address.GetPort() - 6000);
        }
        EXPECT_EQ(closed, c.closed);
        // A leaver's seat that is not reused still counts as taken. In the first case players 0, 1
        // and 2 hold seats although 0 has left, so the answer tells of 5 free seats.
        int empty = 0;
        for (int seat : c.seats) empty += seat < 0;
        EXPECT_EQ(casePeer.pingResponse, "TRAMBOLIX, " + std::to_string(empty) + " of 8 seats free");
    }
}

// With reuseSeats a newcomer starts the pair's match afresh: its reply and the partner's
// next state carry the initial layout, not in play.
TEST_F(ServerMessagesTest, ANewcomerResetsThePairsMatchToTheWaitingLayout) {
    // A server that handles no message; its match 0 serves as the sample of the initial layout.
    const GameServer fresh{GameServer::WithoutNetwork{}};
    server.reuseSeats = true;
    for (const auto& player : {ALICE, BOB}) peer.deliver(player, {ID_NEW_INCOMING_CONNECTION});
    peer.deliver(ALICE, {ID_START_MATCH, 0, 0, 0});
    server.receiveMessages();
    // Moves the match well away from its start. The two assertions after it make sure that there
    // is something to reset, or the later comparison would prove nothing.
    for (int step = 0; step < 200; ++step) server.stepMatches();
    ASSERT_EQ(server.matches[0].inPlay, 1);
    ASSERT_NE(std::memcmp(&server.matches[0], &fresh.matches[0], sizeof(MatchState)), 0) << "the match has moved on";

    peer.deliver(BOB, {ID_DISCONNECTION_NOTIFICATION});
    peer.deliver(CAROL, {ID_NEW_INCOMING_CONNECTION});
    server.receiveMessages();
    server.broadcastStates();
    // Two assignments for Alice and Bob, one for Carol, then a state to each of the two seated.
    // Bob has left and gets no state, so Carol's reply is number 2 and Alice's state number 3.
    ASSERT_EQ(peer.sent.size(), 5u);
    // Carol takes Bob's seat, so she is assigned player 2. The record is read after the reset and
    // is first checked against the untouched server below.
    Bytes waiting = recordOf(0, ID_ASSIGN_PLAYER2);
    EXPECT_EQ(std::memcmp(&server.matches[0], &fresh.matches[0], sizeof(MatchState)), 0);
    EXPECT_EQ(peer.sent[2].target.systemAddress, CAROL);
    EXPECT_EQ(peer.sent[2].data, waiting);
    EXPECT_EQ(peer.sent[2].data[1], 0) << "not in play";
    EXPECT_EQ(peer.sent[3].target.systemAddress, ALICE);
    EXPECT_EQ(peer.sent[3].data, recordOf(0, ID_MATCH_STATE));
}

// With reuseSeats no match is played against an empty seat: a player alone cannot start it,
// a running match stops when the partner leaves, and every copy says which seat is free.
// Without it a player alone may start the match, and the flags stay 0.
TEST(ServerReusedSeats, AMatchWaitsForBothPlayersAndItsCopiesSayWhichSeatIsFree) {
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse-seats" : "seats kept");
        ScriptedPeer peer;
        std::ostringstream console;
        GameServer s(GameServer::WithoutNetwork{});
        s.peer = &peer;
        s.console = &console;
        s.reuseSeats = reuse;
        // The seat flags (player 1, player 2) of what the server sends `to` now.
        auto flagsSentTo = [&](const RakNet::SystemAddress& to) {
            s.broadcastStates();
            for (auto m = peer.sent.rbegin(); m != peer.sent.rend(); ++m) {
                if (m->target.systemAddress != to) continue;
                const MatchState* record = reinterpret_cast<const MatchState*>(m->data.data());
                return std::make_pair(int(record->player1.seatFree), int(record->player2.seatFree));
            }
            return std::make_pair(-1, -1);
        };
        // Pads the message to four bytes, the length a start message has in these tests, and
        // handles it at once.
        auto deliver = [&](const RakNet::SystemAddress& from, uint8_t id) {
            peer.deliver(from, {id, 0, 0, 0});
            s.receiveMessages();
        };

        deliver(ALICE, ID_NEW_INCOMING_CONNECTION);
        deliver(ALICE, ID_START_MATCH);
        EXPECT_EQ(s.matches[0].inPlay, reuse ? 0 : 1) << "started by player 1 alone";
        EXPECT_EQ(flagsSentTo(ALICE), std::make_pair(0, reuse ? 1 : 0));
        // The rest is about a partner who comes and goes, which changes a match only when seats
        // are reused.
        if (!reuse) continue;

        deliver(BOB, ID_NEW_INCOMING_CONNECTION);
        deliver(BOB, ID_START_MATCH);
        EXPECT_EQ(s.matches[0].inPlay, 1) << "both seated: the start counts";
        EXPECT_EQ(flagsSentTo(BOB), std::make_pair(0, 0));
        // Lets the ball move, so that finding it at 502 again after the leave shows a reset.
        for (int step = 0; step < 50; ++step) s.stepMatches();

        deliver(BOB, ID_DISCONNECTION_NOTIFICATION);
        EXPECT_EQ(s.matches[0].inPlay, 0) << "the partner left: the match stops";
        EXPECT_EQ(+s.matches[0].ball.x, 502.0f) << "back in its waiting layout";
        deliver(ALICE, ID_START_MATCH);
        EXPECT_EQ(s.matches[0].inPlay, 0) << "and cannot be started alone";
        EXPECT_EQ(flagsSentTo(ALICE), std::make_pair(0, 1));
        // The bitwise OR is 0 only when both flags are 0, although the copy just sent to Alice had
        // the second one set.
        EXPECT_EQ(s.matches[0].player1.seatFree | s.matches[0].player2.seatFree, 0)
            << "the flags live in the copies, not in the records";
    }
}

// The connections come from the peer and the taken seats from the server, so they are separate
// counts that happen to be 3 here. Carol, the third to join, is alone in match 1 and may start it
// because reuseSeats is not set; match 0 was not started and is not listed.
TEST_F(ServerMessagesTest, StatusLineCountsPlayersAndShowsTheMatchesInPlay) {
    server.password = "secret-word";
    peer.connections = 3;
    for (const auto& player : {ALICE, BOB, CAROL}) peer.deliver(player, {ID_NEW_INCOMING_CONNECTION});
    peer.deliver(CAROL, {ID_START_MATCH, 0, 0, 0});
    server.receiveMessages();
    // Set after the start has been handled, so that handling it cannot change the scores.
    server.matches[1].player1.score = 12;
    server.matches[1].player2.score = 7;
    const std::string line = formatStatusLine(server.status());
    EXPECT_EQ(line, "Status: 3 connected, 3 of 8 seats taken; in play: match 1 12-7; peer: sent 0 datagrams "
                    "(0 bytes), received 0 datagrams (0 bytes), dropped: none");
    // The password is set on the server, and the status line must not repeat it.
    EXPECT_EQ(line.find("secret-word"), std::string::npos);
}

TEST(ServerStatusLine, ListsEveryMatchInPlayAndThePeersCounters) {
    struct Case {
        ServerStatus status;
        std::string line;
    };
    // The first row has every part empty: no match and no drop reads "none", while an empty port
    // mapping leaves out its whole section. In the second row 9 are connected with 8 seated, and
    // the matches keep their own numbers, 0 and 3.
    const Case cases[] = {
        {{0, 0, 8, {}, {}, ""},
         "Status: 0 connected, 0 of 8 seats taken; in play: none; peer: sent 0 datagrams (0 bytes), received 0 "
         "datagrams (0 bytes), dropped: none"},
        {{9, 8, 8, {{0, 50, 3}, {3, 1, 2}}, {10, 2000, 30, 4000, "stranger 3, queue full 5"},
          "198.18.0.3 port 5200 through UPnP"},
         "Status: 9 connected, 8 of 8 seats taken; in play: match 0 50-3, match 3 1-2; peer: sent 10 datagrams "
         "(2000 bytes), received 30 datagrams (4000 bytes), dropped: stranger 3, queue full 5; port mapping: "
         "198.18.0.3 port 5200 through UPnP"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatStatusLine(c.status), c.line);
}

}  // namespace

namespace {

TEST(ServerStopLine, CountsThePlayersToldAndTheMatchesThatEnded) {
    ScriptedPeer peer;
    peer.connections = 2;
    GameServer server(GameServer::WithoutNetwork{});
    server.peer = &peer;
    for (int k : {0, 2}) {
        // The score is set after the restart, so the restart cannot overwrite it.
        server.restartMatch(k);
        server.matches[k].player1.score = WINNING_SCORE;  // ends at the end of the next step
    }
    server.restartMatch(1);  // still running when the server stops
    // One step ends the two matches; the further steps would show an ended match that is counted
    // again.
    for (int step = 0; step < 3; ++step) server.stepMatches();
    EXPECT_EQ(server.matchesPlayed, 2) << "each ended match once";
    // shutDown() returns how many players were told, here the peer's 2 connections. Match 1 was
    // stopped while running and does not count as played.
    EXPECT_EQ(server.stopLine(server.shutDown()), "Server stopped: 2 players told, 2 matches played.");
    server.matchesPlayed = 1;
    // A count of one takes the singular, for the players and for the matches.
    EXPECT_EQ(server.stopLine(1), "Server stopped: 1 player told, 1 match played.");
}

}  // namespace
