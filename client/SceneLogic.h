#pragma once

// What the scene draws where, in which colour, and how it moves: plain functions of the
// record and of numbers, so they run without a window. Scene.cpp applies them to SFML objects.

#include <cstdint>
#include <string>

#include "MatchGeometry.h"
#include "MatchState.h"

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

struct Point {
    float x, y;
    bool operator==(const Point&) const = default;
};

constexpr Point PLAYER1_PADDLE_PLACE{200, 334};
constexpr Point PLAYER2_PADDLE_PLACE{804, 334};
constexpr Point BALL_PLACE{502, 374};
constexpr Point PLAYER1_SCORE_PLACE{256, 480};
constexpr Point PLAYER2_SCORE_PLACE{768, 480};
constexpr Point MESSAGE_PLACE{10, 10};
constexpr unsigned SCORE_CHARACTER_SIZE = 400;
constexpr unsigned MESSAGE_CHARACTER_SIZE = 95;

constexpr Rgba CLEAR_COLOUR{255, 255, 255, 255};
constexpr Rgba PLAYER1_PADDLE_COLOUR{200, 10, 10, 255};
constexpr Rgba PLAYER2_PADDLE_COLOUR{10, 10, 200, 255};
constexpr Rgba PLAYER1_BRICK_COLOUR{200, 10, 10, 100};
constexpr Rgba PLAYER2_BRICK_COLOUR{10, 10, 200, 100};
constexpr Rgba BALL_COLOUR{10, 10, 25, 255};
constexpr Rgba PLAYER1_SCORE_COLOUR{200, 10, 10, 50};
constexpr Rgba PLAYER2_SCORE_COLOUR{10, 10, 200, 50};
constexpr Rgba MESSAGE_COLOUR{10, 10, 25, 100};

constexpr const char* WAITING_MESSAGE = "WAITING...\nPLAYER 2\nPRESS SPACE";
constexpr const char* PLAYER1_WINS_MESSAGE = "P1 WINS...\nPLAYER 2\nPRESS SPACE";
constexpr const char* PLAYER2_WINS_MESSAGE = "P2 WINS...\nPLAYER 2\nPRESS SPACE";
// With --reuse-seats, while the partner's seat holds nobody: no match can start.
constexpr const char* WAITING_FOR_PLAYER_MESSAGE = "WAITING FOR\nA PLAYER";
// Beside a winner text, for the player who sees it.
constexpr const char* YOU_WIN_VERDICT = "YOU WIN";
constexpr const char* YOU_LOSE_VERDICT = "YOU LOSE";
// After the seat, which side is the player's, shown for the first SEAT_BANNER_FRAMES frames.
constexpr const char* PLAYER1_SEAT_BANNER = "YOU ARE PLAYER 1, RED, ON THE LEFT";
constexpr const char* PLAYER2_SEAT_BANNER = "YOU ARE PLAYER 2, BLUE, ON THE RIGHT";
constexpr int SEAT_BANNER_FRAMES = 4 * 60;  // four seconds: long enough to read it once
constexpr unsigned SEAT_BANNER_CHARACTER_SIZE = 40;
constexpr float SEAT_BANNER_Y = 690;  // below the lowest bricks' row
// Shown over the frozen last state when the connection ends during play.
constexpr const char* CONNECTION_LOST_MESSAGE = "CONNECTION LOST";
constexpr const char* CONNECTION_CLOSED_MESSAGE = "SERVER CLOSED\nTHE CONNECTION";

// The message for the identifier that ended the connection (ID_CONNECTION_LOST or
// ID_DISCONNECTION_NOTIFICATION); null for 0, the connection still up.
const char* connectionEndMessage(uint8_t endedBy);

// Font files tried first, in this order, relative to the working directory; after them the
// places relative to the program's own folder (FontSearch.h).
constexpr const char* FONT_FILES[] = {"Debug/font.otf", "Release/font.otf", "font.otf"};

// The backdrop grid: 10 rows and 10 columns that ease toward lines through the ball.
constexpr int BACKDROP_LINES = 10;
float backdropOffset(int i);   // 0, -100 ... -400 for 0 to 4; 0, +100 ... +400 for 5 to 9
float backdropDivisor(int i);  // 2 + 8 (i mod 5)
Rgba backdropColour(int i);    // alpha 100 for lines 0 and 5, 40 for the others

// Closes 1/divisor of the distance from value to aim.
inline float easeToward(float value, float aim, float divisor) { return value - (value - aim) / divisor; }

struct BackdropGrid {
    float rowY[BACKDROP_LINES] = {};     // every row starts at (0, 0)
    float columnX[BACKDROP_LINES] = {};  // every column too

    // One frame of easing toward the ball whose top-left corner is (ballX, ballY).
    void ease(float ballX, float ballY);
};

// The whole scene turns about the field's centre as the ball moves sideways.
inline float viewRotationDegrees(float ballX) { return (ballX - 512) / 125; }

// Brick k stands in column k / 6 and row k % 6; only a flag of exactly 1 shows it.
bool brickVisible(const PlayerState& player, int k);
Point brickPlace(bool player1Wall, int k);

// A text's origin that centres it on its place, from its local bounds.
inline Point centredOrigin(float boundsWidth, float boundsHeight) { return {boundsWidth / 2, boundsHeight / 2}; }

// The message for the frames after this one, from the record.
const char* chooseMessage(const MatchState& state);

// "YOU WIN" or "YOU LOSE" for a winner text shown to player 1 or 2; null for other texts.
const char* verdictFor(const char* shownMessage, bool isPlayer1);
const char* seatBanner(bool isPlayer1);

// The message text's one piece of memory: a string chosen in a frame is shown from the next one on.
struct MessageBoard {
    const char* shown = WAITING_MESSAGE;

    // The string to draw this frame (null while in play), then the choice for the next frames.
    const char* frame(const MatchState& state);
};

// Colours and places that depend on the seat: the own objects take the own player's.
struct SeatLayout {
    Point ownPaddlePlace, opponentPaddlePlace;
    Rgba ownPaddleColour, opponentPaddleColour;
    Rgba ownBrickColour, opponentBrickColour;
    Point ownScorePlace, opponentScorePlace;
    Rgba ownScoreColour, opponentScoreColour;
    bool ownWallIsPlayer1;
};
SeatLayout seatLayout(bool isPlayer1);

// The decimal text of a score.
std::string scoreText(int32_t score);
