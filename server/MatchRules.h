#pragma once

// The rules of one match as functions of its record and its ball speed: laying the match out
// and advancing it by one simulation step. No server, no network, no clock.
// All arithmetic is in 32-bit floats except where a comment says otherwise; the figures the
// clients see depend on it.

#include "MatchGeometry.h"
#include "MatchState.h"

constexpr float PLAYER1_PADDLE_X = 200.0f;
constexpr float SERVE_VX = 7.0f;
constexpr float START_BALL_SPEED = 5.0f;

// The step's field limits are fixed numbers, not the server's field members.
constexpr float RIGHT_LIMIT = BALL_RIGHTMOST_X;  // 1004
constexpr float BOTTOM_LIMIT = BALL_LOWEST_Y;    // 748
constexpr float ANGLE_SCALE = 37.5f;     // vertical offset per 45 degrees of bounce angle
constexpr float CONTACT_SPEED_UP = 0.2f;
constexpr float EDGE_SPEED_UP = 0.05f;
constexpr float SPEED_CAP = 12.0f;
constexpr int BRICK_POINTS = 1;
constexpr int EDGE_POINTS = 3;
constexpr int WINNING_SCORE = 50;

// The field the layout is computed from (the server's fieldWidth and centre members).
struct FieldSize {
    float width;
    float centerX;
    float centerY;
};

// Writes the initial layout into every field of the record except inPlay, gameOver and the
// padding bytes, and sets the ball speed to its starting value.
void layOutMatch(MatchState& match, float& ballSpeed, const FieldSize& field);

// One simulation step of a running match; a match whose inPlay is 0 is left untouched.
// `pi` is 4 * atan(1) as a 64-bit float, used by the bounce angle.
void stepMatch(MatchState& match, float& ballSpeed, double pi);

// True when the ball's box overlaps the box at (left, top) of the given size, with every
// comparison strict: touching edges is no contact.
bool ballTouchesBox(const BallState& ball, float left, float top, float width, float height);
