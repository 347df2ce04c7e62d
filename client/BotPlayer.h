#pragma once

// The bot's decisions: which keys it holds this frame, from what its record shows.
// No window, no network, no clock: a seeded generator, so a run can be repeated.
// It is deliberately imperfect (it looks at the ball only every few frames and aims with
// an error), or two bots would return every ball and a match would never end.

#include <cstdint>
#include <optional>
#include <random>

#include "MatchState.h"
#include "SceneLogic.h"

// The keys a player can hold in one frame, as the keyboard gives them to the frame loop.
struct BotKeys {
    bool up = false;
    bool down = false;
    bool start = false;  // Space: only player 2's has an effect
};

constexpr float FIELD_MIDDLE_Y = FIELD_HEIGHT / 2;

// Contact points the bot chooses among, as the paddle's centre below the ball's (within the
// paddle's reach, with room for its error), and the rules' offset for a 45-degree bounce.
constexpr float SHOT_OFFSETS[] = {-40, -25, -10, 0, 10, 25, 40};
constexpr float ANGLE_PER_45_DEGREES = 37.5f;
constexpr int INNERMOST_COLUMN = 2;  // of a wall: the bricks nearest the middle

// The ball has passed the face of the bot's paddle and is between it and the bot's edge.
bool ballBehindPaddle(const BallState& ball, bool isPlayer1);

// Where a ball behind the paddle may have its centre when it comes back past the paddle's
// back: from a turn at the front of the innermost brick column to one at the edge.
struct ReturnBand {
    float lowest, highest;  // y of the centre, top to bottom
};
ReturnBand returnBand(const BallState& ball, bool isPlayer1);

// Where the ball's top edge is when its left edge reaches x = targetX, flying straight and
// mirrored at the top and bottom edges. Empty when the ball is not flying towards targetX.
std::optional<float> predictBallY(const BallState& ball, float targetX);

class BotPlayer {
public:
    explicit BotPlayer(uint64_t seed);

    // One frame's keys. `ownPaddleY` is the top of the bot's own paddle as it now stands.
    BotKeys decide(const MatchState& record, bool isPlayer1, float ownPaddleY);

    // The ball's left edge when it meets the face of the bot's paddle (paddles stand at x 200
    // and 804, 20 wide).
    static float paddleFaceX(bool isPlayer1) { return isPlayer1 ? 220.0f : 784.0f; }

    int reactionFrames = 7;            // frames between two looks at the ball
    // Each ball coming in is misjudged: badly (beyond the paddle's reach) with the chance
    // missChance, else by at most smallError around the contact point it chose.
    float missChance = 0.25f;
    float missErrorLow = 70.0f;
    float missErrorHigh = 120.0f;
    float smallError = 10.0f;
    float deadZone = 4.0f;             // the paddle holds still this close to its aim
    int startRepeatFrames = 60;        // after asking for a start, wait this long before asking again
    int pauseAfterMatchFrames = 60;    // after a match ends, before player 2 asks for the next

    float aimY = FIELD_MIDDLE_Y;       // where the paddle's centre is heading
    float aimError = 0.0f;             // the misjudgement of the ball now coming in
    bool ballComing = false;
    bool dodging = false;              // the ball is behind the paddle, which keeps out of its way
    bool dodgeUp = false;              // towards the top edge, else the bottom
    bool dodgeHeadingOut = false;      // the ball's way when the side was chosen: to the edge
    int framesUntilLook = 0;
    int framesUntilStart = 0;
    bool lastGameOver = false;
    std::mt19937_64 random;

    // Where on the paddle a ball it returns should meet it (the paddle's centre this far below
    // the ball's), so that it flies to where the opponent's paddle is not.
    float shotOffset(const MatchState& record, bool isPlayer1, float meetY) const;

private:
    void look(const MatchState& record, bool isPlayer1, float ownPaddleY);
    float drawAimError();
    bool wantsStart(const MatchState& record, bool isPlayer1);
};
