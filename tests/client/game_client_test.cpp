// GameClient against a peer the test controls: start-up, every handled identifier and its
// console line, the record and smoother handling of 136/137/138, the setters and the sends.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "FakePeer.h"
#include "GameClient.h"
#include "Messages.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A client on its own fake peer, for table cases that each need a fresh one.
struct FreshClient {
    // A seatId of 0 leaves the client unseated. Any other value is used as the messageId of a
    // sample record that goes through the normal receive path.
    explicit FreshClient(uint8_t seatId = 0) : client("250", "example.org", "200", "tulip", &peer) {
        if (seatId != 0) deliver(bytesOf(sampleRecord(seatId)));
    }
    // Returns exactly what one receiveMessages call printed. The framework allows a single capture
    // at a time, so this must not be called while another one is open.
    std::string deliver(const std::vector<uint8_t>& bytes) {
        peer.deliver(bytes);
        CaptureStdout();
        client.receiveMessages();
        return GetCapturedStdout();
    }
    // Declared before the client because the client's constructor already calls the peer. Members
    // are destroyed in reverse, so the peer also outlives the client.
    FakePeer peer;
    GameClient client;
};

class GameClientTest : public testing::Test {
protected:
    // The clock takes over the timer once the client is built, so from then on a send falls due
    // only when a test advances the clock.
    GameClientTest() : client("250", "example.org", "200", "tulip", &peer) { driveTimerBy(client, clock); }

    std::string receive(const std::vector<uint8_t>& bytes) {
        peer.deliver(bytes);
        CaptureStdout();
        client.receiveMessages();
        return GetCapturedStdout();
    }

    // Overrides the messageId of the given record, so one record can be used for either seat.
    // Called on a seated client, it seats it again.
    void seat(uint8_t id, const MatchState& rec) {
        MatchState copy = rec;
        copy.messageId = id;
        receive(bytesOf(copy));
    }

    // The peer has to stay ahead of the client here as well, for the client is built with its
    // address and uses it at once.
    FakePeer peer;
    ManualClock clock;
    GameClient client;
};

TEST_F(GameClientTest, StartsThePeerAndConnectsInOrder) {
    // The list fixes the order as well as the arguments, so a new call to the peer during
    // construction must be added here at its place. Twelve attempts at 500 ms give an unanswered
    // connection about six seconds.
    std::vector<std::string> expected = {
        "AllowConnectionResponseIPMigration(false)",
        "Startup(8, port 250, host '', family 2, count 1, priority -99999)",
        "SetOccasionalPing(true)",
        "Connect('example.org', 200, length 5, key null, socket 0, attempts 12, every 500 ms, timeout 0)",
    };
    EXPECT_EQ(peer.calls, expected);
    EXPECT_EQ(peer.connectPassword, "tulip");
    EXPECT_EQ(client.peer, &peer);
    EXPECT_EQ(client.boundPort, 250);
    EXPECT_FALSE(client.connected);
    EXPECT_FALSE(client.isPlayer1);
    EXPECT_FALSE(client.startRequested);
    EXPECT_FALSE(client.connectionFailed);
    ASSERT_NE(client.timer, nullptr);
    MatchState zero;
    std::memset(&zero, 0, sizeof zero);
    // Compares every byte, padding included, so the state has to be cleared as a whole and not
    // field by field.
    EXPECT_EQ(std::memcmp(&client.state, &zero, sizeof zero), 0);
}

TEST(GameClientStart, PasswordOfAnyLengthIsPassedWhole) {
    // The last password has a zero byte in its middle and needs the explicit length of 3. Code
    // that treated it as a C string would pass on only "a".
    for (std::string password : {std::string(), std::string("x"), std::string(255, 'p'), std::string("a\0b", 3)}) {
        FakePeer peer;
        GameClient client("201", "localhost", "5200", password, &peer);
        EXPECT_EQ(peer.connectPassword, password);
    }
}

TEST(GameClientStart, FallsBackToAPortTheSystemPicksWhenTheLocalPortCannotBeBound) {
    for (RakNet::StartupResult refusal : {RakNet::SOCKET_FAILED_TO_BIND, RakNet::SOCKET_PORT_ALREADY_IN_USE}) {
        FakePeer peer;
        // Only the first start-up is refused. The second, on port 0, finds the list used up and
        // succeeds.
        peer.startupResults = {refusal};
        GameClient client("201", "localhost", "200", "tulip", &peer);
        EXPECT_EQ(peer.startupPorts, (std::vector<unsigned short>{201, 0}));
        // The client never asks for 54321. It is what the fake peer reports after the second
        // start-up, so boundPort comes from the peer while the socket descriptor keeps the 0 that
        // was requested.
        EXPECT_EQ(client.boundPort, 54321);
        EXPECT_EQ(client.socketDescriptor.port, 0);
        // The connection still goes ahead after the second start-up.
        EXPECT_EQ(peer.calls.back().rfind("Connect('localhost', 200", 0), 0u);
    }
}

