// The match members of GameServer: construction without a network, the initial layout, and
// the two resets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "GameServer.h"
#include "MatchRules.h"
#include "Messages.h"

namespace {

// The record is packed, so its 4-byte fields may sit at odd addresses: the checks take them
// by value (unary +) instead of binding references to them.

std::vector<uint8_t> bytesOf(const MatchState& state) {
    // The copy takes in padding as well as fields, so comparing two of them catches stray writes
    // that checks field by field would miss.
    const auto* p = reinterpret_cast<const uint8_t*>(&state);
    return {p, p + sizeof state};
}

// Indexed by column, with column 0 at the player's own edge of the field and column 2 nearest the
// middle. Player 2's wall mirrors player 1's: bricks are 20 wide, so 1024 - 10 - 20 = 994.
constexpr float PLAYER1_BRICK_X[BRICK_COLUMNS] = {10, 50, 90};
constexpr float PLAYER2_BRICK_X[BRICK_COLUMNS] = {994, 954, 914};
// Rows are 125 apart, a brick 75 high and a gap of 50; the last is at 34 + 5 * 125 = 659.
constexpr float BRICK_Y[BRICK_ROWS] = {34, 159, 284, 409, 534, 659};

// Every field the layout writes, against the figures of the 1024 x 768 field.
void expectInitialLayout(const MatchState& match, float ballSpeed) {
    EXPECT_EQ(match.messageId, ID_MATCH_STATE);
    EXPECT_EQ(+match.player1.paddleX, 200.0f);
    EXPECT_EQ(+match.player1.paddleY, 334.0f);
    EXPECT_EQ(+match.player2.paddleX, 804.0f);
    EXPECT_EQ(+match.player2.paddleY, 334.0f);
    for (const PlayerState* player : {&match.player1, &match.player2}) {
        const float* columnX = player == &match.player1 ? PLAYER1_BRICK_X : PLAYER2_BRICK_X;
        EXPECT_EQ(+player->paddleVelocity, 0.0f);
        EXPECT_EQ(+player->score, 0);
        for (int k = 0; k < BRICK_COUNT; ++k) {
            // brickPos is flat and runs down one column after another, while brickAlive is indexed
            // by row, then column. For k 13 the row is 13 % 6 = 1 and the column 13 / 6 = 2, so
            // player 1's brick lies at (90, 159).
            const int row = k % BRICK_ROWS;
            const int column = k / BRICK_ROWS;
            EXPECT_EQ(player->brickAlive[row][column], 1) << "k " << k;
            EXPECT_EQ(+player->brickPos[k].x, columnX[column]) << "k " << k;
            EXPECT_EQ(+player->brickPos[k].y, BRICK_Y[row]) << "k " << k;
        }
    }
    // Positions are top left corners: the ball is 20 across, so centring it on (512, 384) gives
    // (502, 374).
    EXPECT_EQ(+match.ball.x, 502.0f);
    EXPECT_EQ(+match.ball.y, 374.0f);
    // The serve's velocity is separate from ballSpeed: the ball covers 7 a step until its first
    // bounce, which sets the velocity from the raised speed.
    EXPECT_EQ(+match.ball.vx, 7.0f);
    EXPECT_EQ(+match.ball.vy, 0.0f);
    EXPECT_EQ(match.ball.hitLatch, 0);
    EXPECT_EQ(ballSpeed, 5.0f);
}

TEST(MatchLayout, ServerWithoutNetworkHoldsFourWaitingMatchesInTheInitialLayout) {
    GameServer server{GameServer::WithoutNetwork{}};
    EXPECT_EQ(server.peer, nullptr);
    EXPECT_EQ(server.nextSeat, 0);
    EXPECT_EQ(server.pi, 3.141592653589793);
    EXPECT_EQ(server.fieldWidth, 1024.0f);
    EXPECT_EQ(server.fieldHeight, 768.0f);
    EXPECT_EQ(server.centerX, 512.0f);
    EXPECT_EQ(server.centerY, 384.0f);
    for (int m = 0; m < MATCH_COUNT; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(server.seats[m].player1Address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        EXPECT_EQ(server.seats[m].player2Address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        const MatchState& match = server.matches[m];
        expectInitialLayout(match, server.ballSpeed[m]);
        // Construction lays the matches out but starts none of them; restartMatch is what sets
        // inPlay.
        EXPECT_EQ(match.inPlay, 0);
        EXPECT_EQ(match.gameOver, 0);
        // Nothing writes the padding (or the seat flags, which only copies carry) after
        // construction zeroed it.
        EXPECT_EQ(match.player1.seatFree | match.player1.padding[0], 0);
        // The OR is 0 only if each byte in it is 0, so one check covers them all.
        EXPECT_EQ(match.player2.seatFree | match.player2.padding[0], 0);
        EXPECT_EQ(match.ball.padding[0] | match.ball.padding[1] | match.ball.padding[2], 0);
    }
}

TEST(MatchLayout, BrickCornersAtBothEndsOfTheWalls) {
    GameServer server{GameServer::WithoutNetwork{}};
    const BrickPosition p1First = server.matches[0].player1.brickPos[0];
    // k 17 is row 17 % 6 = 5 of column 17 / 6 = 2, the bottom brick of the column nearest the
    // middle.
    const BrickPosition p2Last = server.matches[0].player2.brickPos[17];
    EXPECT_EQ(+p1First.x, 10.0f);
    EXPECT_EQ(+p1First.y, 34.0f);
    EXPECT_EQ(+p2Last.x, 914.0f);
    EXPECT_EQ(+p2Last.y, 659.0f);
}

// The layout writes its fields from the field size alone: whatever the record held before,
// the result is the same, and inPlay, gameOver and the padding keep their bytes.
TEST(MatchLayout, LayoutReadsNothingOfTheRecordAndLeavesPhaseAndPaddingAlone) {
    // Width, then the centre's x and y; the height itself is not passed.
    const FieldSize field{1024.0f, 512.0f, 384.0f};
    MatchState filled[2];
    float speeds[2] = {-3.0f, 100.0f};
    // A field the layout skipped would keep its fill pattern and fail the layout check. Two
    // different patterns, and two starting speeds other than 5, also show up a result that depends
    // on the old contents.
    std::memset(&filled[0], 0xAB, sizeof filled[0]);
    std::memset(&filled[1], 0x7F, sizeof filled[1]);
    for (int i = 0; i < 2; ++i) {
        layOutMatch(filled[i], speeds[i], field);
        expectInitialLayout(filled[i], speeds[i]);
    }
    EXPECT_EQ(filled[0].inPlay, 0xAB);
    EXPECT_EQ(filled[0].gameOver, 0xAB);
    EXPECT_EQ(filled[0].player2.padding[0], 0xAB);
    EXPECT_EQ(filled[0].ball.padding[0], 0xAB);
    EXPECT_EQ(filled[1].player1.seatFree, 0x7F);
}

TEST(MatchLayout, LayoutFollowsTheFieldMembers) {
    MatchState match{};
    float speed = 0.0f;
    // A field of another size tells offsets from fixed numbers. Paddles start 50 above the centre,
    // 300 - 50 = 250, and player 2's is 220 from the right edge, 800 - 220 = 580. The first brick
    // row is 350 above the centre, which gives -50 here: the layout does not clamp to the field.
    layOutMatch(match, speed, FieldSize{800.0f, 400.0f, 300.0f});
    EXPECT_EQ(+match.player1.paddleY, 250.0f);
    EXPECT_EQ(+match.player2.paddleX, 580.0f);
    EXPECT_EQ(+match.player2.brickPos[0].x, 770.0f);
    EXPECT_EQ(+match.player1.brickPos[0].y, -50.0f);
    EXPECT_EQ(+match.ball.x, 390.0f);
    EXPECT_EQ(+match.ball.y, 290.0f);
}

// A match well into play: scores 12 and 30, bricks broken, the ball moved, speed raised.
void playInto(GameServer& server, int m) {
    // inPlay and gameOver are left alone, so a caller that needs a certain phase sets it
    // separately.
    MatchState& match = server.matches[m];
    match.player1.score = 12;
    match.player2.score = 30;
    match.player1.brickAlive[0][0] = 0;
    match.player2.brickAlive[5][2] = 0;
    match.player2.brickAlive[3][1] = 0;
    match.player1.paddleY = 17.0f;
    match.player2.paddleY = 600.0f;
    // The latch is set too, so a reset that forgot to clear it would fail the layout check.
    match.ball = BallState{123.0f, 456.0f, -9.5f, 3.25f, 1, {0, 0, 0}};
    server.ballSpeed[m] = 9.8f;
}

TEST(MatchRestart, RunningMatchStartsOverFromTheInitialLayout) {
    GameServer server{GameServer::WithoutNetwork{}};
    // Matches wait after construction and stepMatches skips those not in play, so this first
    // restart is needed for the 30 steps to move anything.
    server.restartMatch(1);
    for (int i = 0; i < 30; ++i) server.stepMatches();
    playInto(server, 1);

    server.restartMatch(1);
    expectInitialLayout(server.matches[1], server.ballSpeed[1]);
    EXPECT_EQ(server.matches[1].inPlay, 1);
    EXPECT_EQ(server.matches[1].gameOver, 0);
}

TEST(MatchRestart, OverMatchRunsAgain) {
    GameServer server{GameServer::WithoutNetwork{}};
    playInto(server, 3);
    server.matches[3].inPlay = 0;
    server.matches[3].gameOver = 1;
    // 51 is past the 50 that ends a match: were the score to survive the restart, the next step
    // would end the match again.
    server.matches[3].player2.score = 51;

    server.restartMatch(3);
    expectInitialLayout(server.matches[3], server.ballSpeed[3]);
    EXPECT_EQ(server.matches[3].inPlay, 1);
    EXPECT_EQ(server.matches[3].gameOver, 0);
}

TEST(MatchRestart, TouchesNoOtherMatch) {
    GameServer server{GameServer::WithoutNetwork{}};
    for (int m : {0, 1, 3}) server.restartMatch(m);
    // The serve first meets a paddle in step 41, so 45 steps take the speed from 5 to 5.2. Match 1
    // keeps that state, which the last check of this test relies on; matches 0 and 3 are then
    // altered by hand into a running and a finished one.
    for (int i = 0; i < 45; ++i) server.stepMatches();  // past the first paddle contact
    playInto(server, 0);
    server.matches[3].inPlay = 0;
    server.matches[3].gameOver = 1;
    std::vector<std::vector<uint8_t>> before;
    std::vector<float> speedsBefore;
    for (int m = 0; m < MATCH_COUNT; ++m) {
        before.push_back(bytesOf(server.matches[m]));
        // ballSpeed lives in the server, outside MatchState, so the byte copies do not cover it.
        speedsBefore.push_back(server.ballSpeed[m]);
    }

    server.restartMatch(2);
    for (int m : {0, 1, 3}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(bytesOf(server.matches[m]), before[m]);
        EXPECT_EQ(server.ballSpeed[m], speedsBefore[m]);
    }
    EXPECT_EQ(server.matches[2].inPlay, 1);
    EXPECT_NE(server.ballSpeed[1], 5.0f);  // the others really were in a different state
}

TEST(MatchRestart, IndexOutsideTheFourMatchesChangesNothing) {
    GameServer server{GameServer::WithoutNetwork{}};
    // Were index 4 clamped to the last match, the restart would put this ball back at 502 and set
    // inPlay, and the bytes would differ.
    server.matches[3].ball.x = 1.0f;
    std::vector<std::vector<uint8_t>> before;
    for (const MatchState& m : server.matches) before.push_back(bytesOf(m));
    // -1 and 4 lie just outside the valid range 0 to 3.
    for (int index : {-1, 4, 1000}) server.restartMatch(index);
    for (int m = 0; m < MATCH_COUNT; ++m) EXPECT_EQ(bytesOf(server.matches[m]), before[m]);
}

TEST(MatchReset, ResetAllMatchesLaysOutAllFourAndKeepsTheirPhase) {
    GameServer server{GameServer::WithoutNetwork{}};
    // The matches now cover three phases: 0 is running, 2 will be over, and 1 and 3 still wait.
    server.restartMatch(0);
    playInto(server, 0);
    playInto(server, 2);
    server.matches[2].inPlay = 0;
    server.matches[2].gameOver = 1;

    server.resetAllMatches();
    for (int m = 0; m < MATCH_COUNT; ++m) {
        SCOPED_TRACE(m);
        expectInitialLayout(server.matches[m], server.ballSpeed[m]);
    }
    // Unlike restartMatch, the reset leaves the phase alone: a running match goes on from a fresh
    // serve at 0 to 0, while a finished one stays finished until it is restarted.
    EXPECT_EQ(server.matches[0].inPlay, 1);
    EXPECT_EQ(server.matches[0].gameOver, 0);
    EXPECT_EQ(server.matches[2].inPlay, 0);
    EXPECT_EQ(server.matches[2].gameOver, 1);
    EXPECT_EQ(server.matches[1].inPlay, 0);
    EXPECT_EQ(server.matches[1].gameOver, 0);
}

}  // namespace
