/*
 * Advances one frame of the game on the client without drawing. Positions go two ways: the
 * returned points are what the scene shows, and the same values are written into the client's
 * state. The next match record starts its smoothing from that state, so a move that skipped the
 * write would make the objects jump.
 */
#include "FrameLogic.h"

#include <algorithm>

ShownPositions initialPositions(bool isPlayer1) {
    SeatLayout layout = seatLayout(isPlayer1);
    return {layout.ownPaddlePlace, layout.opponentPaddlePlace, BALL_PLACE};
}

void applyStartKey(GameClient& client, bool spaceHeld) {
    // A server that reuses seats starts no match while the partner's seat is free.
    if (!spaceHeld || client.isPlayer1 || client.opponentBlock().seatFree) return;
    // Set locally so that the ball moves at once; the next match record overwrites it with the
    // server's value.
    client.state.inPlay = 1;
    client.startRequested = true;
}

Point moveBall(GameClient& client, Point shown) {
    if (client.state.inPlay == 0) return shown;
    Point p;
    if (client.ballSmoother.hasTarget()) {
        Position stepped = client.ballSmoother.step(client.timer->elapsedMs);
        p = {stepped.x, stepped.y};
    } else {
        // Extrapolated, it stops at the field's edges: without records it never comes back.
        p = {std::clamp(shown.x + client.state.ball.vx, 0.0f, BALL_RIGHTMOST_X),
             std::clamp(shown.y + client.state.ball.vy, 0.0f, BALL_LOWEST_Y)};
    }
    client.setBallPosition(p.x, p.y);
    return p;
}

Point moveOpponentPaddle(GameClient& client, Point shown) {
    if (client.paddleSmoother.hasTarget()) {
        Position stepped = client.paddleSmoother.step(client.timer->elapsedMs);
        // Only y follows the smoother; x is taken from the record's block.
        float x = client.opponentBlock().paddleX;
        client.setOpponentPaddle(x, stepped.y);
        return {x, stepped.y};
    }
    // The velocity is a distance per call: shown at 200 with velocity -5, the paddle goes to 195.
    float y = shown.y + client.opponentBlock().paddleVelocity;
    client.setOpponentPaddle(shown.x, y);
    return {client.opponentBlock().paddleX, client.opponentBlock().paddleY};
}

// update() comes first so that the moves below work on the newest record. It therefore sends the
// own block as the previous frame left it, and a start requested here goes out in a later frame's
// update().
void runFrameLogic(GameClient& client, OwnPaddle& ownPaddle, ClientKeys& keys, ShownPositions& shown) {
    client.update();
    shown.ownPaddle.y = ownPaddle.step(client, keys, shown.ownPaddle.x);
    applyStartKey(client, keys.spaceHeld());
    shown.ball = moveBall(client, shown.ball);
    shown.opponentPaddle = moveOpponentPaddle(client, shown.opponentPaddle);
}
