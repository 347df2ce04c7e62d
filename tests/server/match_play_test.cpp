// Whole matches played to their end by paddles that follow the ball, written into the same
// record fields that the players' position messages write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "GameServer.h"
#include "MatchRules.h"

namespace {

// The record is packed, so its 4-byte fields may sit at odd addresses: the checks take them
// by value (unary +) instead of binding references to them.

// Moves a paddle toward the ball's height like a player holding Up or Down: a few pixels a
// frame, kept on the field, and reported to the server only every second frame.
struct FollowingPaddle {
    float pixelsPerFrame;
    float aimOffset;  // where on the paddle it tries to meet the ball
    float y = 334.0f;

    void follow(const BallState& ball) {
        const float target = ball.y + 10.0f - 50.0f + aimOffset;
        y += std::clamp(target - y, -pixelsPerFrame, pixelsPerFrame);
        y = std::clamp(y, 0.0f, 668.0f);
    }
};

int standingBricks(const PlayerState& player) {
    int count = 0;
    for (const auto& row : player.brickAlive) {
        for (uint8_t alive : row) count += alive;
    }
    return count;
}

struct Tally {
    int rightEdges = 0;  // each worth 3 to player 1
    int leftEdges = 0;   // each worth 3 to player 2
};

TEST(MatchPlay, FourMatchesRunToTheirEndWithScoresThatAddUp) {
    GameServer server{GameServer::WithoutNetwork{}};
    FollowingPaddle paddles[MATCH_COUNT][2] = {
        {{5.0f, 0.0f}, {5.0f, 20.0f}},
        {{4.0f, -30.0f}, {5.0f, 10.0f}},
        {{5.0f, 35.0f}, {3.0f, -15.0f}},
        {{2.5f, 0.0f}, {4.5f, -40.0f}},
    };
    Tally tallies[MATCH_COUNT];
    for (int m = 0; m < MATCH_COUNT; ++m) server.restartMatch(m);

    constexpr long STEP_LIMIT = 500'000;
    long frame = 0;
    auto anyRunning = [&] {
        return std::any_of(std::begin(server.matches), std::end(server.matches),
                           [](const MatchState& match) { return match.inPlay != 0; });
    };
    while (anyRunning() && frame < STEP_LIMIT) {
        bool wasRunning[MATCH_COUNT];
        for (int m = 0; m < MATCH_COUNT; ++m) {
            MatchState& match = server.matches[m];
            wasRunning[m] = match.inPlay != 0;
            paddles[m][0].follow(match.ball);
            paddles[m][1].follow(match.ball);
            if (frame % 2 == 0) {
                match.player1.paddleY = paddles[m][0].y;
                match.player2.paddleY = paddles[m][1].y;
            }
        }
        server.stepMatches();
        ++frame;
        for (int m = 0; m < MATCH_COUNT; ++m) {
            const BallState& ball = server.matches[m].ball;
            Tally& tally = tallies[m];
            if (wasRunning[m]) {
                // The step leaves the ball where its move put it, so the ball's place tells
                // which edges that step reached.
                if (ball.x < 0) ++tally.leftEdges;
                if (ball.x >= 1004.0f) ++tally.rightEdges;
            }
            ASSERT_TRUE(std::isfinite(ball.x) && std::isfinite(ball.y) && std::isfinite(ball.vx) &&
                        std::isfinite(ball.vy))
                << "match " << m << " frame " << frame;
            ASSERT_LE(server.ballSpeed[m], 12.0f);
            ASSERT_LE(std::hypot(ball.vx, ball.vy), 12.2f + 1e-4f) << "match " << m << " frame " << frame;
            ASSERT_TRUE(ball.x > -30.0f && ball.x < 1034.0f && ball.y > -30.0f && ball.y < 778.0f)
                << "match " << m << " frame " << frame << " at " << ball.x << ", " << ball.y;
        }
    }

    int totalBricks[2] = {0, 0};
    int totalEdges[2] = {0, 0};
    for (int m = 0; m < MATCH_COUNT; ++m) {
        SCOPED_TRACE(m);
        const MatchState& match = server.matches[m];
        const Tally& tally = tallies[m];
        EXPECT_EQ(match.inPlay, 0);
        EXPECT_EQ(match.gameOver, 1);
        const int player2BricksBroken = BRICK_COUNT - standingBricks(match.player2);
        const int player1BricksBroken = BRICK_COUNT - standingBricks(match.player1);
        EXPECT_EQ(+match.player1.score, player2BricksBroken + 3 * tally.rightEdges);
        EXPECT_EQ(+match.player2.score, player1BricksBroken + 3 * tally.leftEdges);
        const bool byScore = match.player1.score >= 50 || match.player2.score >= 50;
        EXPECT_TRUE(byScore || backColumnGone(match.player1) || backColumnGone(match.player2));
        totalBricks[0] += player1BricksBroken;
        totalBricks[1] += player2BricksBroken;
        totalEdges[0] += tally.leftEdges;
        totalEdges[1] += tally.rightEdges;
    }
    // Both kinds of points, on both sides, really came up.
    EXPECT_GT(totalBricks[0], 0);
    EXPECT_GT(totalBricks[1], 0);
    EXPECT_GT(totalEdges[0], 0);
    EXPECT_GT(totalEdges[1], 0);
}

}  // namespace