TEST(GameClientStart, PortTextsAreReadAsDecimalIntegers) {
    struct Case {
        const char* text;
        unsigned short port;
    } cases[] = {{"200", 200}, {"  301", 301}, {"+77", 77},      {"12ab", 12},     {"abc", 0}, {"", 0},
                 {"-1", 65535}, {"65536", 0},  {"70000", 4464}, {"99999999999999999999", 65535}};  // the low 16 bits, no overflow
    // Leading blanks and a sign are accepted, and reading stops at the first other character, so
    // "12ab" gives 12. Larger values keep their low 16 bits: 70000 - 65536 = 4464, and -1 gives
    // 65535.
    for (const Case& c : cases) EXPECT_EQ(portFromText(c.text), c.port) << "'" << c.text << "'";
    // A null text reads as 0, the same as a text without digits.
    EXPECT_EQ(portFromText(nullptr), 0);
}

// ---- identifiers and console lines ----

struct LineCase {
    std::vector<uint8_t> bytes;
    const char* line;    // exactly what goes to standard output
    // The value connectionFailed should have after this one message on a client without a seat.
    bool failsBeforeSeat;
};

TEST_F(GameClientTest, EachIdentifierPrintsItsLine) {
    std::vector<uint8_t> banned = {ID_CONNECTION_BANNED};
    const LineCase cases[] = {
        {{ID_CONNECTED_PING, 1, 2}, "", false},
        {{ID_CONNECTION_REQUEST_ACCEPTED, 1, 2}, "", false},
        {{ID_UNCONNECTED_PING}, "Ping from 127.0.0.1|200\n", false},
        {{ID_CONNECTION_ATTEMPT_FAILED}, "Connection attempt failed\n", true},
        {{ID_ALREADY_CONNECTED}, "ID_ALREADY_CONNECTED with guid 42\n", false},
        {{ID_NO_FREE_INCOMING_CONNECTIONS}, "ID_NO_FREE_INCOMING_CONNECTIONS\n", true},
        {{ID_DISCONNECTION_NOTIFICATION}, "ID_DISCONNECTION_NOTIFICATION\n", true},
        {{ID_CONNECTION_LOST}, "ID_CONNECTION_LOST\n", true},
        {banned, "We are banned from this server.\n", true},
        {{ID_INVALID_PASSWORD}, "ID_INVALID_PASSWORD\n", true},
        {{ID_INCOMPATIBLE_PROTOCOL_VERSION}, "ID_INCOMPATIBLE_PROTOCOL_VERSION\n", true},
        {{ID_REMOTE_DISCONNECTION_NOTIFICATION}, "ID_REMOTE_DISCONNECTION_NOTIFICATION\n", false},
        {{ID_REMOTE_CONNECTION_LOST}, "ID_REMOTE_CONNECTION_LOST\n", false},
        {{ID_REMOTE_NEW_INCOMING_CONNECTION}, "ID_REMOTE_NEW_INCOMING_CONNECTION\n", false},
        // Not in the table: the payload as text, up to its first zero byte.
        {{ID_NEW_INCOMING_CONNECTION, 'a', 'b'}, "\\x13ab\n", false},
        {{139, 'h', 'i', 0, 'x'}, "\\x8bhi\n", false},
        {{'H', 'e', 'l', 'l', 'o'}, "Hello\n", false},
        {{255}, "\\xff\n", false},
        // A time stamp in front: the identifier is byte 9.
        {{ID_TIMESTAMP, 1, 2, 3, 4, 5, 6, 7, 8, ID_CONNECTION_ATTEMPT_FAILED}, "Connection attempt failed\n", true},
        {{ID_TIMESTAMP, 0, 0, 0, 0, 0, 0, 0, 0, ID_CONNECTED_PING}, "", false},
    };
    for (const LineCase& c : cases) {
        // A failure stays recorded on the client, so each case needs one that has seen no other
        // message.
        FreshClient fresh;
        std::string out = fresh.deliver(c.bytes);
        // Finds the expected identifier the way the client has to: behind a time stamp it follows
        // one marker byte and eight time bytes.
        uint8_t id = c.bytes[0] == ID_TIMESTAMP ? c.bytes[9] : c.bytes[0];
        EXPECT_EQ(out, c.line) << "id " << int(id);
        EXPECT_EQ(fresh.client.packetIdentifier, id);
        EXPECT_EQ(fresh.client.connectionFailed, c.failsBeforeSeat) << "id " << int(id);
        EXPECT_FALSE(fresh.client.connected);
        // Each packet goes back to the peer exactly once, even when its identifier is ignored or
        // unknown. A path that returned early without doing so would leak it.
        EXPECT_EQ(fresh.peer.deallocated, 1);
    }
}

