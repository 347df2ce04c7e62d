#pragma once

// The field and the boxes on it, in pixels: the sizes the server's rules compute with and
// the client's scene draws. Every position is the top-left corner of its box.

#include "MatchState.h"

constexpr float FIELD_WIDTH = 1024.0f;
constexpr float FIELD_HEIGHT = 768.0f;
constexpr float BALL_SIZE = 20.0f;
constexpr float PADDLE_WIDTH = 20.0f;
constexpr float PADDLE_HEIGHT = 100.0f;
constexpr float BRICK_WIDTH = 20.0f;
constexpr float BRICK_HEIGHT = 75.0f;
// The farthest right and down the ball's top-left corner is on the field.
constexpr float BALL_RIGHTMOST_X = FIELD_WIDTH - BALL_SIZE;
constexpr float BALL_LOWEST_Y = FIELD_HEIGHT - BALL_SIZE;

// True when all six bricks of the player's back column (column 0, the one nearest the
// player's edge) are broken; the server then ends the match.
inline bool backColumnGone(const PlayerState& player) {
    for (int row = 0; row < BRICK_ROWS; ++row) {
        if (player.brickAlive[row][0] != 0) return false;
    }
    return true;
}
