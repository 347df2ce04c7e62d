// Sounds from a whole match played by the server's own rules: each paddle contact, broken
// brick and edge of the simulation is heard once, from records taken every second step with
// some of them lost, and the match's start and end once each.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "MatchRules.h"
#include "SoundEvents.h"

namespace {

// What one simulation step did, read from the rules' own inputs: the moved ball touching a
// paddle with the latch open, a brick flag dropping, the ball passing an edge.
struct StepFacts {
    bool paddleContact = false, brickBroken = false, edge = false;
};

StepFacts step(MatchState& match, float& speed, double pi) {
    StepFacts facts;
    BallState moved = match.ball;
    moved.x += moved.vx;
    moved.y += moved.vy;
    for (const PlayerState* p : {&match.player1, &match.player2})
        if (match.ball.hitLatch == 0 && ballTouchesBox(moved, p->paddleX, p->paddleY, PADDLE_WIDTH, PADDLE_HEIGHT))
            facts.paddleContact = true;
    facts.edge = moved.x < 0 || moved.x >= RIGHT_LIMIT;
    MatchState before = match;
    stepMatch(match, speed, pi);
    const size_t wall = sizeof before.player1.brickAlive;
    facts.brickBroken = std::memcmp(before.player1.brickAlive, match.player1.brickAlive, wall) != 0 ||
                        std::memcmp(before.player2.brickAlive, match.player2.brickAlive, wall) != 0;
    return facts;
}

// Player 1 keeps its paddle on the ball, off its centre by a changing amount so the ball
// leaves at angles; player 2 follows the ball at the keys' 5 pixels a step, so it misses now
// and then and its wall breaks.
void movePaddles(MatchState& match, int step, double aimRate) {
    const float centre = match.ball.y + BALL_SIZE / 2 - PADDLE_HEIGHT / 2;
    const float aim = 40.0f * float(std::sin(step * aimRate));
    match.player1.paddleY = std::clamp(centre + aim, 0.0f, 768.0f - PADDLE_HEIGHT);
    const float y2 = match.player2.paddleY;
    match.player2.paddleY = std::clamp(y2 + std::clamp(centre - y2, -5.0f, 5.0f), 0.0f, 768.0f - PADDLE_HEIGHT);
}

struct Counts {
    int paddleContact = 0, brickBroken = 0, edge = 0, start = 0, won = 0, lost = 0;
};

TEST(SoundEventsMatch, EveryContactBrickAndEdgeOfAPlayedMatchIsHeardOnce) {
    const double pi = 4 * std::atan(1.0);
    // Every second step's record reaches the client, except that every seventh is lost.
    const int STEPS_PER_RECORD = 2, LOST_EVERY = 7, STEP_LIMIT = 200000;

    // Matches that differ in how player 1 aims, each heard from both seats.
    for (double aimRate : {0.019, 0.031, 0.047, 0.061})
    for (bool isPlayer1 : {true, false}) {
        MatchState match;
        std::memset(&match, 0, sizeof match);
        float speed = 0;
        layOutMatch(match, speed, FieldSize{1024, 512, 384});
        SoundCues cues;
        cues.observe(match, 1, isPlayer1);  // the seat's record, before the start
        uint32_t records = 1;
        match.inPlay = 1;

        Counts truth, heard;
        StepFacts pending;  // facts of the steps since the last record that arrived
        truth.start = 1;
        int steps = 0;
        for (; match.gameOver == 0 && steps < STEP_LIMIT; ++steps) {
            movePaddles(match, steps, aimRate);
            StepFacts f = step(match, speed, pi);
            pending.paddleContact |= f.paddleContact;
            pending.brickBroken |= f.brickBroken;
            pending.edge |= f.edge;
            if ((steps + 1) % STEPS_PER_RECORD != 0 && match.gameOver == 0) continue;
            if (++records % LOST_EVERY == 0 && match.gameOver == 0) continue;  // lost on the way
            // One record's interval holds at most one of each: the ball needs longer to cross.
            truth.paddleContact += pending.paddleContact;
            truth.brickBroken += pending.brickBroken;
            truth.edge += pending.edge;
            SoundEventSet events = cues.observe(match, records, isPlayer1);
            heard.paddleContact += events.has(SoundEvent::PaddleContact);
            heard.brickBroken += events.has(SoundEvent::BrickBroken);
            heard.edge += events.has(SoundEvent::EdgeReached);
            heard.start += events.has(SoundEvent::MatchStart);
            heard.won += events.has(SoundEvent::MatchWon);
            heard.lost += events.has(SoundEvent::MatchLost);
            pending = {};
        }
        ASSERT_EQ(match.gameOver, 1) << "the match did not end within " << STEP_LIMIT << " steps";
        ASSERT_GT(truth.paddleContact, 20) << "a match with rallies";
        ASSERT_GT(truth.brickBroken, 5);
        ASSERT_GT(truth.edge, 0);
        std::string seat = std::string(isPlayer1 ? "player 1" : "player 2") + ", aim rate " + std::to_string(aimRate);
        EXPECT_EQ(heard.paddleContact, truth.paddleContact) << seat;
        EXPECT_EQ(heard.brickBroken, truth.brickBroken) << seat;
        EXPECT_EQ(heard.edge, truth.edge) << seat;
        EXPECT_EQ(heard.start, 1) << seat;
        const bool player1Won = match.player1.score > match.player2.score;
        EXPECT_EQ(heard.won, player1Won == isPlayer1 ? 1 : 0) << seat;
        EXPECT_EQ(heard.lost, player1Won == isPlayer1 ? 0 : 1) << seat;
    }
}

}  // namespace