TEST_F(GameClientTest, GuidIsPrintedAsUnsigned64BitDecimal) {
    // The number is above 9223372036854775807, the largest signed 64-bit value, so printing it as
    // signed would show a negative number.
    peer.deliver({ID_ALREADY_CONNECTED}, RakNet::SystemAddress("10.1.2.3", 7000), RakNet::RakNetGUID(12345678901234567890ull));
    peer.deliver({ID_UNCONNECTED_PING}, RakNet::SystemAddress("10.1.2.3", 7000));
    CaptureStdout();
    client.receiveMessages();
    EXPECT_EQ(GetCapturedStdout(), "ID_ALREADY_CONNECTED with guid 12345678901234567890\nPing from 10.1.2.3|7000\n");
}

// Bytes outside printable ASCII come out as two hex digits, so 200 becomes \xc8. The backslash is
// escaped too, which keeps a real one apart from an escape, and so is the newline, which keeps a
// message on one line. The Z behind the zero byte is not shown.
TEST_F(GameClientTest, UnknownPayloadIsEscapedAndNeverReadPastItsEnd) {
    // A server could try to move the cursor or clear the screen; those bytes come out escaped.
    EXPECT_EQ(receive({200, 'A', 0x1b, '[', '2', 'J', '\\', 0x7f, '\n', 0, 'Z'}), "\\xc8A\\x1b[2J\\x5c\\x7f\\x0a\n");
    // No zero byte at all: the text stops at the end of the buffer (ASan watches the read).
    EXPECT_EQ(receive({150, 'e', 'n', 'd'}), "\\x96end\n");
    // A time-stamp marker too short to carry an identifier is shown like an unknown message.
    EXPECT_EQ(receive({ID_TIMESTAMP, 'x', 'y'}), "\\x1bxy\n");
    EXPECT_FALSE(client.connected);
    EXPECT_EQ(peer.deallocated, 3);
}

TEST_F(GameClientTest, AllPendingMessagesAreHandledInOneCall) {
    for (int i = 0; i < 50; ++i) peer.deliver({ID_CONNECTION_LOST});
    CaptureStdout();
    client.receiveMessages();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(peer.deallocated, 50);
    EXPECT_TRUE(peer.incoming.empty());
    // Each line is 19 characters with its newline, so 50 messages make 950. Only the length is
    // compared, which is enough to notice a message that was skipped or handled twice.
    EXPECT_EQ(out.size(), 50 * std::string("ID_CONNECTION_LOST\n").size());
}

// What ends the attempt before a seat is kept, so the program can say it in plain words;
// a Connect that refuses to start one ends it at once.
TEST(GameClientFailure, TheFirstReasonBeforeASeatIsKept) {
    for (uint8_t id : {ID_CONNECTION_ATTEMPT_FAILED, ID_NO_FREE_INCOMING_CONNECTIONS, ID_INVALID_PASSWORD,
                       ID_CONNECTION_LOST, ID_DISCONNECTION_NOTIFICATION}) {
        FreshClient fresh;
        EXPECT_FALSE(fresh.client.connectionFailed);
        fresh.deliver({id});
        // A second, usually different, reason follows. It must not overwrite the first, which
        // failedWith still holds below.
        fresh.deliver({ID_CONNECTION_LOST});
        EXPECT_TRUE(fresh.client.connectionFailed) << int(id);
        EXPECT_EQ(fresh.client.failedWith, id);
    }
    FakePeer peer;
    // Has to be set before the client is built, because the constructor itself calls Connect.
    peer.connectAnswer = RakNet::CANNOT_RESOLVE_DOMAIN_NAME;
    GameClient client("250", "no.such.host", "200", "tulip", &peer);
    EXPECT_TRUE(client.connectionFailed);
    // No message arrived, so there is no identifier to keep. The reason is in connectResult
    // instead, and code that explains a failure has to look at both.
    EXPECT_EQ(client.failedWith, 0);
    EXPECT_EQ(client.connectResult, RakNet::CANNOT_RESOLVE_DOMAIN_NAME);
}

TEST_F(GameClientTest, RefusalsAfterASeatAreOnlyReported) {
    seat(ID_ASSIGN_PLAYER1, sampleRecord(ID_ASSIGN_PLAYER1));
    for (uint8_t id : {ID_CONNECTION_LOST, ID_DISCONNECTION_NOTIFICATION, ID_CONNECTION_ATTEMPT_FAILED}) {
        EXPECT_FALSE(receive({id}).empty());
        // connectionFailed covers only the time before a seat. After it the same identifiers still
        // print their line but change neither flag.
        EXPECT_FALSE(client.connectionFailed);
        EXPECT_TRUE(client.connected);
    }
}

