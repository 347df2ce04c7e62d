// The scene's rules without a window: backdrop easing, tilt, bricks, message choice and
// its one-frame delay, seat colours and places.

#include <gtest/gtest.h>

#include <cstring>

#include "MessageIdentifiers.h"
#include "SceneLogic.h"

namespace {

// All zero means not in play, game not over, scores of 0, both seats taken and no brick flagged.
// Tests then set just the fields they are about.
MatchState emptyRecord() {
    MatchState s;
    std::memset(&s, 0, sizeof s);
    return s;
}

TEST(Backdrop, OffsetsDivisorsAndAlphasFollowTheTable) {
    const float offsets[] = {0, -100, -200, -300, -400, 0, 100, 200, 300, 400};
    const float divisors[] = {2, 10, 18, 26, 34, 2, 10, 18, 26, 34};
    const uint8_t alphas[] = {100, 40, 40, 40, 40, 100, 40, 40, 40, 40};
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        EXPECT_EQ(backdropOffset(i), offsets[i]) << i;
        EXPECT_EQ(backdropDivisor(i), divisors[i]) << i;
        EXPECT_EQ(backdropColour(i), (Rgba{10, 10, 25, alphas[i]})) << i;
    }
}

TEST(Backdrop, FirstFrameFromTheCornerClosesOneDivisorOfTheWay) {
    // Ball at (502, 374): its centre is (512, 384). Rows aim by y, columns by x.
    BackdropGrid grid;
    // Lines start at 0 and move by (centre + offset - position) / divisor. Row 1 gets (384 - 100)
    // / 10 = 28.4, column 1 gets (512 - 100) / 10 = 41.2, and row 4 goes negative: (384 - 400) /
    // 34 is about -0.47.
    grid.ease(502, 374);
    const float rows[] = {192, 28.4f, 10.222222f, 3.2307692f, -0.47058824f, 192, 48.4f, 32.444444f, 26.307692f, 23.058824f};
    const float columns[] = {256, 41.2f, 17.333334f, 8.1538458f, 3.2941177f, 256, 61.2f, 39.555557f, 31.23077f, 26.82353f};
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        EXPECT_FLOAT_EQ(grid.rowY[i], rows[i]) << "row " << i;
        EXPECT_FLOAT_EQ(grid.columnX[i], columns[i]) << "column " << i;
    }
}

TEST(Backdrop, LinesSettleAtTheirOffsetsAndLinesZeroAndFiveCoincide) {
    BackdropGrid grid;
    for (int frame = 0; frame < 2000; ++frame) {
        grid.ease(90, 700);
        ASSERT_EQ(grid.rowY[0], grid.rowY[5]);
        ASSERT_EQ(grid.columnX[0], grid.columnX[5]);
    }
    for (int i = 0; i < BACKDROP_LINES; ++i) {
        EXPECT_NEAR(grid.rowY[i], 710 + backdropOffset(i), 0.01) << i;
        EXPECT_NEAR(grid.columnX[i], 100 + backdropOffset(i), 0.01) << i;
    }
}

// The tilt is 0.008 degrees per pixel from x = 512: (0 - 512) * 0.008 = -4.096 and (1004 - 512) *
// 0.008 = 3.936. It uses the ball's x as given, without the 10 pixels to its centre that the
// backdrop adds.
TEST(View, TiltFollowsTheBallsX) {
    EXPECT_FLOAT_EQ(viewRotationDegrees(0), -4.096f);
    EXPECT_FLOAT_EQ(viewRotationDegrees(1004), 3.936f);
    EXPECT_EQ(viewRotationDegrees(512), 0.0f);
}

// The flag is compared with 1, not tested for being nonzero, so 2 and 255 hide a brick just as 0
// does.
TEST(Bricks, OnlyAFlagOfOneShowsABrick) {
    PlayerState player{};
    for (uint8_t flag : {0, 1, 2, 255}) {
        std::memset(player.brickAlive, flag, sizeof player.brickAlive);
        for (int k = 0; k < BRICK_COUNT; ++k) EXPECT_EQ(brickVisible(player, k), flag == 1) << int(flag);
    }
}

TEST(Bricks, BrickKReadsRowKMod6AndColumnKDiv6) {
    PlayerState player{};
    std::memset(player.brickAlive, 0, sizeof player.brickAlive);
    player.brickAlive[4][2] = 1;  // row 4, column 2: brick 2 * 6 + 4
    for (int k = 0; k < BRICK_COUNT; ++k) EXPECT_EQ(brickVisible(player, k), k == 16) << k;
}

