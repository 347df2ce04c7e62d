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

ReturnBand returnBand(const BallState& ball, bool isPlayer1) {
    // The ball turns somewhere between the front of the innermost brick column and the edge.
    const float back = isPlayer1 ? BotPlayer::paddleFaceX(true) - PADDLE_WIDTH : BotPlayer::paddleFaceX(false) + PADDLE_WIDTH;
    const float innermostBrickX = brickPlace(isPlayer1, INNERMOST_COLUMN * BRICK_ROWS).x;
    const float innerTurn = isPlayer1 ? innermostBrickX + BRICK_WIDTH : innermostBrickX - BALL_SIZE;
    const float edgeTurn = isPlayer1 ? 0.0f : BALL_RIGHTMOST_X;
    const bool headingOut = isPlayer1 ? ball.vx < 0 : ball.vx > 0;
    auto centreAfterTurnAt = [&](float turnX) {
        const float distance = headingOut ? std::fabs(turnX - ball.x) + std::fabs(turnX - back) : std::fabs(ball.x - back);
        BallState unfolded = ball;
        unfolded.x = 0.0f;
        unfolded.vx = std::fabs(ball.vx);
        std::optional<float> y = predictBallY(unfolded, distance);
        return (y ? *y : ball.y) + BALL_SIZE / 2;
    };
    const float a = centreAfterTurnAt(innerTurn);
    const float b = headingOut ? centreAfterTurnAt(edgeTurn) : a;
    return {std::min(a, b), std::max(a, b)};
}

BotPlayer::BotPlayer(uint64_t seed) : random(seed) {}

bool ballBehindPaddle(const BallState& ball, bool isPlayer1) {
    return isPlayer1 ? ball.x < BotPlayer::paddleFaceX(true) - PADDLE_WIDTH
                     : ball.x > BotPlayer::paddleFaceX(false) + PADDLE_WIDTH;
}

BotKeys BotPlayer::decide(const MatchState& record, bool isPlayer1, float ownPaddleY) {
    BotKeys keys;
    keys.start = wantsStart(record, isPlayer1);
    // A ball behind the paddle is watched every frame: the paddle must clear its way back.
    if (--framesUntilLook <= 0 || (record.inPlay && ballBehindPaddle(record.ball, isPlayer1))) {
        look(record, isPlayer1, ownPaddleY);
        framesUntilLook = reactionFrames;
    }
    float centre = ownPaddleY + PADDLE_HEIGHT / 2;
    keys.down = centre < aimY - deadZone;
    keys.up = centre > aimY + deadZone;
    return keys;
}

void BotPlayer::look(const MatchState& record, bool isPlayer1, float ownPaddleY) {
    const BallState& ball = record.ball;
    // A ball behind the paddle would bounce between its back and the edge, scoring for the
    // opponent each time: the paddle gets out of its way at once, to the end of the field
    // away from where the ball will come back.
    if (record.inPlay && ballBehindPaddle(ball, isPlayer1)) {
        // Decided again whenever the ball turns: where it will come back past the paddle.
        const bool headingOut = isPlayer1 ? ball.vx < 0 : ball.vx > 0;
        if (!dodging || headingOut != dodgeHeadingOut) {
            const ReturnBand band = returnBand(ball, isPlayer1);
            dodgeUp = ownPaddleY + PADDLE_HEIGHT / 2 < (band.lowest + band.highest) / 2;
            dodging = true;
            dodgeHeadingOut = headingOut;
        }
        aimY = dodgeUp ? PADDLE_HEIGHT / 2 : FIELD_HEIGHT - PADDLE_HEIGHT / 2;
        ballComing = false;
        return;
    }
    dodging = false;
    bool towardsUs = record.inPlay && (isPlayer1 ? ball.vx < 0.0f : ball.vx > 0.0f);
    // One misjudgement per ball coming in: an error drawn at every look would average out
    // as the paddle follows the aim, and the bot would hardly ever miss.
    std::optional<float> meetY;
    if (towardsUs) meetY = predictBallY(ball, paddleFaceX(isPlayer1));
    if (towardsUs && !ballComing) {
        aimError = drawAimError();
        // A ball it means to return is aimed away from where the opponent's paddle stands.
        if (std::fabs(aimError) <= smallError && meetY) aimError += shotOffset(record, isPlayer1, *meetY);
    }
    ballComing = towardsUs;
    aimY = meetY ? *meetY + BALL_SIZE / 2 + aimError : FIELD_MIDDLE_Y;
}

float BotPlayer::shotOffset(const MatchState& record, bool isPlayer1, float meetY) const {
    const PlayerState& opponent = isPlayer1 ? record.player2 : record.player1;
    const float opponentCentre = opponent.paddleY + PADDLE_HEIGHT / 2;
    float best = 0.0f;
    float bestDistance = -1.0f;
    for (float offset : SHOT_OFFSETS) {
        // The paddle's centre `offset` below the ball's: the ball leaves at the rules' angle.
        const double angle = double(offset / ANGLE_PER_45_DEGREES) * std::atan(1.0);
        BallState leaving{};
        leaving.x = paddleFaceX(isPlayer1);
        leaving.y = meetY;
        leaving.vx = static_cast<float>(std::cos(angle)) * (isPlayer1 ? 1.0f : -1.0f);
        leaving.vy = -static_cast<float>(std::sin(angle));
        const std::optional<float> arrives = predictBallY(leaving, paddleFaceX(!isPlayer1));
        const float distance = arrives ? std::fabs(*arrives + BALL_SIZE / 2 - opponentCentre) : 0.0f;
        if (distance > bestDistance) {
            bestDistance = distance;
            best = offset;
        }
    }
    return best;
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