// The first end of the connection after the seat is kept: the window shows it.
TEST_F(GameClientTest, TheFirstEndOfTheConnectionAfterTheSeatIsKept) {
    struct Case {
        bool seated;
        std::vector<uint8_t> ids;
        uint8_t end;
    };
    // Before a seat even a lost connection leaves connectionEnd at 0, since it counts as a failed
    // attempt. After the seat only a loss or a disconnection sets it, and the first of them stays.
    const Case cases[] = {
        {false, {ID_CONNECTION_LOST}, 0},
        {false, {ID_DISCONNECTION_NOTIFICATION}, 0},
        {true, {ID_CONNECTION_ATTEMPT_FAILED, ID_NO_FREE_INCOMING_CONNECTIONS}, 0},
        {true, {ID_CONNECTION_LOST}, ID_CONNECTION_LOST},
        {true, {ID_DISCONNECTION_NOTIFICATION, ID_CONNECTION_LOST}, ID_DISCONNECTION_NOTIFICATION},
    };
    for (const Case& c : cases) {
        FakePeer casePeer;
        GameClient caseClient("0", "localhost", "200", "tulip", &casePeer);
        if (c.seated) {
            const MatchState record = sampleRecord(ID_ASSIGN_PLAYER2);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
            // The seating record is queued ahead of the other messages, so the single
            // receiveMessages call below has the seat in place when the first of them is handled.
            casePeer.deliver(std::vector<uint8_t>(bytes, bytes + sizeof record));
        }
        for (uint8_t id : c.ids) casePeer.deliver({id});
        CaptureStdout();
        caseClient.receiveMessages();
        GetCapturedStdout();
        EXPECT_EQ(caseClient.connectionEnd, c.end) << "seated " << c.seated << ", first id " << int(c.ids[0]);
    }
}

// ---- assignment ----

TEST_F(GameClientTest, AssignmentAdoptsTheWholeRecordAndResetsBothSmoothers) {
    struct Case {
        uint8_t id;
        bool isPlayer1;
        float opponentY;
    } cases[] = {{ID_ASSIGN_PLAYER1, true, 222.0f}, {ID_ASSIGN_PLAYER2, false, 111.0f}};
    // Both cases run on the same client, so the second also shows that an assignment to the other
    // seat replaces the first.
    for (const Case& c : cases) {
        MatchState rec = sampleRecord(c.id);
        EXPECT_EQ(receive(bytesOf(rec)), "");
        EXPECT_TRUE(client.connected);
        EXPECT_EQ(client.isPlayer1, c.isPlayer1);
        EXPECT_EQ(client.packetIdentifier, c.id);
        // The comparison includes bytes that a match state never updates, such as brick positions
        // and padding. An assignment is what brings those in.
        EXPECT_EQ(std::memcmp(&client.state, &rec, sizeof rec), 0) << "all 383 bytes, messageId included";
        EXPECT_EQ(client.ballSmoother.segmentStart.x, 300.0f);
        EXPECT_EQ(client.ballSmoother.segmentStart.y, 400.0f);
        EXPECT_EQ(client.ballSmoother.current.y, 400.0f);
        // The paddle smoother follows the opponent, so player 1 starts it at player 2's x, 804,
        // and player 2 starts it at 200.
        EXPECT_EQ(client.paddleSmoother.segmentStart.x, c.isPlayer1 ? 804.0f : 200.0f);
        EXPECT_EQ(client.paddleSmoother.segmentStart.y, c.opponentY);
        // After a reset both smoothers rest at the record's positions with nothing queued to move
        // towards.
        EXPECT_FALSE(client.ballSmoother.hasTarget());
        EXPECT_FALSE(client.paddleSmoother.hasTarget());
    }
}

TEST_F(GameClientTest, RecordsShorterThan383BytesAreIgnored) {
    for (uint8_t id : {ID_ASSIGN_PLAYER1, ID_ASSIGN_PLAYER2, ID_MATCH_STATE}) {
        // Covers the bare identifier, a record cut in the middle and one that is a single byte
        // short, 382. None may be used in part.
        for (size_t length : {size_t(1), size_t(200), MATCH_STATE_LENGTH - 1}) {
            std::vector<uint8_t> bytes = bytesOf(sampleRecord(id));
            bytes.resize(length);
            EXPECT_EQ(receive(bytes), "");
            EXPECT_FALSE(client.connected);
            EXPECT_EQ(+client.state.inPlay, 0);
            EXPECT_FALSE(client.ballSmoother.hasTarget());
        }
    }
}

