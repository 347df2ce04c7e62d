#pragma once

// The client's frame without the window: receive and send, own paddle, start key, ball and
// opponent paddle. The program runs it before drawing; a bot or a headless client can run it alone.

#include "GameClient.h"
#include "OwnPaddle.h"

// The displayed positions (top-left corners) that the scene draws and the next frame moves on from.
struct ShownPositions {
    Point ownPaddle = PLAYER1_PADDLE_PLACE;
    Point opponentPaddle = PLAYER2_PADDLE_PLACE;
    Point ball = BALL_PLACE;
};

// The places the scene gives the three moving objects at set-up, by seat.
ShownPositions initialPositions(bool isPlayer1);

// Space held by player 2 asks for a start (on every frame it is held); player 1's Space does nothing.
void applyStartKey(GameClient& client, bool spaceHeld);

// The ball: still while not in play, else along its smoother or, without a target, by its
// velocity, held on the field.
Point moveBall(GameClient& client, Point shown);

// The opponent's paddle: along its smoother, else by the record's velocity; not clamped.
Point moveOpponentPaddle(GameClient& client, Point shown);

// Steps 1 to 5 of a frame, in order: update, own paddle, start key, ball, opponent paddle.
void runFrameLogic(GameClient& client, OwnPaddle& ownPaddle, ClientKeys& keys, ShownPositions& shown);
