// GameServer's network side against real peers on loopback: start-up lines, seating,
// paddle positions, start requests, broadcasts, refused and departed players, and what
// it does with messages that are short, unknown or from nobody it seated.

#include <gtest/gtest.h>

#include <cmath>

#include "LoopbackPlayers.h"
#include "TextMatch.h"

namespace {

::testing::AssertionResult sameRecord(const Bytes& actual, const Bytes& expected) {
    // Compared first because the loop below indexes both sequences by the length of the actual
    // one.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "length " << actual.size() << ", expected " << expected.size();
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            // The int casts make the byte values print as numbers; a uint8_t would stream as a
            // character.
            return ::testing::AssertionFailure() << "first difference at byte " << i << ": " << int(actual[i])
                                                 << ", expected " << int(expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameRecord(const MatchState& actual, const MatchState& expected) {
    // Going through the byte form keeps one comparison for messages and stored records, and a
    // failure names the byte offset where they part.
    return sameRecord(recordBytes(actual), recordBytes(expected));
}

// Holds the match records and ball speeds only. Seats and nextSeat are not in it, so tests that
// care about seating check those themselves.
struct Snapshot {
    MatchState matches[MATCH_COUNT];
    float ballSpeed[MATCH_COUNT];
};

Snapshot snapshotOf(const GameServer& server) {
    Snapshot s;
    // s.matches is an array member, so sizeof covers the whole array and not a pointer. Both sides
    // must keep the same element type and length MATCH_COUNT.
    std::memcpy(s.matches, server.matches, sizeof s.matches);
    std::memcpy(s.ballSpeed, server.ballSpeed, sizeof s.ballSpeed);
    return s;
}

// Uses EXPECT rather than ASSERT, so one run reports each match that differs. A test passes a
// snapshot taken before the action, edited where a change is wanted, and thereby also proves that
// the other matches stayed as they were.
void expectMatchesEqual(const GameServer& server, const Snapshot& expected) {
    for (int k = 0; k < MATCH_COUNT; ++k) {
        EXPECT_TRUE(sameRecord(server.matches[k], expected.matches[k])) << "match " << k;
        // Exact float equality is right here: the expected speed is a copy or a literal, not the
        // result of a separate calculation.
        EXPECT_EQ(server.ballSpeed[k], expected.ballSpeed[k]) << "match " << k;
    }
}

// The records as a freshly started server holds them.
const GameServer& initialLayout() {
    // Built on the first call and shared by the tests of the run; const keeps a test from altering
    // the reference that the others compare with.
    static const GameServer reference{GameServer::WithoutNetwork{}};
    return reference;
}

// Gives each match something of its own, so that a record sent for the wrong match shows.
void markMatches(GameServer& server) {
    // Match 0 gets 100, match 1 gets 101 and so on, which no two matches share.
    for (int k = 0; k < MATCH_COUNT; ++k) server.matches[k].player2.score = 100 + k;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// no players.
class ServerNetworkTest : public ::testing::Test {
protected:
    ServerWithPlayers net;
    // Must stay declared below net: members are initialised in declaration order, and this
    // reference is taken from net.
    GameServer& server = *net.server;
};

TEST_F(ServerNetworkTest, StartUpPrintsTheAddressesAndLeavesEverySeatEmpty) {
    const std::vector<std::string> lines = net.consoleLines();
    // An ASSERT, because the next two lines index the vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "IP address for client to connect:");
    const unsigned int addresses = server.peer->GetNumberOfAddresses();
    // Three lines besides the addresses: the empty one, the heading and the port line. With 2
    // addresses that makes 5 lines, with the addresses at indexes 2 and 3.
    ASSERT_EQ(lines.size(), 3u + addresses);
    for (unsigned int i = 0; i < addresses; ++i) {
        EXPECT_TRUE(matchWhole(lines[2 + i], R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")) << lines[2 + i];
        // ToString(false) leaves out the port, so the printed address has to come without one too.
        EXPECT_EQ(lines[2 + i], server.peer->GetInternalID(RakNet::UNASSIGNED_SYSTEM_ADDRESS, int(i)).ToString(false));
    }
    // The addresses say where; the line after them says on which port.
    EXPECT_EQ(lines.back(), "Listening on UDP port " + std::to_string(net.port) + ".");
    // The connection password must not reach the console.
    EXPECT_EQ(net.console.str().find(ServerWithPlayers::PASSWORD), std::string::npos);

    EXPECT_EQ(server.nextSeat, 0);
    for (int k = 0; k < MATCH_COUNT; ++k) {
        EXPECT_EQ(server.seats[k].player1Address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        EXPECT_EQ(server.seats[k].player2Address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        EXPECT_TRUE(sameRecord(server.matches[k], initialLayout().matches[k])) << "match " << k;
        EXPECT_EQ(server.matches[k].messageId, ID_MATCH_STATE);
        EXPECT_EQ(server.matches[k].inPlay, 0);
        EXPECT_EQ(server.ballSpeed[k], 5.0f);
    }
    EXPECT_NE(server.timer, nullptr);
}

TEST_F(ServerNetworkTest, SeatsPlayersTwoByTwoAndRepliesWithTheirMatch) {
    // One expected seating per connecting player, in connection order. nextSeatAfter is the pair
    // index once that player is seated: it stays put after a player 1 and rises by one after a
    // player 2.
    struct Seating {
        uint8_t reply;
        int match;
        bool asPlayer1;
        int nextSeatAfter;
    };
    const Seating seatings[] = {
        {ID_ASSIGN_PLAYER1, 0, true, 0}, {ID_ASSIGN_PLAYER2, 0, false, 1}, {ID_ASSIGN_PLAYER1, 1, true, 1},
        {ID_ASSIGN_PLAYER2, 1, false, 2}, {ID_ASSIGN_PLAYER1, 2, true, 2},
    };
    // The first reply goes out on a fresh server: the initial layout, not in play.
    const Bytes firstExpected = asMessage(initialLayout().matches[0], ID_ASSIGN_PLAYER1);
    // Starts at 1, unlike markMatches, because match 0 has to keep the initial layout that
    // firstExpected was built from.
    for (int k = 1; k < MATCH_COUNT; ++k) server.matches[k].player2.score = 100 + k;
    const Snapshot before = snapshotOf(server);

    for (size_t i = 0; i < std::size(seatings); ++i) {
        SCOPED_TRACE("player " + std::to_string(i + 1));
        const Seating& s = seatings[i];
        LoopbackPlayer& player = net.connectPlayer();
        const std::vector<Bytes> replies = player.gameMessages();
        // The reply is read without pumping here, so connectPlayer has to return only after the
        // seat reply has come in. The ASSERT also guards replies[0].
        ASSERT_EQ(replies.size(), 1u);
        // The reply is the whole stored record of the match with only the identifier exchanged.
        // The scores of 101 and up would expose a record taken from the wrong match.
        EXPECT_TRUE(sameRecord(replies[0], asMessage(server.matches[s.match], s.reply)));
        // The check above takes its expectation from the live server; this one compares with the
        // separate reference, so a server whose own record was wrong would still fail.
        if (i == 0) {
            EXPECT_TRUE(sameRecord(replies[0], firstExpected));
        }
        const SeatPair& pair = server.seats[s.match];
        EXPECT_EQ(s.asPlayer1 ? pair.player1Address : pair.player2Address, player.address());
        // A player 1 opens a pair, whose other half must still be empty. For a player 2 the
        // partner's address is already there.
        if (s.asPlayer1) {
            EXPECT_EQ(pair.player2Address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        }
        EXPECT_EQ(server.nextSeat, s.nextSeatAfter);
        EXPECT_TRUE(net.printed("New connection from " + player.addressText()));
    }
    // Replies are copies: the stored records keep 138 and everything else.
    expectMatchesEqual(server, before);
}

TEST_F(ServerNetworkTest, BroadcastSendsEachSeatedPlayerACopyOfItsMatch) {
    markMatches(server);
    LoopbackPlayer& a = net.connectPlayer();  // pair 0, player 1
    LoopbackPlayer& b = net.connectPlayer();  // pair 0, player 2
    LoopbackPlayer& c = net.connectPlayer();  // pair 1, player 1 alone
    // Match 1 is in play while match 0 still waits, so the test covers the broadcast of both
    // kinds.
    server.matches[1].inPlay = 1;
    const Snapshot before = snapshotOf(server);

    server.broadcastStates();
    // Waits for all three players before counting, as the messages need not arrive in the same
    // pump.
    ASSERT_TRUE(net.pumpUntil([&] { return a.count(ID_MATCH_STATE) && b.count(ID_MATCH_STATE) && c.count(ID_MATCH_STATE); }));
    // Long enough for a stray second copy to arrive.
    net.pumpUntil([] { return false; }, 150ms);

    // Scores 100 and 101 from markMatches tell the two matches apart in the received bytes.
    const struct {
        LoopbackPlayer* player;
        int match;
    } expected[] = {{&a, 0}, {&b, 0}, {&c, 1}};
    for (const auto& e : expected) {
        const std::vector<Bytes> states = e.player->received(ID_MATCH_STATE);
        ASSERT_EQ(states.size(), 1u) << e.player->addressText();
        // Compared with the records from before the broadcast, so a change made while sending
        // cannot hide in the expectation.
        EXPECT_TRUE(sameRecord(states[0], asMessage(before.matches[e.match], ID_MATCH_STATE)));
    }
    expectMatchesEqual(server, before);
}

TEST_F(ServerNetworkTest, PositionMovesOnlyTheSendersPaddleInTheSendersMatch) {
    // Seats are given in connection order, so clients 0 and 1 hold pair 0 and clients 2 and 3 hold
    // pair 1. The sender numbers in the cases rely on this.
    for (int i = 0; i < 4; ++i) net.connectPlayer();
    struct Case {
        const char* name;
        int sender;
        int match;
        bool player1;
        Bytes message;
        float x, y;
    };
    // The marker and eight time bytes take indexes 0 to 8, which puts the position message's own
    // identifier at index 9.
    Bytes stamped = {TIMESTAMP_MARKER, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes stampedPayload = positionMessage(321.0f, 12.5f);
    stamped.insert(stamped.end(), stampedPayload.begin(), stampedPayload.end());
    const Case cases[] = {
        {"pair 0 player 1", 0, 0, true, positionMessage(200.0f, 10.0f), 200.0f, 10.0f},
        {"pair 0 player 2", 1, 0, false, positionMessage(804.0f, 668.0f), 804.0f, 668.0f},
        {"pair 1 player 1, no range check", 2, 1, true, positionMessage(-40.5f, 9000.0f), -40.5f, 9000.0f},
        {"pair 1 player 2", 3, 1, false, positionMessage(3.25f, -1.0f), 3.25f, -1.0f},
        {"time-stamped: payload behind the identifier", 1, 0, false, stamped, 321.0f, 12.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the positions set by earlier cases stay in the server.
        Snapshot expected = snapshotOf(server);
        // A reference into the expected snapshot: only these two floats are edited, so a change to
        // the other paddle, a score or another match fails the comparison.
        PlayerState& player = c.player1 ? expected.matches[c.match].player1 : expected.matches[c.match].player2;
        player.paddleX = c.x;
        player.paddleY = c.y;
        net.clients[c.sender]->send(c.message);
        // The server must have handled the position before its records are compared.
        ASSERT_TRUE(net.settle(*net.clients[c.sender]));
        expectMatchesEqual(server, expected);
    }
}

TEST_F(ServerNetworkTest, StartRequestRestartsTheSendersMatchWhateverItsState) {
    LoopbackPlayer& a = net.connectPlayer();  // pair 0, player 1
    LoopbackPlayer& b = net.connectPlayer();  // pair 0, player 2
    LoopbackPlayer& c = net.connectPlayer();  // pair 1, player 1 alone
    markMatches(server);

    // A match played for a while: scores 12 and 30, bricks broken, ball elsewhere, faster.
    auto played = [&](int k) {
        // Each value differs from the start state, so a restart that forgets one of these fields
        // is caught.
        MatchState& m = server.matches[k];
        m.inPlay = 1;
        m.player1.score = 12;
        m.player2.score = 30;
        m.player1.brickAlive[2][1] = 0;
        m.player2.brickAlive[5][2] = 0;
        m.ball = {100.0f, 200.0f, -6.5f, 2.0f, 1, {0, 0, 0}};
        server.ballSpeed[k] = 9.4f;
    };
    // Builds on played, then clears inPlay and sets gameOver, so that a finished match carries the
    // same leftovers.
    auto over = [&](int k) {
        played(k);
        server.matches[k].inPlay = 0;
        server.matches[k].gameOver = 1;
    };
    // Leaves the match as seating left it, apart from the marked score.
    auto waiting = [&](int) {};
    struct Case {
        const char* name;
        LoopbackPlayer* sender;
        int match;
        // std::function lets the table hold three lambdas of different types.
        std::function<void(int)> prepare;
        Bytes message;
    };
    const Case cases[] = {
        {"lone player 1 starts a waiting match", &c, 1, waiting, START_MESSAGE},
        {"player 2 restarts a running match", &b, 0, played, START_MESSAGE},
        {"player 1 restarts a match that is over", &a, 0, over, START_MESSAGE},
        {"only the identifier is read", &b, 0, played, Bytes{ID_START_MATCH}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Runs before the snapshot, so the expectation for the other matches includes what earlier
        // cases did to them.
        tc.prepare(tc.match);
        Snapshot expected = snapshotOf(server);
        // The whole record goes back to the initial layout: scores, bricks, ball and paddles. The
        // marked score of 100 + k disappears with them.
        expected.matches[tc.match] = initialLayout().matches[tc.match];
        expected.matches[tc.match].inPlay = 1;
        expected.matches[tc.match].gameOver = 0;
        // The speed lies outside the record and needs its own reset; the played match had reached
        // 9.4.
        expected.ballSpeed[tc.match] = 5.0f;
        tc.sender->send(tc.message);
        ASSERT_TRUE(net.settle(*tc.sender));
        expectMatchesEqual(server, expected);
    }
}

TEST_F(ServerNetworkTest, ShortMessagesAndUnseatedSendersChangeNothing) {
    LoopbackPlayer& seated = net.connectPlayer();
    LoopbackPlayer& unseated = net.connectPlayer();
    // As if this player's seat belonged to someone else: it is seated nowhere now.
    server.seats[0].player2Address = RakNet::SystemAddress("127.0.0.1", 1);
    server.restartMatch(0);
    // A restart would wipe this score. Without it, a wrongly accepted start request would leave
    // the freshly restarted match looking unchanged.
    server.matches[0].player1.score = 7;
    const Snapshot before = snapshotOf(server);
    const size_t linesBefore = net.consoleLines().size();

    struct Case {
        const char* name;
        LoopbackPlayer* sender;
        Bytes message;
    };
    // A full position message is 9 bytes: the identifier and two 4-byte floats. The bytes 0, 0,
    // 0x48, 0x43 are 200.0 in little-endian order, so x is complete in two of the cases and only y
    // is cut.
    const Case cases[] = {
        {"position: identifier only", &seated, {ID_PADDLE_POSITION}},
        {"position: x only", &seated, {ID_PADDLE_POSITION, 0, 0, 0x48, 0x43}},
        {"position: one byte short", &seated, {ID_PADDLE_POSITION, 0, 0, 0x48, 0x43, 0, 0, 0x48}},
        {"time stamp without an identifier", &seated, {TIMESTAMP_MARKER, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"time-stamped position, short", &seated, {TIMESTAMP_MARKER, 1, 2, 3, 4, 5, 6, 7, 8, ID_PADDLE_POSITION, 1, 2}},
        {"position from nobody seated", &unseated, positionMessage(1.0f, 2.0f)},
        {"start from nobody seated", &unseated, START_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.sender->send(c.message);
        ASSERT_TRUE(net.settle(*c.sender));
        expectMatchesEqual(server, before);
    }
    // Nothing printed but the markers.
    const std::vector<std::string> lines = net.consoleLines();
    // Each settle call leaves one line starting with "settled-", hence one extra line per case and
    // no other output.
    ASSERT_EQ(lines.size(), linesBefore + std::size(cases));
    for (size_t i = linesBefore; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("settled-", 0), 0u) << lines[i];
    // The one message is the seat reply from connecting.
    EXPECT_EQ(seated.gameMessages().size(), 1u) << "nothing is answered";
    EXPECT_EQ(unseated.gameMessages().size(), 1u) << "nothing is answered";
}

TEST_F(ServerNetworkTest, UnknownMessagesArePrintedWithControlBytesEscaped) {
    LoopbackPlayer& player = net.connectPlayer();
    const Snapshot before = snapshotOf(server);
    struct Case {
        Bytes message;
        std::string line;
    };
    // Copies exactly the characters of the view, with no terminating zero added. The case with a
    // zero inside passes the length 14 (5 + 1 + 8), since a view made from the bare literal would
    // end at that zero.
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // Bytes outside printable ASCII come out as \x and two hex digits: 200 is 0xc8. Tab, CR and LF
    // are escaped too, so a message cannot spread over several console lines, and the backslash
    // becomes \x5c, so that a typed "\x07" cannot pass for an escaped byte.
    const Case cases[] = {
        {text("hello, operator"), "hello, operator"},
        {text(std::string_view("up to\0the zero", 14)), "up to"},
        // A terminal title sequence behind a word (a leading 0x1b would be ID_TIMESTAMP, whose
        // time the peer converts to our clock).
        {text("title \x1b]0;owned\x07\x1b[2J"), "title \\x1b]0;owned\\x07\\x1b[2J"},
        {Bytes{200, 'a', 0xff, 0x7f, '\t', '\r', '\n', '\\'}, "\\xc8a\\xff\\x7f\\x09\\x0d\\x0a\\x5c"},
        // The server's own messages sent back: 138, then inPlay 0 ends the text.
        {asMessage(server.matches[0], ID_MATCH_STATE), "\\x8a"},
        {asMessage(server.matches[0], ID_ASSIGN_PLAYER1), "\\x88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Counted before sending: the old count is also the index of the first new line.
        const size_t linesBefore = net.consoleLines().size();
        player.send(c.message);
        // No settle is needed, as the message under test prints a line of its own.
        ASSERT_TRUE(net.pumpUntil([&] { return net.consoleLines().size() > linesBefore; }));
        EXPECT_EQ(net.consoleLines()[linesBefore], c.line);
    }
    expectMatchesEqual(server, before);
    EXPECT_EQ(player.gameMessages().size(), 1u) << "nothing is answered";
}

TEST_F(ServerNetworkTest, TheNinthPlayerGetsNoSeatAndIsDisconnected) {
    for (int i = 0; i < 8; ++i) net.connectPlayer();
    // Each second player moves nextSeat on, so eight players bring it to 8 / 2 = 4, one past the
    // last pair.
    ASSERT_EQ(server.nextSeat, 4);
    SeatPair seatsBefore[MATCH_COUNT];
    std::copy(std::begin(server.seats), std::end(server.seats), seatsBefore);

    // Passes false because this player will get no seat reply.
    LoopbackPlayer& ninth = net.connectPlayer(false);
    EXPECT_TRUE(ninth.gameMessages().empty());
    EXPECT_TRUE(net.printed("New connection from " + ninth.addressText()));
    EXPECT_TRUE(net.printed("No free seat for " + ninth.addressText() + "; connection closed."));
    // A refused player must not move nextSeat on.
    EXPECT_EQ(server.nextSeat, 4);
    for (int k = 0; k < MATCH_COUNT; ++k) {
        EXPECT_EQ(server.seats[k].player1Address, seatsBefore[k].player1Address);
        EXPECT_EQ(server.seats[k].player2Address, seatsBefore[k].player2Address);
    }
}

TEST_F(ServerNetworkTest, AReturningPlayerIsSeatedAgainAndHoldsBothSeats) {
    markMatches(server);
    LoopbackPlayer& a = net.connectPlayer();  // pair 0, player 1
    LoopbackPlayer& b = net.connectPlayer();  // pair 0, player 2
    // Kept as a copy from the first connection, to compare with the seats after A has left and
    // returned.
    const RakNet::SystemAddress aAddress = a.address();

    // A leaves; the seat stays A's.
    a.peer->CloseConnection(RakNet::SystemAddress("127.0.0.1", net.port), true);
    ASSERT_TRUE(net.pumpUntil([&] { return net.printed("ID_DISCONNECTION_NOTIFICATION from " + a.addressText()); }));
    EXPECT_EQ(server.seats[0].player1Address, aAddress);
    // Still 1 from filling pair 0: leaving does not turn the counter back.
    EXPECT_EQ(server.nextSeat, 1);

    // A comes back from the same address and port: a new player, in the next free seat.
    ASSERT_TRUE(net.pumpUntil([&] { return a.connect(net.port, ServerWithPlayers::PASSWORD); }))
        << "the client peer did not free its connection";
    // The reply from the first seating still counts, so the new one is the second, at index 1.
    ASSERT_TRUE(net.pumpUntil([&] { return a.count(ID_ASSIGN_PLAYER1) == 2; }));
    EXPECT_TRUE(sameRecord(a.received(ID_ASSIGN_PLAYER1)[1], asMessage(server.matches[1], ID_ASSIGN_PLAYER1)));
    EXPECT_EQ(server.seats[0].player1Address, aAddress);
    EXPECT_EQ(server.seats[1].player1Address, aAddress);
    // A took only the player 1 half of pair 1, whose other half is still open.
    EXPECT_EQ(server.nextSeat, 1);

    // Its states: both matches; the partner still gets match 0.
    server.broadcastStates();
    // A holds a seat in two matches and gets one state for each; B gets one.
    ASSERT_TRUE(net.pumpUntil([&] { return a.count(ID_MATCH_STATE) == 2 && b.count(ID_MATCH_STATE) == 1; }));
    const std::vector<Bytes> aStates = a.received(ID_MATCH_STATE);
    // Relies on match 0's state arriving before match 1's. The marked scores 100 and 101 would
    // reveal a swap or a duplicate.
    EXPECT_TRUE(sameRecord(aStates[0], asMessage(server.matches[0], ID_MATCH_STATE)));
    EXPECT_TRUE(sameRecord(aStates[1], asMessage(server.matches[1], ID_MATCH_STATE)));
    EXPECT_TRUE(sameRecord(b.received(ID_MATCH_STATE)[0], asMessage(server.matches[0], ID_MATCH_STATE)));

    // Its position goes into both matches, its start request restarts both.
    a.send(positionMessage(200.0f, 55.0f));
    ASSERT_TRUE(net.settle(a));
    for (int k : {0, 1}) {
        // The braces make a plain float copy, since EXPECT_EQ takes its arguments by reference.
        EXPECT_EQ(float{server.matches[k].player1.paddleY}, 55.0f) << "match " << k;
        // The height player 2's paddle starts at: A holds only player 1 seats and must not move
        // it.
        EXPECT_EQ(float{server.matches[k].player2.paddleY}, 334.0f) << "match " << k;
    }
    a.send(START_MESSAGE);
    ASSERT_TRUE(net.settle(a));
    EXPECT_EQ(server.matches[0].inPlay, 1);
    EXPECT_EQ(server.matches[1].inPlay, 1);
    // A has no seat in match 2, so its request must not start that one.
    EXPECT_EQ(server.matches[2].inPlay, 0);
}

TEST_F(ServerNetworkTest, UpdateAppliesMessagesStepsAndBroadcastsTheSteppedState) {
    LoopbackPlayer& player = net.connectPlayer();
    // Not settled on purpose: the start request has to be taken in by update() in the loop below.
    player.send(START_MESSAGE);
    // Frames at 60 a second, as the program runs them: one step each, a broadcast when due.
    const float serveX = initialLayout().matches[0].ball.x;
    const float serveVx = initialLayout().matches[0].ball.vx;
    auto runningStates = [&] {
        int n = 0;
        // Byte 1 is inPlay, right behind the identifier. The size is tested first so that a
        // shorter message is not read past its end, and the comparison adds 0 or 1.
        for (const Bytes& state : player.received(ID_MATCH_STATE)) n += state.size() > 1 && state[1] == 1;
        return n;
    };
    int steps = 0;
    int frames = 0;
    auto frame = std::chrono::steady_clock::now();
    // Before step 41 the ball meets player 2's paddle and turns.
    while (runningStates() < 3 && steps < 38 && ++frames < 600) {
        server.update();
        // Frames before the start request takes effect are not counted, so steps is an upper limit
        // for the checks below.
        if (server.matches[0].inPlay) ++steps;
        player.drain();
        // The deadline moves on by a fixed amount instead of from the current time, so a late
        // wake-up does not add up over the frames.
        frame += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(frame);
    }
    ASSERT_GE(runningStates(), 3) << "after " << steps << " steps";
    // The states after the start carry the ball as the steps left it, serve after serve:
    // 7 pixels a step, never the unstepped centre (the step comes before the broadcast).
    float lastX = serveX;
    for (const Bytes& state : player.received(ID_MATCH_STATE)) {
        MatchState record;
        // Must hold before the memcpy, which reads a whole record from the message.
        ASSERT_EQ(state.size(), sizeof record);
        std::memcpy(&record, state.data(), sizeof record);
        // States sent before the start carry the waiting match and say nothing about steps.
        if (!record.inPlay) continue;
        // Turns the distance from the serve into a step count: at 7 pixels a step, a ball 21
        // pixels on gives 21 / 7 = 3. A fraction would mean that the ball moved by something other
        // than whole steps.
        const float stepsTaken = (record.ball.x - serveX) / serveVx;
        EXPECT_EQ(stepsTaken, std::round(stepsTaken)) << float{record.ball.x};
        // A broadcast made before the first step would give 0 here.
        EXPECT_GE(stepsTaken, 1.0f);
        EXPECT_LE(stepsTaken, float(steps));
        // Strictly greater, so each running state has to be at least one step newer than the one
        // before it.
        EXPECT_GT(float{record.ball.x}, lastX);
        lastX = record.ball.x;
    }
    // The start request and the steps must leave the neighbouring match waiting.
    EXPECT_EQ(server.matches[1].inPlay, 0);
}

}  // namespace