TEST_F(GameClientTest, LongerRecordsAreReadFromTheirFirst383Bytes) {
    // The filler behind the record is longer than the record needs, so a length check that
    // insisted on exactly 383 bytes would fail here.
    std::vector<uint8_t> bytes(500, 0xEE);
    const MatchState record = sampleRecord(ID_ASSIGN_PLAYER2);
    std::memcpy(bytes.data(), &record, sizeof record);
    receive(bytes);
    EXPECT_TRUE(client.connected);
    EXPECT_EQ(std::memcmp(&client.state, bytes.data(), MATCH_STATE_LENGTH), 0);
}

// ---- match state ----

class MatchStateTest : public GameClientTest {
protected:
    // Every test built on this fixture starts as player 1, with player 2 as the opponent. The
    // record is kept so that a test can seat the client again from the same values.
    void SetUp() override {
        seated = sampleRecord(ID_ASSIGN_PLAYER1);
        seat(ID_ASSIGN_PLAYER1, seated);
    }
    MatchState seated;
};

TEST_F(MatchStateTest, TakesOnlyTheListedFields) {
    client.setOwnPaddle(200.0f, 50.0f);
    // A local velocity is set on purpose: the record below must replace it even for the client's
    // own paddle.
    client.setOwnVelocity(-5.0f);
    MatchState before = client.state;

    // Every byte of the received record differs from what the client holds.
    MatchState rec;
    std::vector<uint8_t> raw(sizeof rec);
    // XOR with 0x5A flips four bits of every byte, so no byte can match by chance. A field that is
    // wrongly copied or wrongly left out shows up in the comparisons below.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(reinterpret_cast<uint8_t*>(&before)[i] ^ 0x5A);
    // The identifier has to be a real one or the record would not be handled, so this byte does
    // not follow the pattern.
    raw[0] = ID_MATCH_STATE;
    std::memcpy(&rec, raw.data(), sizeof rec);
    receive(raw);
    const MatchState& s = client.state;

    // Taken.
    EXPECT_EQ(std::memcmp(&s.ball.vx, &rec.ball.vx, 8), 0);
    EXPECT_EQ(std::memcmp(s.player1.brickAlive, rec.player1.brickAlive, 18), 0);
    EXPECT_EQ(std::memcmp(s.player2.brickAlive, rec.player2.brickAlive, 18), 0);
    // The unary plus passes a copy of the value. The score starts at byte 179, which is not
    // aligned for its four bytes, so the macro must not bind a reference to it.
    EXPECT_EQ(+s.player1.score, +rec.player1.score);
    EXPECT_EQ(+s.player2.score, +rec.player2.score);
    EXPECT_EQ(+s.ball.hitLatch, +rec.ball.hitLatch);
    EXPECT_EQ(+s.inPlay, +rec.inPlay);
    EXPECT_EQ(+s.gameOver, +rec.gameOver);
    EXPECT_EQ(std::memcmp(&s.player1.paddleVelocity, &rec.player1.paddleVelocity, 4), 0);
    EXPECT_EQ(std::memcmp(&s.player2.paddleVelocity, &rec.player2.paddleVelocity, 4), 0);
    EXPECT_EQ(+s.player1.seatFree, +rec.player1.seatFree);
    EXPECT_EQ(+s.player2.seatFree, +rec.player2.seatFree);

    // Not taken.
    EXPECT_EQ(+s.messageId, ID_ASSIGN_PLAYER1);
    EXPECT_EQ(std::memcmp(s.player1.brickPos, before.player1.brickPos, sizeof s.player1.brickPos), 0);
    EXPECT_EQ(std::memcmp(s.player2.brickPos, before.player2.brickPos, sizeof s.player2.brickPos), 0);
    // The ball and both paddles keep their shown positions. A received position reaches the
    // smoothers at most, and a direct copy here would make the picture jump.
    EXPECT_EQ(std::memcmp(&s.ball.x, &before.ball.x, 8), 0);
    EXPECT_EQ(std::memcmp(&s.player1.paddleX, &before.player1.paddleX, 8), 0);
    EXPECT_EQ(std::memcmp(&s.player2.paddleX, &before.player2.paddleX, 8), 0);
    EXPECT_EQ(+s.player1.padding[0], +before.player1.padding[0]);
    EXPECT_EQ(std::memcmp(s.ball.padding, before.ball.padding, 3), 0);
}