// With column k / 6 and row k % 6, y is 34 + 125 * row, and x is 10 + 40 * column for player 1 or
// 994 - 40 * column for player 2. Brick 8 of player 2 is column 1, row 2: (954, 284). Both walls
// therefore count their columns from the outer edge inwards.
TEST(Bricks, PlacesOfBothWalls) {
    struct Case {
        bool player1;
        int k;
        Point place;
    } cases[] = {{true, 0, {10, 34}},   {true, 5, {10, 659}},  {true, 6, {50, 34}},   {true, 17, {90, 659}},
                 {false, 0, {994, 34}}, {false, 8, {954, 284}}, {false, 16, {914, 534}}, {false, 17, {914, 659}}};
    for (const Case& c : cases) EXPECT_EQ(brickPlace(c.player1, c.k), c.place) << c.player1 << " " << c.k;
}

// Scores matter only once `gameOver` is nonzero: 50 to 3 with it at 0 still waits, and a value of
// 2 counts like 1. Equal scores fall to player 2's text.
TEST(Message, ChoiceByGameOverAndScores) {
    struct Case {
        uint8_t gameOver;
        int32_t p1, p2;
        const char* message;
    } cases[] = {{0, 0, 0, WAITING_MESSAGE},      {0, 50, 3, WAITING_MESSAGE},     {1, 50, 49, PLAYER1_WINS_MESSAGE},
                 {1, 49, 50, PLAYER2_WINS_MESSAGE}, {1, 50, 50, PLAYER2_WINS_MESSAGE}, {2, 51, 0, PLAYER1_WINS_MESSAGE}};
    for (const Case& c : cases) {
        MatchState s = emptyRecord();
        s.gameOver = c.gameOver;
        s.player1.score = c.p1;
        s.player2.score = c.p2;
        EXPECT_STREQ(chooseMessage(s), c.message) << int(c.gameOver) << " " << c.p1 << ":" << c.p2;
    }
    EXPECT_STREQ(WAITING_MESSAGE, "WAITING...\nPLAYER 2\nPRESS SPACE");
    EXPECT_STREQ(PLAYER1_WINS_MESSAGE, "P1 WINS...\nPLAYER 2\nPRESS SPACE");
    EXPECT_STREQ(PLAYER2_WINS_MESSAGE, "P2 WINS...\nPLAYER 2\nPRESS SPACE");
}

// With --reuse-seats a free seat in the copy means no match can start: the waiting text says so.
TEST(Message, AFreeSeatShowsTheWaitForAPlayer) {
    // One free seat is enough, whichever it is, and it takes precedence over the usual waiting
    // text that the rest of this zeroed record would give.
    for (bool player1Free : {true, false}) {
        MatchState s = emptyRecord();
        (player1Free ? s.player1 : s.player2).seatFree = 1;
        EXPECT_STREQ(chooseMessage(s), "WAITING FOR\nA PLAYER") << "player 1's seat free: " << player1Free;
    }
}

// The verdict is derived from the text on show, not from the scores, so it stays in step with a
// message that appears a frame late. Texts that name no winner give null.
TEST(Message, TheVerdictBesideAWinnerTextAndTheSeatBanner) {
    struct Case {
        const char* shown;
        bool isPlayer1;
        const char* verdict;
    } cases[] = {{PLAYER1_WINS_MESSAGE, true, "YOU WIN"},  {PLAYER1_WINS_MESSAGE, false, "YOU LOSE"},
                 {PLAYER2_WINS_MESSAGE, true, "YOU LOSE"}, {PLAYER2_WINS_MESSAGE, false, "YOU WIN"},
                 {WAITING_MESSAGE, true, nullptr},         {WAITING_FOR_PLAYER_MESSAGE, false, nullptr}};
    for (const Case& c : cases) {
        const char* verdict = verdictFor(c.shown, c.isPlayer1);
        if (c.verdict == nullptr)
            EXPECT_EQ(verdict, nullptr) << c.shown;
        else
            EXPECT_STREQ(verdict, c.verdict) << c.shown << " player 1: " << c.isPlayer1;
    }
    EXPECT_STREQ(seatBanner(true), "YOU ARE PLAYER 1, RED, ON THE LEFT");
    EXPECT_STREQ(seatBanner(false), "YOU ARE PLAYER 2, BLUE, ON THE RIGHT");
}

