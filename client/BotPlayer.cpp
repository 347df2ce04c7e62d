#include "BotPlayer.h"

#include <algorithm>
#include <cmath>

std::optional<float> predictBallY(const BallState& ball, float targetX) {
    if (ball.vx == 0.0f) return std::nullopt;
    float steps = (targetX - ball.x) / ball.vx;
    if (steps < 0.0f) return std::nullopt;
    // Unfolding the bounces: the path repeats every two field heights, mirrored in the second.
    const float span = 2.0f * BALL_LOWEST_Y;
    float y = std::fmod(ball.y + ball.vy * steps, span);
    if (y < 0.0f) y += span;
    return y > BALL_LOWEST_Y ? span - y : y;
}

BotPlayer::BotPlayer(uint64_t seed) : random(seed) {}

BotKeys BotPlayer::decide(const MatchState& record, bool isPlayer1, float ownPaddleY) {
    BotKeys keys;
    keys.start = wantsStart(record, isPlayer1);
    if (--framesUntilLook <= 0) {
        look(record, isPlayer1);
        framesUntilLook = reactionFrames;
    }
    float centre = ownPaddleY + PADDLE_HEIGHT / 2;
    keys.down = centre < aimY - deadZone;
    keys.up = centre > aimY + deadZone;
    return keys;
}

void BotPlayer::look(const MatchState& record, bool isPlayer1) {
    const BallState& ball = record.ball;
    float ballCentre = ball.y + BALL_SIZE / 2;
    // A ball behind the paddle bounces between its back and the wall, scoring each time,
    // until the paddle gets out of its way. Noticing late keeps matches short.
    bool behind = isPlayer1 ? ball.x < paddleFaceX(true) - PADDLE_WIDTH : ball.x > paddleFaceX(false) + PADDLE_WIDTH;
    framesBehind = record.inPlay && behind ? framesBehind + reactionFrames : 0;
    if (framesBehind > 0) {
        // Until it notices, the bot follows the ball as usual.
        if (framesBehind >= dodgeDelayFrames)
            aimY = ballCentre < FIELD_MIDDLE_Y ? FIELD_HEIGHT - PADDLE_HEIGHT / 2 : PADDLE_HEIGHT / 2;
        else
            aimY = ballCentre;
        ballComing = false;
        return;
    }
    bool towardsUs = record.inPlay && (isPlayer1 ? ball.vx < 0.0f : ball.vx > 0.0f);
    // One misjudgement per ball coming in: an error drawn at every look would average out
    // as the paddle follows the aim, and the bot would hardly ever miss.
    if (towardsUs && !ballComing) aimError = drawAimError();
    ballComing = towardsUs;
    std::optional<float> meetY;
    if (towardsUs) meetY = predictBallY(ball, paddleFaceX(isPlayer1));
    aimY = meetY ? *meetY + BALL_SIZE / 2 + aimError : FIELD_MIDDLE_Y;
}

float BotPlayer::drawAimError() {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    float sign = unit(random) < 0.5f ? -1.0f : 1.0f;
    if (unit(random) < missChance) return sign * (missErrorLow + unit(random) * (missErrorHigh - missErrorLow));
    return sign * unit(random) * smallError;
}

bool BotPlayer::wantsStart(const MatchState& record, bool isPlayer1) {
    // gameOver is only ever set by the server, so its rising edge is a match's end even
    // while our own start request has already set inPlay locally.
    bool over = record.gameOver != 0;
    if (over && !lastGameOver) framesUntilStart = std::max(framesUntilStart, pauseAfterMatchFrames);
    lastGameOver = over;
    if (framesUntilStart > 0) {
        --framesUntilStart;
        return false;
    }
    if (isPlayer1 || record.inPlay) return false;
    framesUntilStart = startRepeatFrames;
    return true;
}