// With the ball shown at (300, 400), a record with (310, 400) differs in x alone and pushes
// nothing. Only (310, 390) differs in both.
TEST_F(MatchStateTest, BallTargetIsPushedOnlyWhenBothCoordinatesDiffer) {
    struct Case {
        float x, y;
        bool pushed;
    } cases[] = {{310.0f, 390.0f, true}, {310.0f, 400.0f, false}, {300.0f, 390.0f, false}, {300.0f, 400.0f, false}};
    for (const Case& c : cases) {
        FreshClient fresh(ID_ASSIGN_PLAYER1);
        GameClient& client = fresh.client;
        client.setBallPosition(300.0f, 400.0f);  // what the client shows
        MatchState rec = sampleRecord(ID_MATCH_STATE);
        rec.ball.x = c.x;
        rec.ball.y = c.y;
        rec.ball.vx = 2.5f;
        rec.ball.vy = -1.5f;
        fresh.deliver(bytesOf(rec));
        EXPECT_EQ(client.ballSmoother.segmentStart.x, 300.0f);
        EXPECT_EQ(client.ballSmoother.segmentStart.y, 400.0f);
        // The segment restarts from the shown ball with its time at zero in all four cases,
        // whether or not a target is pushed.
        EXPECT_EQ(client.ballSmoother.segmentTime, 0.0);
        ASSERT_EQ(client.ballSmoother.hasTarget(), c.pushed) << c.x << "," << c.y;
        if (c.pushed) {
            // The target lies one velocity step ahead of the received ball: 310 + 2.5 = 312.5 and
            // 390 - 1.5 = 388.5.
            EXPECT_EQ(client.ballSmoother.targets[0].x, c.x + 2.5f);
            EXPECT_EQ(client.ballSmoother.targets[0].y, c.y - 1.5f);
        }
    }
}

TEST_F(MatchStateTest, PendingBallTargetStaysAndTheSegmentRestartsFromTheShownBall) {
    MatchState rec = sampleRecord(ID_MATCH_STATE);
    rec.ball.x = 320.0f;
    rec.ball.y = 380.0f;
    receive(bytesOf(rec));
    ASSERT_TRUE(client.ballSmoother.hasTarget());
    // Gets the segment under way, so the zero time checked at the end must come from the second
    // record.
    client.ballSmoother.step(5.0);
    // The shown ball is now away from both the seating position and the next record, so the second
    // record would qualify for a push if no target were waiting.
    client.setBallPosition(305.0f, 395.0f);

    rec.ball.x = 340.0f;
    rec.ball.y = 360.0f;
    receive(bytesOf(rec));
    // A waiting target is neither replaced nor joined by a second one. Had the newer record won,
    // the target would be (346, 357).
    ASSERT_EQ(client.ballSmoother.targetCount, 1u);
    EXPECT_EQ(client.ballSmoother.targets[0].x, 326.0f);  // 320 + vx 6, the older target
    EXPECT_EQ(client.ballSmoother.targets[0].y, 377.0f);
    EXPECT_EQ(client.ballSmoother.segmentStart.x, 305.0f);
    EXPECT_EQ(client.ballSmoother.segmentStart.y, 395.0f);
    EXPECT_EQ(client.ballSmoother.segmentTime, 0.0);
}

TEST_F(MatchStateTest, OpponentTargetFollowsTheReceivedPaddleAndVelocity) {
    // The target is the received y plus the velocity, so 250 with -5 gives 245. In the last case y
    // equals the shown 222, and neither the velocity nor the different x is enough for a push. Its
    // targetY is not read.
    struct Case {
        float receivedY, velocity;
        bool pushed;
        float targetY;
    } cases[] = {{250.0f, 5.0f, true, 255.0f},
                 {250.0f, -5.0f, true, 245.0f},
                 {250.0f, 0.0f, true, 250.0f},
                 {222.0f, 5.0f, false, 0.0f}};  // same y as shown: nothing pushed
    for (const Case& c : cases) {
        FreshClient fresh(ID_ASSIGN_PLAYER1);  // opponent (player 2) shown at (804, 222)
        GameClient& client = fresh.client;
        MatchState rec = sampleRecord(ID_MATCH_STATE);
        rec.player2.paddleX = 900.0f;  // x is never compared
        rec.player2.paddleY = c.receivedY;
        rec.player2.paddleVelocity = c.velocity;
        fresh.deliver(bytesOf(rec));
        EXPECT_EQ(client.paddleSmoother.segmentStart.x, 804.0f);
        EXPECT_EQ(client.paddleSmoother.segmentStart.y, 222.0f);
        ASSERT_EQ(client.paddleSmoother.hasTarget(), c.pushed) << c.receivedY;
        if (c.pushed) {
            // The x is left out of the comparison but still goes into the target, without any
            // velocity added.
            EXPECT_EQ(client.paddleSmoother.targets[0].x, 900.0f);
            EXPECT_EQ(client.paddleSmoother.targets[0].y, c.targetY);
        }
        // Receiving only queues the movement. The opponent's paddle in the state stays where it is
        // shown until something sets it.
        EXPECT_EQ(+client.state.player2.paddleX, 804.0f);
        EXPECT_EQ(+client.state.player2.paddleY, 222.0f);
    }
}

