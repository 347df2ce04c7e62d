// The frame without a window: own paddle from the keys, the start key, and the ball and
// opponent paddle moved by their smoothers or by extrapolation.

#include <gtest/gtest.h>

#include <deque>

#include "ClientTestSupport.h"
#include "FakePeer.h"
#include "FrameLogic.h"

namespace {

// Keys that answer from a script, one answer per question, then the last one again.
class ScriptedKeys : public ClientKeys {
public:
    ScriptedKeys(std::deque<bool> up, std::deque<bool> down, bool space = false)
        : up(std::move(up)), down(std::move(down)), space(space) {}
    bool upHeld() override { return next(up); }
    bool downHeld() override { return next(down); }
    bool spaceHeld() override { return space; }
    std::deque<bool> up, down;
    bool space;

private:
    static bool next(std::deque<bool>& answers) {
        bool answer = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return answer;
    }
};

struct FrameTest : testing::Test {
    FrameTest() : client("201", "localhost", "200", "tulip", &peer) {}

    void seatAs(uint8_t id, const MatchState& rec) {
        MatchState copy = rec;
        copy.messageId = id;
        peer.deliver(bytesOf(copy));
        client.receiveMessages();
    }

    FakePeer peer;
    GameClient client;
};

TEST_F(FrameTest, OwnPaddleMovesFivePixelsAFrameWithinTheField) {
    struct Case {
        float startY;
        bool up, down;
        float y, velocity;
    } cases[] = {
        {334, true, false, 329, -5}, {334, false, true, 339, 5}, {334, false, false, 334, 0},
        {3, true, false, 0, -5},     {5, true, false, 0, -5},    {0, true, false, 0, -5},
        {665, false, true, 668, 5},  {663, false, true, 668, 5}, {668, false, true, 668, 5},
        {334, true, true, 334, 5},  // both held: back where it was, the velocity ends at +5
    };
    for (const Case& c : cases) {
        for (bool player1 : {true, false}) {
            FakePeer peer;
            GameClient client("201", "localhost", "200", "tulip", &peer);
            client.isPlayer1 = player1;
            client.setOwnVelocity(99.0f);
            OwnPaddle paddle;
            paddle.y = c.startY;
            ScriptedKeys keys({c.up}, {c.down});
            float x = player1 ? 200.0f : 804.0f;
            EXPECT_EQ(paddle.step(client, keys, x), c.y);
            EXPECT_EQ(paddle.y, c.y);
            const PlayerState& own = player1 ? client.state.player1 : client.state.player2;
            const PlayerState& other = player1 ? client.state.player2 : client.state.player1;
            EXPECT_EQ(+own.paddleX, x);
            EXPECT_EQ(+own.paddleY, c.y) << c.startY << " up " << c.up << " down " << c.down;
            EXPECT_EQ(+own.paddleVelocity, c.velocity) << c.startY << " up " << c.up << " down " << c.down;
            EXPECT_EQ(+other.paddleY, 0.0f);
        }
    }
}

TEST_F(FrameTest, KeysAreReadAgainForTheRestingVelocity) {
    // Up held at the first look, let go by the second: the paddle moved, the velocity ends at 0.
    OwnPaddle paddle;
    ScriptedKeys keys({true, false}, {false});
    EXPECT_EQ(paddle.step(client, keys, 804.0f), 329.0f);
    EXPECT_EQ(+client.state.player2.paddleVelocity, 0.0f);
}

TEST_F(FrameTest, SpaceStartsOnlyForPlayer2) {
    struct Case {
        bool player1, space, starts;
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}, {true, false, false}};
    for (const Case& c : cases) {
        client.isPlayer1 = c.player1;
        client.state.inPlay = 0;
        client.startRequested = false;
        applyStartKey(client, c.space);
        EXPECT_EQ(+client.state.inPlay, c.starts ? 1 : 0);
        EXPECT_EQ(client.startRequested, c.starts);
    }
}

// A server that reuses seats marks the partner's seat free: Space then asks for nothing.
TEST_F(FrameTest, SpaceAsksForNothingWhileThePartnersSeatIsFree) {
    seatAs(ID_ASSIGN_PLAYER2, sampleRecord(0));
    client.state.inPlay = 0;
    client.state.player1.seatFree = 1;
    applyStartKey(client, true);
    EXPECT_EQ(+client.state.inPlay, 0);
    EXPECT_FALSE(client.startRequested);
    client.state.player1.seatFree = 0;
    applyStartKey(client, true);
    EXPECT_TRUE(client.startRequested);
}

TEST_F(FrameTest, BallStandsStillWhileNotInPlayEvenWithATarget) {
    seatAs(ID_ASSIGN_PLAYER1, sampleRecord(0));
    client.state.inPlay = 0;
    client.ballSmoother.push({400.0f, 300.0f});
    client.timer->elapsedMs = 8.0;
    Point shown{123.0f, 456.0f};
    EXPECT_EQ(moveBall(client, shown), shown);
    EXPECT_TRUE(client.ballSmoother.hasTarget());
    EXPECT_EQ(+client.state.ball.x, 300.0f);
}

