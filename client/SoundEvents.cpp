#include "SoundEvents.h"

#include <cmath>
#include <cstring>

#include "SceneLogic.h"

const char* soundEventName(SoundEvent event) {
    switch (event) {
    case SoundEvent::PaddleContact: return "contact";
    case SoundEvent::BrickBroken: return "brick";
    case SoundEvent::EdgeReached: return "edge";
    case SoundEvent::MatchStart: return "start";
    case SoundEvent::MatchWon: return "won";
    case SoundEvent::MatchLost: return "lost";
    }
    return "?";
}

namespace {

// Bricks alive in `before` and gone in `after`, of one player's wall.
int bricksBroken(const PlayerState& before, const PlayerState& after) {
    if (std::memcmp(before.brickAlive, after.brickAlive, sizeof before.brickAlive) == 0) return 0;  // most records
    int n = 0;
    for (int r = 0; r < BRICK_ROWS; ++r)
        for (int c = 0; c < BRICK_COLUMNS; ++c)
            if (before.brickAlive[r][c] == 1 && after.brickAlive[r][c] != 1) ++n;
    return n;
}

// Bricks broken in `before` and standing in `after`: only a new layout puts them back.
bool bricksRestored(const PlayerState& before, const PlayerState& after) {
    return bricksBroken(after, before) > 0;
}

// The ball's box within reach of a paddle's columns: touching it, or moved off it since.
bool nearPaddle(const BallState& ball, const PlayerState& player) {
    const float reach = CONTACT_REACH_STEPS * std::fabs(ball.vx);
    return ball.x + BALL_SIZE + reach >= player.paddleX && ball.x - reach <= player.paddleX + PADDLE_WIDTH;
}

}  // namespace

SoundEventSet soundEventsBetween(const MatchState& before, const MatchState& after, bool isPlayer1) {
    SoundEventSet events;
    const bool wasInPlay = before.inPlay != 0;
    const bool inPlay = after.inPlay != 0;
    // Scores only rise and bricks only break during a match; otherwise the server laid it out again.
    const bool laidOut = after.player1.score < before.player1.score || after.player2.score < before.player2.score ||
                         bricksRestored(before.player1, after.player1) || bricksRestored(before.player2, after.player2);

    if (inPlay && (!wasInPlay || laidOut)) events.add(SoundEvent::MatchStart);
    if (after.gameOver != 0 && !inPlay && (wasInPlay || before.gameOver == 0)) {
        const bool player1Won = after.player1.score > after.player2.score;  // as the message board decides
        events.add(player1Won == isPlayer1 ? SoundEvent::MatchWon : SoundEvent::MatchLost);
    }
    if (!wasInPlay) return events;

    // A broken brick of player 2's wall is a point for player 1, and the other way round.
    const int brokenOf1 = bricksBroken(before.player1, after.player1);
    const int brokenOf2 = bricksBroken(before.player2, after.player2);
    if (brokenOf1 + brokenOf2 > 0) events.add(SoundEvent::BrickBroken);
    const int32_t edgePoints1 = after.player1.score - before.player1.score - brokenOf2;
    const int32_t edgePoints2 = after.player2.score - before.player2.score - brokenOf1;
    const bool edge = edgePoints1 >= EDGE_SCORE_POINTS || edgePoints2 >= EDGE_SCORE_POINTS;
    if (edge) events.add(SoundEvent::EdgeReached);

    // Paddles and bricks send the ball off at a new speed and angle; the edges only turn one
    // of its directions round. A new course the others do not explain, next to a paddle, is a
    // contact: a turn, or a new angle when the ball bounced twice within the pair.
    const bool turned = (before.ball.vx < 0) != (after.ball.vx < 0) && before.ball.vx != 0 && after.ball.vx != 0;
    const bool newCourse = turned || std::fabs(before.ball.vx) != std::fabs(after.ball.vx) ||
                           std::fabs(before.ball.vy) != std::fabs(after.ball.vy);
    if (newCourse && !edge && brokenOf1 + brokenOf2 == 0 &&
        (nearPaddle(after.ball, after.player1) || nearPaddle(after.ball, after.player2)))
        events.add(SoundEvent::PaddleContact);
    return events;
}

SoundEventSet SoundCues::observe(const MatchState& latest, uint32_t count, bool isPlayer1) {
    if (count == seenCount && primed) return {};
    SoundEventSet events;
    if (primed) events = soundEventsBetween(previous, latest, isPlayer1);
    previous = latest;
    seenCount = count;
    primed = true;
    return events;
}