TEST_F(MatchStateTest, OpponentIsPlayer1ForASecondPlayer) {
    // Seats the client again over the fixture's player 1 seat, which also moves the paddle
    // smoother to the other opponent.
    seat(ID_ASSIGN_PLAYER2, seated);  // opponent (player 1) shown at (200, 111)
    MatchState rec = sampleRecord(ID_MATCH_STATE);
    rec.player1.paddleY = 150.0f;
    rec.player1.paddleVelocity = -5.0f;
    rec.player2.paddleY = 600.0f;  // our own paddle on the server: never taken
    receive(bytesOf(rec));
    ASSERT_TRUE(client.paddleSmoother.hasTarget());
    // 150 - 5 = 145, taken from player 1's block. Reading the client's own block by mistake would
    // bring in the 600.
    EXPECT_EQ(client.paddleSmoother.targets[0].y, 145.0f);
    EXPECT_EQ(client.paddleSmoother.segmentStart.y, 111.0f);
    EXPECT_EQ(+client.state.player2.paddleY, 222.0f);
}

TEST_F(MatchStateTest, ServerValuesReplaceLocalVelocityAndStart) {
    client.setOwnVelocity(5.0f);
    client.state.inPlay = 1;  // player 2 pressed Space
    client.startRequested = true;
    MatchState rec = sampleRecord(ID_MATCH_STATE);
    // The older server value wins for the moment, so a match started locally drops back to not in
    // play until the server reports it.
    rec.inPlay = 0;  // sent before the server handled the request
    rec.player1.paddleVelocity = 0.0f;
    receive(bytesOf(rec));
    EXPECT_EQ(+client.state.player1.paddleVelocity, 0.0f);
    EXPECT_EQ(+client.state.inPlay, 0);
    EXPECT_TRUE(client.startRequested) << "the request itself still leaves with the next tick";
}

TEST_F(MatchStateTest, TimeStampedRecordIsReadFromByteZero) {
    std::vector<uint8_t> bytes = bytesOf(sampleRecord(ID_MATCH_STATE));
    bytes[0] = ID_TIMESTAMP;
    // The identifier is found at byte 9, but the record still begins at byte 0, so this byte also
    // lies inside one of the record's fields. Skipping the nine bytes in front would shift every
    // field.
    bytes[9] = ID_MATCH_STATE;
    int32_t score = 33;
    // Copied with memcpy because offset 179 is not aligned for an int32_t.
    std::memcpy(&bytes[179], &score, 4);  // player 1's score
    receive(bytes);
    EXPECT_EQ(client.packetIdentifier, ID_MATCH_STATE);
    EXPECT_EQ(+client.state.player1.score, 33);
    // The time-stamp marker sits where the messageId is, yet the state keeps the value from the
    // assignment, as a match state never updates that field.
    EXPECT_EQ(+client.state.messageId, ID_ASSIGN_PLAYER1);
}

// ---- setters ----

TEST_F(GameClientTest, SettersChooseTheBlockBySeatAtTheTimeOfTheCall) {
    // Before any assignment isPlayer1 is false: the own block is player2.
    client.setOwnPaddle(804.0f, 10.0f);
    // The opponent's block is the one the client does not own, so before a seat this is player1.
    client.setOpponentPaddle(200.0f, 20.0f);
    client.setOwnVelocity(-5.0f);
    client.setBallPosition(1.5f, 2.5f);
    EXPECT_EQ(+client.state.player2.paddleX, 804.0f);
    EXPECT_EQ(+client.state.player2.paddleY, 10.0f);
    EXPECT_EQ(+client.state.player2.paddleVelocity, -5.0f);
    EXPECT_EQ(+client.state.player1.paddleX, 200.0f);
    EXPECT_EQ(+client.state.player1.paddleY, 20.0f);
    EXPECT_EQ(+client.state.ball.x, 1.5f);
    EXPECT_EQ(+client.state.ball.y, 2.5f);

    // The assignment overwrites the whole record, so the values set above are gone. From here the
    // same setters write to the other block.
    seat(ID_ASSIGN_PLAYER1, sampleRecord(ID_ASSIGN_PLAYER1));
    client.setOwnPaddle(200.0f, 30.0f);
    client.setOpponentPaddle(804.0f, 40.0f);
    client.setOwnVelocity(5.0f);
    EXPECT_EQ(+client.state.player1.paddleY, 30.0f);
    EXPECT_EQ(+client.state.player1.paddleVelocity, 5.0f);
    EXPECT_EQ(+client.state.player2.paddleY, 40.0f);
    EXPECT_EQ(+client.state.player2.paddleVelocity, 5.0f) << "from the sample record, untouched";
}