TEST_F(FrameTest, BallFollowsItsSmootherWithTheMeasuredFrameTime) {
    seatAs(ID_ASSIGN_PLAYER1, sampleRecord(0));  // ball at (300, 400), in play
    client.ballSmoother.push({400.0f, 300.0f});
    client.timer->elapsedMs = 1000.0 / 120.0;  // half a segment
    Point p = moveBall(client, {300.0f, 400.0f});
    EXPECT_FLOAT_EQ(p.x, 350.0f);
    EXPECT_FLOAT_EQ(p.y, 350.0f);
    EXPECT_EQ(+client.state.ball.x, p.x);
    EXPECT_EQ(+client.state.ball.y, p.y);
    p = moveBall(client, p);
    EXPECT_EQ(p, (Point{400.0f, 300.0f}));
    EXPECT_FALSE(client.ballSmoother.hasTarget());
}

TEST_F(FrameTest, BallWithoutATargetMovesByItsVelocityOncePerFrame) {
    seatAs(ID_ASSIGN_PLAYER2, sampleRecord(0));  // velocity (6, -3)
    Point p{100.0f, 200.0f};
    for (int frame = 0; frame < 3; ++frame) p = moveBall(client, p);
    EXPECT_EQ(p, (Point{118.0f, 191.0f}));
    EXPECT_EQ(+client.state.ball.x, 118.0f);
    EXPECT_EQ(+client.state.ball.y, 191.0f);
}

// With no record coming (the server gone), the extrapolated ball stops at the field's edges
// instead of running off it, and the view's tilt with it.
TEST_F(FrameTest, TheExtrapolatedBallStaysOnTheField) {
    seatAs(ID_ASSIGN_PLAYER1, sampleRecord(0));
    struct Case {
        float vx, vy;
        Point end;
    } cases[] = {{12, 7, {1004, 748}}, {-12, -7, {0, 0}}, {9, -3, {1004, 0}}, {-5, 11, {0, 748}}};
    for (const Case& c : cases) {
        client.state.ball.vx = c.vx;
        client.state.ball.vy = c.vy;
        Point p{502, 374};
        for (int frame = 0; frame < 600; ++frame) p = moveBall(client, p);  // ten seconds
        EXPECT_EQ(p, c.end) << c.vx << ", " << c.vy;
        EXPECT_EQ(+client.state.ball.x, c.end.x);
    }
}

TEST_F(FrameTest, OpponentPaddleFollowsItsSmootherWithTheRecordsX) {
    seatAs(ID_ASSIGN_PLAYER1, sampleRecord(0));  // opponent is player 2 at (804, 222)
    client.paddleSmoother.push({999.0f, 322.0f});  // the x of a target is not used
    client.timer->elapsedMs = 1000.0 / 120.0;
    for (bool inPlay : {false, true}) {
        client.state.inPlay = inPlay;
        Point p = moveOpponentPaddle(client, {804.0f, 222.0f});
        EXPECT_EQ(p.x, 804.0f);
        EXPECT_EQ(+client.state.player2.paddleX, 804.0f);
        EXPECT_EQ(+client.state.player2.paddleY, p.y);
        // Half a segment, then the rest: it moves while not in play too.
        EXPECT_FLOAT_EQ(p.y, inPlay ? 322.0f : 272.0f);
    }
}

TEST_F(FrameTest, OpponentPaddleWithoutATargetMovesByItsVelocityUnclamped) {
    MatchState rec = sampleRecord(0);
    rec.player1.paddleY = 2.0f;
    rec.player1.paddleVelocity = -5.0f;
    seatAs(ID_ASSIGN_PLAYER2, rec);  // opponent is player 1
    Point p{200.0f, 2.0f};
    p = moveOpponentPaddle(client, p);
    p = moveOpponentPaddle(client, p);
    EXPECT_EQ(p, (Point{200.0f, -8.0f}));
    EXPECT_EQ(+client.state.player1.paddleY, -8.0f);
}

TEST_F(FrameTest, AFrameRunsUpdateThenPaddleStartBallAndOpponent) {
    ManualClock clock;
    driveTimerBy(client, clock);
    MatchState rec = sampleRecord(0);
    rec.inPlay = 0;
    seatAs(ID_ASSIGN_PLAYER2, rec);
    OwnPaddle paddle;
    ShownPositions shown = initialPositions(false);
    EXPECT_EQ(shown.ownPaddle, (Point{804.0f, 334.0f}));
    EXPECT_EQ(shown.opponentPaddle, (Point{200.0f, 334.0f}));
    ScriptedKeys keys({false}, {true}, true);
    clock.advanceMs(40.0);
    runFrameLogic(client, paddle, keys, shown);
    // The update's due send went out before the paddle moved and before Space was seen.
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0].bytes, paddleBytes(804.0f, 222.0f));
    EXPECT_EQ(shown.ownPaddle, (Point{804.0f, 339.0f}));
    EXPECT_TRUE(client.startRequested);
    // Space set inPlay before the ball step, so the ball already moved by its velocity.
    EXPECT_EQ(shown.ball, (Point{508.0f, 371.0f}));
    clock.advanceMs(40.0);
    runFrameLogic(client, paddle, keys, shown);
    ASSERT_EQ(peer.sent.size(), 3u);
    EXPECT_EQ(peer.sent[1].bytes, paddleBytes(804.0f, 339.0f));
    EXPECT_EQ(peer.sent[2].bytes, (std::vector<uint8_t>{0x8C, 0, 0, 0}));
}

}  // namespace
