// GameClient on a real peer against a stand-in server on loopback: seating, states, the
// exact bytes and pacing of what it sends, refusals, a server going away, a taken local port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ClientTestSupport.h"
#include "TestServer.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs client.update() until `done` or the deadline; true when done.
template <typename Done>
bool updateUntil(GameClient& client, Done done, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so the timeout covers the whole wait and not each pass. The
    // steady clock keeps a change of the system time from stretching or cutting it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested ahead of the deadline, so one that already holds returns true
    // without a single update, and one met by the last update still counts when the time is up.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        client.update();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets its own server, clock and client address. The address is filled in by
// seatedClient, so a test that sends to the client has to seat it first.
class GameClientLoopbackTest : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test waits for a server
    // that never started.
    void SetUp() override { ASSERT_TRUE(server.started); }

    // A client on a port the system picks, its timer driven by the test; seated with `assignment`.
    std::unique_ptr<GameClient> seatedClient(uint8_t assignment, const MatchState& rec) {
        auto client = std::make_unique<GameClient>("0", "127.0.0.1", std::to_string(server.port).c_str(), "tulip");
        driveTimerBy(*client, clock);
        std::optional<ReceivedMessage> incoming;
        // One thread serves both sides: the predicate polls the server without waiting, and
        // updateUntil runs the client in between. The message is kept as a side effect, because
        // its sender is the address to answer.
        EXPECT_TRUE(updateUntil(*client, [&] {
            return (incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 0ms)).has_value();
        }));
        // Fatal assertions need a function returning void, so a failure here is only recorded and
        // the unseated client is handed back. That is why callers assert on connected before going
        // on.
        if (!incoming) return client;
        clientAddress = incoming->sender;
        // The first byte of the record decides the seat. Only the copy gets it, so callers can
        // pass a record with messageId 0 and still compare against it afterwards.
        MatchState copy = rec;
        copy.messageId = assignment;
        server.sendRecord(copy, clientAddress);
        EXPECT_TRUE(updateUntil(*client, [&] { return client->connected; }));
        return client;
    }

    TestServer server;
    ManualClock clock;
    RakNet::SystemAddress clientAddress;
};

TEST_F(GameClientLoopbackTest, SeatedClientTakesTheRecordAndAState) {
    MatchState rec = initialMatch(0);
    auto client = seatedClient(ID_ASSIGN_PLAYER2, rec);
    ASSERT_TRUE(client->connected);
    EXPECT_FALSE(client->isPlayer1);
    // The unary plus turns the byte into an int, so a failure prints a number and not a character.
    EXPECT_EQ(+client->state.messageId, ID_ASSIGN_PLAYER2);
    EXPECT_EQ(std::memcmp(&client->state.player1, &rec.player1, sizeof rec.player1), 0);

    MatchState state = initialMatch(ID_MATCH_STATE);
    state.inPlay = 1;
    state.player2.score = 3;
    state.ball.x = 520.0f;
    state.ball.y = 380.0f;
    state.player1.paddleY = 300.0f;
    server.sendRecord(state, clientAddress);
    // Waiting for inPlay is enough, since the whole record is handled within one update and the
    // other fields are then in place too.
    ASSERT_TRUE(updateUntil(*client, [&] { return client->state.inPlay == 1; }));
    EXPECT_EQ(+client->state.player2.score, 3);
    // 334 is still the height from the seating record. The 300 just received differs from it and
    // so became a smoother target instead of being written into the state.
    EXPECT_EQ(+client->state.player1.paddleY, 334.0f) << "the opponent moves through its smoother";
    EXPECT_TRUE(client->paddleSmoother.hasTarget());
    EXPECT_TRUE(client->ballSmoother.hasTarget());
}

TEST_F(GameClientLoopbackTest, PositionsGoOutOnDueTicksAndOneStartFollowsThePosition) {
    auto client = seatedClient(ID_ASSIGN_PLAYER2, initialMatch(0));
    ASSERT_TRUE(client->connected);
    // Takes in whatever the seating still had on its way, so the message counts below include only
    // what this test causes.
    server.collectFor(100ms);
    server.received.clear();

    float x = 804.0f, y = 400.0f;
    client->setOwnPaddle(x, y);
    client->startRequested = true;
    // Not due yet: nothing leaves, however often update runs.
    for (int i = 0; i < 20; ++i) client->update();
    // Real time passes here but the manual clock stands still, so a client that paced itself by
    // real time would be caught sending.
    server.collectFor(150ms);
    EXPECT_TRUE(server.received.empty());

    // 34 ms is just over the 33.3 ms between sends at 30 a second, so exactly one tick falls due.
    clock.advanceMs(34.0);
    client->update();
    auto start = server.waitForId(ID_START_MATCH, 3s);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->bytes, (std::vector<uint8_t>{0x8C, 0x00, 0x00, 0x00}));
    // The position was received while waiting for the start message and is still in the list, so
    // index 0 shows that it arrived first.
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_EQ(server.received[0].bytes, paddleBytes(804.0f, 400.0f));
    EXPECT_FALSE(client->startRequested);

    // Three more due ticks: three positions, no second start.
    for (int tick = 0; tick < 3; ++tick) {
        clock.advanceMs(34.0);
        client->update();
    }
    server.collectFor(300ms);
    ASSERT_EQ(server.received.size(), 5u);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(server.received[i].bytes, paddleBytes(804.0f, 400.0f));
}