// ---- sending ----

void expectGameSend(const FakePeer::Sent& s, const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.priority, HIGH_PRIORITY);
    // Reliable and ordered on a single channel is what makes a start request arrive after the
    // position sent just before it.
    EXPECT_EQ(s.reliability, RELIABLE_ORDERED);
    EXPECT_EQ(s.channel, 0);
    // With the broadcast flag set, the target names a system to leave out. The unassigned address
    // names none, so the message goes to everyone connected, which for this client is the server.
    EXPECT_TRUE(s.target.systemAddress == RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_TRUE(s.target.rakNetGuid == RakNet::UNASSIGNED_RAKNET_GUID);
    EXPECT_TRUE(s.broadcast);
    EXPECT_EQ(s.forceReceiptNumber, 0u);
}

const std::vector<uint8_t> START_BYTES = {0x8C, 0x00, 0x00, 0x00};

TEST_F(GameClientTest, SendsOnlyOnDueTicksAndTheStartRequestOnceAfterThePosition) {
    // Before a seat: the zero-filled record's player2 paddle.
    clock.advanceMs(1000.0 / 60.0);
    client.update();
    // One step of 16.7 ms is half of the 33.3 ms send interval, so only the second step makes a
    // tick due.
    EXPECT_TRUE(peer.sent.empty());
    clock.advanceMs(1000.0 / 60.0);
    client.update();
    ASSERT_EQ(peer.sent.size(), 1u);
    // Sending does not wait for a seat. Without one the own block is player2 of the cleared state,
    // hence a position of (0, 0).
    expectGameSend(peer.sent[0], paddleBytes(0.0f, 0.0f));

    seat(ID_ASSIGN_PLAYER2, sampleRecord(ID_ASSIGN_PLAYER2));
    client.setOwnPaddle(804.0f, 333.25f);
    client.startRequested = true;  // between two due ticks
    clock.advanceMs(1000.0 / 60.0);
    client.update();
    EXPECT_EQ(peer.sent.size(), 1u);
    // The request is held, not dropped, while no tick is due. It is cleared only once it has been
    // sent.
    EXPECT_TRUE(client.startRequested);
    clock.advanceMs(1000.0 / 60.0);
    client.update();
    // The tick adds two messages to the one sent before the seat: first the position, then the
    // start request.
    ASSERT_EQ(peer.sent.size(), 3u);
    expectGameSend(peer.sent[1], paddleBytes(804.0f, 333.25f));
    expectGameSend(peer.sent[2], START_BYTES);
    EXPECT_FALSE(client.startRequested);

    // The next due tick carries the position alone.
    clock.advanceMs(1000.0 / 30.0);
    client.update();
    ASSERT_EQ(peer.sent.size(), 4u);
    expectGameSend(peer.sent[3], paddleBytes(804.0f, 333.25f));
}

TEST_F(GameClientTest, UpdateReceivesBeforeItSends) {
    // As player 1 the client would send the sample paddle at (200, 111). Sending before receiving
    // would therefore show up in the bytes compared below.
    seat(ID_ASSIGN_PLAYER1, sampleRecord(ID_ASSIGN_PLAYER1));
    MatchState rec = sampleRecord(ID_ASSIGN_PLAYER2);
    rec.player2.paddleY = 500.0f;
    peer.deliver(bytesOf(rec));  // re-seats us as player 2 within this update
    // 40 ms is over one interval but under two, so exactly one position is expected.
    clock.advanceMs(40.0);
    CaptureStdout();
    client.update();
    GetCapturedStdout();
    ASSERT_EQ(peer.sent.size(), 1u);
    expectGameSend(peer.sent[0], paddleBytes(804.0f, 500.0f));
}

TEST_F(GameClientTest, SendMessagesHaveTheirExactBytes) {
    // Both sends are called directly here, so they leave without a due tick or a seat. The timing
    // rules belong to update.
    client.sendPaddlePosition(-1.0f, 668.0f);
    client.sendStartMatch();
    ASSERT_EQ(peer.sent.size(), 2u);
    // One identifier byte and two little-endian floats make nine bytes with no padding between
    // them. -1 is 0xBF800000 and so goes out as 00 00 80 BF, and 668 is 0x44270000.
    expectGameSend(peer.sent[0], {134, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x27, 0x44});
    expectGameSend(peer.sent[1], START_BYTES);
}

}  // namespace
