#include "MatchRules.h"

#include <cmath>

#include "Messages.h"

namespace {

// Sends the ball off a paddle or brick whose centre is at height `mid`, with the given speed.
void bounce(BallState& ball, float mid, float speed, double pi) {
    const float offset = mid - (ball.y + BALL_SIZE / 2);
    const float scaled = offset / ANGLE_SCALE;
    const double unit = pi * 3.0 / 12.0;
    const float angle = static_cast<float>(static_cast<double>(scaled) * unit);
    // MinGW's cos and sin (x87) and glibc's differ in the double's last bit for some angles;
    // rounded to float they agree for every float angle in [-1.3, 1.3], beyond the 1.26 this
    // reaches, so Windows and Linux servers compute the same match.
    const float cosA = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float sinA = static_cast<float>(std::sin(static_cast<double>(angle)));
    // Against the incoming direction; a ball with vx 0 leaves to the right.
    ball.vx = ball.vx > 0 ? -(cosA * speed) : cosA * speed;
    ball.vy = -(sinA * speed);
    ball.hitLatch = 1;
}

// What one step of one match needs besides its record.
struct StepContext {
    MatchState& match;
    float& ballSpeed;
    double pi;
    bool contactBlocked = false;

    // A contact counts towards the speed even when the latch blocks it.
    bool takeContact() {
        ballSpeed += CONTACT_SPEED_UP;
        if (match.ball.hitLatch != 0) {
            contactBlocked = true;
            return false;
        }
        return true;
    }

    void testPaddle(const PlayerState& player) {
        if (!ballTouchesBox(match.ball, player.paddleX, player.paddleY, PADDLE_WIDTH, PADDLE_HEIGHT)) return;
        if (takeContact()) bounce(match.ball, player.paddleY + PADDLE_HEIGHT / 2, ballSpeed, pi);
    }

    void testWall(PlayerState& owner, PlayerState& opponent) {
        for (int k = 0; k < BRICK_COUNT; ++k) {
            const int row = k % BRICK_ROWS;
            const int column = k / BRICK_ROWS;
            const BrickPosition& brick = owner.brickPos[k];
            if (owner.brickAlive[row][column] != 1) continue;
            if (!ballTouchesBox(match.ball, brick.x, brick.y, BRICK_WIDTH, BRICK_HEIGHT)) continue;
            if (!takeContact()) continue;
            owner.brickAlive[row][column] = 0;
            opponent.score += BRICK_POINTS;
            bounce(match.ball, brick.y + BRICK_HEIGHT / 2, ballSpeed, pi);
        }
    }

    // The edges neither move the ball back nor look at its direction or the latch.
    void testEdges() {
        BallState& ball = match.ball;
        if (ball.x < 0) {
            ballSpeed += EDGE_SPEED_UP;
            ball.vx = ball.vx * -1.0f;
            match.player2.score += EDGE_POINTS;
        }
        if (ball.x >= RIGHT_LIMIT) {
            ballSpeed += EDGE_SPEED_UP;
            ball.vx = ball.vx * -1.0f;
            match.player1.score += EDGE_POINTS;
        }
        if (ball.y < 0) {
            ballSpeed += EDGE_SPEED_UP;
            ball.vy = ball.vy * -1.0f;
        }
        if (ball.y >= BOTTOM_LIMIT) {
            ballSpeed += EDGE_SPEED_UP;
            ball.vy = ball.vy * -1.0f;
        }
    }

    bool matchEnds() const {
        return match.player1.score >= WINNING_SCORE || match.player2.score >= WINNING_SCORE ||
               backColumnGone(match.player1) || backColumnGone(match.player2);
    }
};

}  // namespace

bool ballTouchesBox(const BallState& ball, float left, float top, float width, float height) {
    const float ballRight = ball.x + BALL_SIZE;
    const float ballBottom = ball.y + BALL_SIZE;
    const float right = left + width;
    const float bottom = top + height;
    const bool across = (left < ball.x && ball.x < right) || (left < ballRight && ballRight < right);
    const bool down = (top < ballBottom && ballBottom < bottom) || (top < ball.y && ball.y < bottom);
    return across && down;
}

void layOutMatch(MatchState& match, float& ballSpeed, const FieldSize& field) {
    match.messageId = ID_MATCH_STATE;
    PlayerState& left = match.player1;
    PlayerState& right = match.player2;
    left.paddleX = PLAYER1_PADDLE_X;
    left.paddleY = field.centerY - PADDLE_HEIGHT / 2;
    right.paddleX = field.width - 220.0f;
    right.paddleY = field.centerY - PADDLE_HEIGHT / 2;
    for (PlayerState* player : {&left, &right}) {
        player->paddleVelocity = 0.0f;
        player->score = 0;
        for (auto& row : player->brickAlive) {
            for (uint8_t& alive : row) alive = 1;
        }
    }
    for (unsigned k = 0; k < BRICK_COUNT; ++k) {
        const float column = static_cast<float>(k / BRICK_ROWS);
        const float row = static_cast<float>(k % BRICK_ROWS);
        const float y = row * 125.0f + ((field.centerY + 25.0f) - 375.0f);
        left.brickPos[k] = {column * 40.0f + 10.0f, y};
        right.brickPos[k] = {((field.width - 10.0f) - 20.0f) - column * 40.0f, y};
    }
    match.ball.x = field.centerX - BALL_SIZE / 2;
    match.ball.y = field.centerY - BALL_SIZE / 2;
    match.ball.vx = SERVE_VX;
    match.ball.vy = 0.0f;
    match.ball.hitLatch = 0;
    ballSpeed = START_BALL_SPEED;
}

void stepMatch(MatchState& match, float& ballSpeed, double pi) {
    if (match.inPlay == 0) return;
    StepContext step{match, ballSpeed, pi};

    match.ball.x = match.ball.x + match.ball.vx;
    match.ball.y = match.ball.y + match.ball.vy;

    step.testPaddle(match.player1);
    step.testPaddle(match.player2);
    step.testWall(match.player1, match.player2);
    step.testWall(match.player2, match.player1);
    step.testEdges();

    if (ballSpeed >= SPEED_CAP) ballSpeed = SPEED_CAP;
    if (!step.contactBlocked) match.ball.hitLatch = 0;
    if (step.matchEnds()) {
        match.inPlay = 0;
        match.gameOver = 1;
    }
}
