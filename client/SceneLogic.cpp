/*
 * Works out the scene's numbers, colours and strings from the match record and the seat, without
 * touching SFML. The functions keep no state; what lasts between frames is in BackdropGrid, whose
 * lines creep toward the ball, and in MessageBoard, which holds the chosen message back for a
 * frame. Brick numbers run down a column first, and `brickVisible` and `brickPlace` must split
 * them alike.
 */
#include "SceneLogic.h"

#include <string_view>

#include "MessageIdentifiers.h"

float backdropOffset(int i) {
    float offset = 100.0f * float(i % 5);
    return i < 5 ? -offset : offset;
}

float backdropDivisor(int i) { return 2.0f + 8.0f * float(i % 5); }

Rgba backdropColour(int i) {
    return (i == 0 || i == 5) ? Rgba{10, 10, 25, 100} : Rgba{10, 10, 25, 40};
}

void BackdropGrid::ease(float ballX, float ballY) {
    float centreX = ballX + BALL_SIZE / 2;
    float centreY = ballY + BALL_SIZE / 2;
    for (int i = 0; i < BACKDROP_LINES; ++i)
        rowY[i] = easeToward(rowY[i], centreY + backdropOffset(i), backdropDivisor(i));
    for (int i = 0; i < BACKDROP_LINES; ++i)
        columnX[i] = easeToward(columnX[i], centreX + backdropOffset(i), backdropDivisor(i));
}

bool brickVisible(const PlayerState& player, int k) {
    return player.brickAlive[k % BRICK_ROWS][k / BRICK_ROWS] == 1;
}

// With six rows, brick 8 is in column 1, row 2: y is 34 + 250 = 284, and x is 50 for player 1 or
// 954 for player 2. Column 0 is the outermost on both sides.
Point brickPlace(bool player1Wall, int k) {
    float column = float(k / BRICK_ROWS);
    float y = 34 + 125 * float(k % BRICK_ROWS);
    return {player1Wall ? 10 + 40 * column : 994 - 40 * column, y};
}

const char* chooseMessage(const MatchState& state) {
    if (!state.gameOver) {
        // Only a server that reuses seats marks one free; the player's own is never free.
        const bool seatFree = state.player1.seatFree != 0 || state.player2.seatFree != 0;
        return seatFree ? WAITING_FOR_PLAYER_MESSAGE : WAITING_MESSAGE;
    }
    // Equal scores fall to player 2, as in `matchResultLine`.
    return state.player1.score > state.player2.score ? PLAYER1_WINS_MESSAGE : PLAYER2_WINS_MESSAGE;
}

const char* verdictFor(const char* shownMessage, bool isPlayer1) {
    // By the text: each file may hold its own copy of the literal.
    const std::string_view shown = shownMessage != nullptr ? shownMessage : "";
    if (shown == PLAYER1_WINS_MESSAGE) return isPlayer1 ? YOU_WIN_VERDICT : YOU_LOSE_VERDICT;
    if (shown == PLAYER2_WINS_MESSAGE) return isPlayer1 ? YOU_LOSE_VERDICT : YOU_WIN_VERDICT;
    return nullptr;
}

const char* seatBanner(bool isPlayer1) { return isPlayer1 ? PLAYER1_SEAT_BANNER : PLAYER2_SEAT_BANNER; }

const char* connectionEndMessage(uint8_t endedBy) {
    if (endedBy == 0) return nullptr;
    return endedBy == ID_DISCONNECTION_NOTIFICATION ? CONNECTION_CLOSED_MESSAGE : CONNECTION_LOST_MESSAGE;
}

const char* MessageBoard::frame(const MatchState& state) {
    if (state.inPlay != 0) return nullptr;
    // Taken before the new choice, which gives the one-frame delay. During play `shown` is left
    // alone, so the first frame after a match still returns the string chosen before it.
    const char* drawn = shown;
    shown = chooseMessage(state);
    return drawn;
}

SeatLayout seatLayout(bool isPlayer1) {
    SeatLayout p1{PLAYER1_PADDLE_PLACE, PLAYER2_PADDLE_PLACE, PLAYER1_PADDLE_COLOUR, PLAYER2_PADDLE_COLOUR,
                  PLAYER1_BRICK_COLOUR, PLAYER2_BRICK_COLOUR, PLAYER1_SCORE_PLACE, PLAYER2_SCORE_PLACE,
                  PLAYER1_SCORE_COLOUR, PLAYER2_SCORE_COLOUR, true};
    if (isPlayer1) return p1;
    // Player 2's layout is player 1's with each own and opponent pair swapped, so a new pair must
    // be swapped here too, in the order of the struct's fields.
    return {p1.opponentPaddlePlace, p1.ownPaddlePlace, p1.opponentPaddleColour, p1.ownPaddleColour,
            p1.opponentBrickColour, p1.ownBrickColour, p1.opponentScorePlace, p1.ownScorePlace,
            p1.opponentScoreColour, p1.ownScoreColour, false};
}

std::string scoreText(int32_t score) { return std::to_string(score); }