TEST(Message, TheEndOfTheConnectionNamesItsCause) {
    // Zero stands for a connection that has not ended, which has no message.
    EXPECT_EQ(connectionEndMessage(0), nullptr);
    EXPECT_STREQ(connectionEndMessage(ID_CONNECTION_LOST), "CONNECTION LOST");
    EXPECT_STREQ(connectionEndMessage(ID_DISCONNECTION_NOTIFICATION), "SERVER CLOSED\nTHE CONNECTION");
}

// A frame out of play draws the choice stored earlier and then stores a new one; a frame in play
// draws nothing and leaves the stored choice alone. So frame 3 still draws the waiting text chosen
// in frame 0, and frame 4 draws the win chosen in frame 3.
TEST(Message, ShownOneFrameLateAndNeverInPlay) {
    struct Frame {
        uint8_t inPlay, gameOver;
        int32_t p1, p2;
        const char* drawn;  // null: no message this frame
    } frames[] = {
        {0, 0, 0, 0, WAITING_MESSAGE},
        {1, 0, 0, 0, nullptr},
        {1, 1, 0, 0, nullptr},              // in play: nothing, whatever gameOver holds
        {0, 1, 50, 10, WAITING_MESSAGE},    // the match has ended: the last choice without play
        {0, 1, 50, 10, PLAYER1_WINS_MESSAGE},
        {1, 0, 0, 0, nullptr},              // restarted
        {0, 1, 20, 50, PLAYER1_WINS_MESSAGE},  // the choice made before the restart
        {0, 1, 20, 50, PLAYER2_WINS_MESSAGE},
        {0, 0, 0, 0, PLAYER2_WINS_MESSAGE},
        {0, 0, 0, 0, WAITING_MESSAGE},
    };
    // One board runs through all the frames, because the stored choice is what is being tested;
    // the rows depend on their order. It must begin with the waiting text, which the first frame
    // draws before any choice was made.
    MessageBoard board;
    int n = 0;
    for (const Frame& f : frames) {
        MatchState s = emptyRecord();
        s.inPlay = f.inPlay;
        s.gameOver = f.gameOver;
        s.player1.score = f.p1;
        s.player2.score = f.p2;
        const char* drawn = board.frame(s);
        if (f.drawn == nullptr)
            EXPECT_EQ(drawn, nullptr) << "frame " << n;
        else
            EXPECT_STREQ(drawn, f.drawn) << "frame " << n;
        ++n;
    }
}

// Colour goes with the player and place with the side, so changing seats swaps own and opponent
// but moves nothing on the field. Paddle, bricks and score share a player's colour and differ in
// alpha: 255, 100 and 50.
TEST(Seat, OwnObjectsTakeTheOwnPlayersColourAndPlace) {
    SeatLayout p1 = seatLayout(true);
    EXPECT_EQ(p1.ownPaddlePlace, (Point{200, 334}));
    EXPECT_EQ(p1.opponentPaddlePlace, (Point{804, 334}));
    EXPECT_EQ(p1.ownPaddleColour, (Rgba{200, 10, 10, 255}));
    EXPECT_EQ(p1.opponentPaddleColour, (Rgba{10, 10, 200, 255}));
    EXPECT_EQ(p1.ownBrickColour, (Rgba{200, 10, 10, 100}));
    EXPECT_EQ(p1.ownScorePlace, (Point{256, 480}));
    EXPECT_EQ(p1.ownScoreColour, (Rgba{200, 10, 10, 50}));
    EXPECT_TRUE(p1.ownWallIsPlayer1);

    // The field is never mirrored: player 2's own objects are on the right, in blue.
    SeatLayout p2 = seatLayout(false);
    EXPECT_EQ(p2.ownPaddlePlace, (Point{804, 334}));
    EXPECT_EQ(p2.opponentPaddlePlace, (Point{200, 334}));
    EXPECT_EQ(p2.ownPaddleColour, (Rgba{10, 10, 200, 255}));
    EXPECT_EQ(p2.opponentBrickColour, (Rgba{200, 10, 10, 100}));
    EXPECT_EQ(p2.ownScorePlace, (Point{768, 480}));
    EXPECT_EQ(p2.opponentScoreColour, (Rgba{200, 10, 10, 50}));
    EXPECT_FALSE(p2.ownWallIsPlayer1);
}

TEST(Scores, DecimalTextOfAnyLength) {
    EXPECT_EQ(scoreText(0), "0");
    EXPECT_EQ(scoreText(7), "7");
    EXPECT_EQ(scoreText(50), "50");
    EXPECT_EQ(scoreText(-3), "-3");
    // The largest 32-bit score, ten digits long, must come out whole, as must the minus sign
    // above.
    EXPECT_EQ(scoreText(2147483647), "2147483647");
}

}  // namespace