TEST_F(GameClientLoopbackTest, TimeStampedMessageIsIdentifiedByByte9) {
    auto client = seatedClient(ID_ASSIGN_PLAYER1, initialMatch(0));
    ASSERT_TRUE(client->connected);
    // Byte 9 is 139, which has no console line of its own, so the message is shown as text. The
    // zero after "ok" ends that text and the x is not printed.
    server.send({ID_TIMESTAMP, 1, 2, 3, 4, 5, 6, 7, 8, 139, 'o', 'k', 0, 'x'}, clientAddress);
    CaptureStdout();
    bool got = updateUntil(*client, [&] { return client->packetIdentifier == 139; });
    std::string out = GetCapturedStdout();
    // Asserted only after the capture has ended, so a failure does not leave standard output
    // redirected for later tests.
    ASSERT_TRUE(got);
    // The peer moves the time stamp onto this side's clock by the offset it measured, which
    // may be a millisecond or so on loopback: the time bytes are not compared.
    EXPECT_THAT(out, testing::MatchesRegex(R"(\\x1b(\\x[0-9a-f]{2}|[^\\]){8}\\x8bok)" "\n"));
}

TEST_F(GameClientLoopbackTest, AWrongPasswordIsRefusedAndEndsTheWait) {
    CaptureStdout();
    // One letter more than the password the other tests connect with. The capture starts before
    // the client exists, so nothing it prints is missed.
    GameClient client("0", "127.0.0.1", std::to_string(server.port).c_str(), "tulips");
    bool failed = updateUntil(client, [&] { return client.connectionFailed; }, 10s);
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_EQ(out, "ID_INVALID_PASSWORD\n");
    EXPECT_FALSE(client.connected);
}

TEST_F(GameClientLoopbackTest, AServerGoingAwayDuringPlayIsOnlyReported) {
    auto client = seatedClient(ID_ASSIGN_PLAYER1, initialMatch(0));
    ASSERT_TRUE(client->connected);
    // The second argument makes the server announce the close. Without it the client would notice
    // only by timeout and report a lost connection.
    server.peer->CloseConnection(RakNet::AddressOrGUID(clientAddress), true);
    CaptureStdout();
    bool ended = updateUntil(*client, [&] { return client->packetIdentifier == ID_DISCONNECTION_NOTIFICATION; });
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(out, "ID_DISCONNECTION_NOTIFICATION\n");
    // This flag says that a seat was given, not that the link is still up, so it stays set.
    EXPECT_TRUE(client->connected);
    EXPECT_FALSE(client->connectionFailed);
    // Sending goes on without a connection, harmlessly.
    clock.advanceMs(100.0);
    client->update();
}

TEST_F(GameClientLoopbackTest, AHostNameIsResolved) {
    GameClient client("0", "localhost", std::to_string(server.port).c_str(), "tulip");
    // No update is needed: the peer connects on its own threads, and the server's message alone
    // proves that the name was resolved.
    EXPECT_TRUE(server.waitForId(ID_NEW_INCOMING_CONNECTION, 5s));
}

TEST_F(GameClientLoopbackTest, ATakenLocalPortFallsBackToOneTheSystemPicks) {
    // Hold a port on every interface, as another program would.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The bind asked for port 0, so the system chose the number, and only getsockname can tell
    // which one is now taken.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    unsigned short taken = ntohs(addr.sin_port);

    GameClient client(std::to_string(taken).c_str(), "127.0.0.1", std::to_string(server.port).c_str(), "tulip");
    EXPECT_NE(client.boundPort, taken);
    // The fallback asks for port 0, so boundPort has to be read back after start-up and may not
    // repeat the request.
    EXPECT_NE(client.boundPort, 0);
    EXPECT_TRUE(server.waitForId(ID_NEW_INCOMING_CONNECTION, 5s)) << "the client did not connect from its new port";
    ::close(fd);
}

}  // namespace
