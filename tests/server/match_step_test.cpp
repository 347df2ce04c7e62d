// One simulation step of a match: contacts, bounces, bricks, edges, speed, latch and the end.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "GameServer.h"
#include "MatchRules.h"

namespace {

// The record is packed, so its 4-byte fields may sit at odd addresses: the checks take them
// by value (unary +) instead of binding references to them.

const double PI = 4.0 * std::atan(1.0);
const FieldSize FIELD{1024.0f, 512.0f, 384.0f};
// cos and sin of 45 degrees as the bounce computes them: from the 32-bit angle, rounded.
constexpr float DIAGONAL = 0.70710677f;

std::vector<uint8_t> bytesOf(const MatchState& state) {
    const auto* p = reinterpret_cast<const uint8_t*>(&state);
    return {p, p + sizeof state};
}

// A running match in its initial layout (player 1's paddle at 200, 334; player 2's at 804, 334).
class MatchStepTest : public testing::Test {
protected:
    MatchState match{};
    float ballSpeed = 0.0f;

    void SetUp() override {
        layOutMatch(match, ballSpeed, FIELD);
        match.inPlay = 1;
    }
    void step() { stepMatch(match, ballSpeed, PI); }
    // The ball before the move; all figures used are exact in 32-bit floats.
    void placeBall(float x, float y, float vx, float vy) { match.ball = BallState{x, y, vx, vy, 0, {0, 0, 0}}; }
};

TEST_F(MatchStepTest, ServeFirstTouchesPlayer2sPaddleInStep41AndLeavesHorizontally) {
    for (int i = 1; i <= 40; ++i) {
        step();
        ASSERT_EQ(ballSpeed, 5.0f) << "step " << i;
    }
    EXPECT_EQ(+match.ball.x, 782.0f);

    step();
    EXPECT_EQ(+match.ball.x, 789.0f);
    EXPECT_EQ(+match.ball.y, 374.0f);
    EXPECT_EQ(+match.ball.vx, -5.2f);
    EXPECT_EQ(+match.ball.vy, 0.0f);
    EXPECT_TRUE(std::signbit(match.ball.vy));
    EXPECT_EQ(ballSpeed, 5.2f);
    EXPECT_EQ(match.ball.hitLatch, 0);  // set by the bounce, released at the end of the step

    step();
    EXPECT_EQ(+match.ball.x, 783.8f);
    EXPECT_EQ(+match.ball.vx, -5.2f);
    EXPECT_EQ(ballSpeed, 5.2f);
}

struct BounceCase {
    std::string name;
    BallState ball;  // before the move
    float vx, vy;    // after the step
};

class BounceAngle : public MatchStepTest, public testing::WithParamInterface<BounceCase> {};

TEST_P(BounceAngle, LeavesByTheOffsetFromTheTargetsCentre) {
    match.ball = GetParam().ball;
    step();
    EXPECT_EQ(+match.ball.vx, GetParam().vx);
    EXPECT_EQ(+match.ball.vy, GetParam().vy);
    EXPECT_EQ(ballSpeed, 5.2f);
}

constexpr float S = 5.2f;  // the speed after one contact from the start
// Ball centre 37.5 above or below player 2's paddle centre (384): y 336.5 or 411.5.
INSTANTIATE_TEST_SUITE_P(
    MatchStep, BounceAngle,
    testing::Values(
        BounceCase{"AboveComingRight", {782, 336.5f, 7, 0, 0, {}}, -(DIAGONAL * S), -(DIAGONAL * S)},
        BounceCase{"BelowComingRight", {782, 411.5f, 7, 0, 0, {}}, -(DIAGONAL * S), DIAGONAL * S},
        BounceCase{"AboveComingLeft", {822, 336.5f, -7, 0, 0, {}}, DIAGONAL * S, -(DIAGONAL * S)},
        BounceCase{"Player1PaddleAboveComingLeft", {217, 336.5f, -7, 0, 0, {}}, DIAGONAL * S, -(DIAGONAL * S)},
        // Brick k 12 of player 2 at (914, 34), centre 71.5: ball centre 37.5 above it.
        BounceCase{"BrickAboveComingRight", {893, 24, 7, 0, 0, {}}, -(DIAGONAL * S), -(DIAGONAL * S)},
        // Off-centre figures as the 32-bit angle gives them (the 64-bit one differs in vy).
        BounceCase{"OffCentreAbove", {782, 350, 7, 0, 0, {}}, -4.55679464f, -2.50511885f},
        BounceCase{"OffCentreBelow", {782, 390, 7, 0, 0, {}}, -4.91075706f, 1.71010637f},
        BounceCase{"StillBallLeavesToTheRight", {805, 374, 0, 0, 0, {}}, S, -0.0f}),
    [](const testing::TestParamInfo<BounceCase>& info) { return info.param.name; });

struct ContactCase {
    std::string name;
    float x, y;  // the ball, which does not move
    bool contact;
};

class ContactEdges : public MatchStepTest, public testing::WithParamInterface<ContactCase> {};

// A contact shows in the speed; the ball stands still so that only the box edges matter.
TEST_P(ContactEdges, EveryComparisonIsStrict) {
    placeBall(GetParam().x, GetParam().y, 0, 0);
    step();
    EXPECT_EQ(ballSpeed, GetParam().contact ? 5.2f : 5.0f);
}

// Player 2's paddle spans 804..824 across and 334..434 down; brick k 12 of player 2 spans
// 914..934 and 34..109.
INSTANTIATE_TEST_SUITE_P(MatchStep, ContactEdges,
                         testing::Values(ContactCase{"LeftEdgesEqual", 804, 374, false},
                                         ContactCase{"RightEdgeOnBoxLeft", 784, 374, false},
                                         ContactCase{"RightEdgeJustInside", 784.5f, 374, true},
                                         ContactCase{"LeftEdgeJustInside", 823.5f, 374, true},
                                         ContactCase{"LeftEdgeOnBoxRight", 824, 374, false},
                                         ContactCase{"BottomOnBoxTop", 794, 314, false},
                                         ContactCase{"BottomJustInside", 794, 314.5f, true},
                                         ContactCase{"TopsEqual", 794, 334, true},
                                         ContactCase{"BottomsEqual", 794, 414, true},
                                         ContactCase{"TopJustInside", 794, 433.5f, true},
                                         ContactCase{"TopOnBoxBottom", 794, 434, false},
                                         ContactCase{"BrickTopJustInside", 904, 108.5f, true},
                                         ContactCase{"TopOnBrickBottom", 904, 109, false}),
                         [](const testing::TestParamInfo<ContactCase>& info) { return info.param.name; });

struct EdgeCase {
    std::string name;
    BallState ball;  // before the move
    float vx, vy;    // after the step
    int score1, score2;
    float speed;
};

class FieldEdges : public MatchStepTest, public testing::WithParamInterface<EdgeCase> {};

TEST_P(FieldEdges, NegateTheComponentAndScoreWithoutMovingTheBallBack) {
    const EdgeCase& c = GetParam();
    match.ball = c.ball;
    step();
    EXPECT_EQ(+match.ball.x, c.ball.x + c.ball.vx);
    EXPECT_EQ(+match.ball.y, c.ball.y + c.ball.vy);
    EXPECT_EQ(+match.ball.vx, c.vx);
    EXPECT_EQ(+match.ball.vy, c.vy);
    EXPECT_EQ(+match.player1.score, c.score1);
    EXPECT_EQ(+match.player2.score, c.score2);
    EXPECT_EQ(ballSpeed, c.speed);
}

// y 120 lies in the gap between the first two brick rows (34..109 and 159..234).
INSTANTIATE_TEST_SUITE_P(
    MatchStep, FieldEdges,
    testing::Values(EdgeCase{"RightLimitCounts", {1000, 120, 4, 0, 0, {}}, -4, 0, 3, 0, 5.05f},
                    EdgeCase{"JustShortOfTheRightLimit", {999.5f, 120, 4, 0, 0, {}}, 4, 0, 0, 0, 5.0f},
                    EdgeCase{"RightEdgeIgnoresTheDirection", {1010, 120, -3, 0, 0, {}}, 3, 0, 3, 0, 5.05f},
                    EdgeCase{"LeftZeroDoesNotCount", {4, 120, -4, 0, 0, {}}, -4, 0, 0, 0, 5.0f},
                    EdgeCase{"PastTheLeftEdge", {2, 120, -7, 0, 0, {}}, 7, 0, 0, 3, 5.05f},
                    EdgeCase{"BottomLimitCounts", {500, 744, 0, 4, 0, {}}, 0, -4, 0, 0, 5.05f},
                    EdgeCase{"TopZeroDoesNotCount", {500, 4, 0, -4, 0, {}}, 0, -4, 0, 0, 5.0f},
                    EdgeCase{"PastTheTopEdge", {500, 4, 3, -5, 0, {}}, 3, 5, 0, 0, 5.05f},
                    EdgeCase{"BeyondTheCorner", {3, 3, -7, -7, 0, {}}, 7, 7, 0, 3, (5.0f + 0.05f) + 0.05f}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(MatchStepTest, BallPastTheLeftEdgeComesBackInTheNextStep) {
    placeBall(2, 120, -7, 0);
    step();
    EXPECT_EQ(+match.ball.x, -5.0f);
    step();
    EXPECT_EQ(+match.ball.x, 2.0f);
    EXPECT_EQ(+match.ball.vx, 7.0f);
    EXPECT_EQ(+match.player2.score, 3);
    EXPECT_EQ(ballSpeed, 5.05f);
}

TEST_F(MatchStepTest, ContactWhileLatchedOnlyRaisesTheSpeed) {
    placeBall(893, 24, 7, 0);  // into player 2's brick k 12
    match.ball.hitLatch = 1;
    step();
    EXPECT_EQ(ballSpeed, 5.2f);
    EXPECT_EQ(+match.ball.vx, 7.0f);
    EXPECT_EQ(+match.ball.vy, 0.0f);
    EXPECT_EQ(match.player2.brickAlive[0][2], 1);
    EXPECT_EQ(+match.player1.score, 0);
    EXPECT_EQ(match.ball.hitLatch, 1);  // held into the next step
}

TEST_F(MatchStepTest, LatchIsReleasedAtTheEndOfAStepWithNoBlockedContact) {
    placeBall(500, 120, 7, 0);
    match.ball.hitLatch = 1;
    step();
    EXPECT_EQ(match.ball.hitLatch, 0);
    EXPECT_EQ(ballSpeed, 5.0f);
}

// A client may put its paddle anywhere: two paddles in one place give one bounce and one
// blocked contact in the same step.
TEST_F(MatchStepTest, SecondContactInTheSameStepIsBlockedByTheFirstBounce) {
    match.player1.paddleX = 804;
    placeBall(782, 374, 7, 0);
    step();
    EXPECT_EQ(+match.ball.vx, -5.2f);
    EXPECT_EQ(ballSpeed, 5.2f + 0.2f);
    EXPECT_EQ(match.ball.hitLatch, 1);

    step();  // clear of both paddles
    EXPECT_EQ(match.ball.hitLatch, 0);
}

TEST_F(MatchStepTest, BallStillOverlappingAfterABounceBouncesAgain) {
    placeBall(803, 374, 7, 0);
    step();  // at 810
    EXPECT_EQ(+match.ball.vx, -5.2f);
    step();  // at 804.8, still inside the paddle's span
    EXPECT_EQ(+match.ball.vx, 5.2f + 0.2f);
    EXPECT_EQ(ballSpeed, 5.2f + 0.2f);
}

TEST_F(MatchStepTest, BrokenBrickIsPassedThrough) {
    match.player1.brickAlive[2][2] = 0;  // k 14, at (90, 284)
    placeBall(100, 300, -7, 0);
    for (float x : {93.0f, 86.0f, 79.0f, 72.0f}) {
        step();
        EXPECT_EQ(+match.ball.x, x);
        EXPECT_EQ(+match.ball.vx, -7.0f);
    }
    EXPECT_EQ(ballSpeed, 5.0f);
    EXPECT_EQ(+match.player2.score, 0);
}

TEST_F(MatchStepTest, StandingBrickBreaksAndScoresForTheOpponent) {
    placeBall(107, 24, -7, 0);  // into player 1's brick k 12 (column 2, row 0) at (90, 34)
    step();
    EXPECT_EQ(match.player1.brickAlive[0][2], 0);
    EXPECT_EQ(+match.player2.score, 1);
    EXPECT_EQ(+match.player1.score, 0);
    EXPECT_GT(+match.ball.vx, 0.0f);
    for (int row = 0; row < BRICK_ROWS; ++row) {
        for (int column = 0; column < BRICK_COLUMNS; ++column) {
            if (row != 0 || column != 2) {
                EXPECT_EQ(match.player1.brickAlive[row][column], 1);
            }
            EXPECT_EQ(match.player2.brickAlive[row][column], 1);
        }
    }
}

// Figures at and around the cap of 12.
struct SpeedCase {
    std::string name;
    float speedBefore;
    BallState ball;
    float speedAfter;
    float vxAfter;
};

class SpeedCap : public MatchStepTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedCap, BallLeavesWithTheRaisedSpeedAndTheSpeedIsCappedAfter) {
    ballSpeed = GetParam().speedBefore;
    match.ball = GetParam().ball;
    step();
    EXPECT_EQ(ballSpeed, GetParam().speedAfter);
    EXPECT_EQ(+match.ball.vx, GetParam().vxAfter);
}

INSTANTIATE_TEST_SUITE_P(
    MatchStep, SpeedCap,
    testing::Values(SpeedCase{"BounceAtTheCap", 12.0f, {782, 374, 7, 0, 0, {}}, 12.0f, -12.2f},
                    SpeedCase{"BounceOverTheCap", 11.9f, {782, 374, 7, 0, 0, {}}, 12.0f, -(11.9f + 0.2f)},
                    SpeedCase{"BounceBelowTheCap", 11.7f, {782, 374, 7, 0, 0, {}}, 11.7f + 0.2f, -(11.7f + 0.2f)},
                    SpeedCase{"EdgeOverTheCap", 11.98f, {1000, 120, 4, 0, 0, {}}, 12.0f, -4.0f}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

enum class Event { None, RightEdge, LeftEdge, Player2Brick, Player1Brick };

BallState ballFor(Event event) {
    switch (event) {
        case Event::RightEdge: return {1000, 120, 4, 0, 0, {}};
        case Event::LeftEdge: return {2, 120, -7, 0, 0, {}};
        case Event::Player2Brick: return {893, 24, 7, 0, 0, {}};   // player 2's column 2, row 0
        case Event::Player1Brick: return {107, 24, -7, 0, 0, {}};  // player 1's column 2, row 0
        case Event::None: break;
    }
    return {502, 374, 7, 0, 0, {}};
}

struct EndCase {
    std::string name;
    int score1, score2;
    Event event;
    int score1After, score2After;
    bool ends;
};

class MatchEnd : public MatchStepTest, public testing::WithParamInterface<EndCase> {};

TEST_P(MatchEnd, AScoreOf50OrMoreEndsTheMatchAtTheEndOfTheStep) {
    const EndCase& c = GetParam();
    match.player1.score = c.score1;
    match.player2.score = c.score2;
    match.ball = ballFor(c.event);
    step();
    EXPECT_EQ(+match.player1.score, c.score1After);
    EXPECT_EQ(+match.player2.score, c.score2After);
    EXPECT_EQ(match.inPlay, c.ends ? 0 : 1);
    EXPECT_EQ(match.gameOver, c.ends ? 1 : 0);

    if (c.ends) {  // an ended match is stepped no more
        const std::vector<uint8_t> before = bytesOf(match);
        const float speed = ballSpeed;
        step();
        EXPECT_EQ(bytesOf(match), before);
        EXPECT_EQ(ballSpeed, speed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    MatchStep, MatchEnd,
    testing::Values(EndCase{"FortyNinePlusThree", 49, 0, Event::RightEdge, 52, 0, true},
                    EndCase{"ExactlyFiftyByABrick", 10, 49, Event::Player1Brick, 10, 50, true},
                    EndCase{"ExactlyFiftyByAnEdge", 0, 47, Event::LeftEdge, 0, 50, true},
                    EndCase{"FortyNineGoesOn", 48, 48, Event::Player2Brick, 49, 48, false},
                    EndCase{"FiftyAlreadyEndsOnTheNextStep", 50, 0, Event::None, 50, 0, true}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

struct BackColumnCase {
    std::string name;
    bool player1sWall;
    BallState ball;  // into row 0 of the given column
    int column;
    bool ends;
};

class BackColumn : public MatchStepTest, public testing::WithParamInterface<BackColumnCase> {};

// Rows 1 to 5 of the back column are already gone; the ball breaks a brick of row 0.
TEST_P(BackColumn, EitherPlayersBackColumnGoneEndsTheMatch) {
    const BackColumnCase& c = GetParam();
    PlayerState& wall = c.player1sWall ? match.player1 : match.player2;
    for (int row = 1; row < BRICK_ROWS; ++row) wall.brickAlive[row][0] = 0;
    match.ball = c.ball;
    step();
    EXPECT_EQ(wall.brickAlive[0][c.column], 0);
    EXPECT_EQ(match.player1.score + match.player2.score, 1);
    EXPECT_EQ(match.inPlay, c.ends ? 0 : 1);
    EXPECT_EQ(match.gameOver, c.ends ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    MatchStep, BackColumn,
    testing::Values(BackColumnCase{"Player1LastBackBrick", true, {22, 24, -7, 0, 0, {}}, 0, true},
                    BackColumnCase{"Player2LastBackBrick", false, {983, 24, 7, 0, 0, {}}, 0, true},
                    BackColumnCase{"Player1FrontBrickOnly", true, {107, 24, -7, 0, 0, {}}, 2, false},
                    BackColumnCase{"Player2FrontBrickOnly", false, {893, 24, 7, 0, 0, {}}, 2, false}),
    [](const testing::TestParamInfo<BackColumnCase>& info) { return info.param.name; });

TEST_F(MatchStepTest, MatchNotInPlayIsUntouchedSpeedIncluded) {
    for (uint8_t gameOver : {0, 1}) {
        match.inPlay = 0;
        match.gameOver = gameOver;
        placeBall(782, 374, 7, 0);  // would touch a paddle
        ballSpeed = 7.5f;
        const std::vector<uint8_t> before = bytesOf(match);
        step();
        EXPECT_EQ(bytesOf(match), before);
        EXPECT_EQ(ballSpeed, 7.5f);
    }
}

TEST(StepMatches, StepsOnlyTheRunningMatches) {
    GameServer server{GameServer::WithoutNetwork{}};
    server.restartMatch(1);
    server.restartMatch(3);
    server.matches[3].inPlay = 1;
    server.matches[2].gameOver = 1;
    std::vector<std::vector<uint8_t>> before;
    for (const MatchState& m : server.matches) before.push_back(bytesOf(m));

    server.stepMatches();
    EXPECT_EQ(bytesOf(server.matches[0]), before[0]);
    EXPECT_EQ(bytesOf(server.matches[2]), before[2]);
    EXPECT_EQ(+server.matches[1].ball.x, 509.0f);
    EXPECT_EQ(+server.matches[3].ball.x, 509.0f);
}

}  // namespace
