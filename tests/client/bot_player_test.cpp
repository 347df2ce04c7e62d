// The bot's decisions: where it expects the ball, how it steers, how often it looks, and
// when player 2 asks for a start.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "BotPlayer.h"

namespace {

BallState ballAt(float x, float y, float vx, float vy) {
    BallState ball{};
    ball.x = x;
    ball.y = y;
    ball.vx = vx;
    ball.vy = vy;
    return ball;
}

MatchState runningMatchWith(BallState ball) {
    MatchState record{};
    record.inPlay = 1;
    record.ball = ball;
    return record;
}

struct PredictionCase {
    const char* name;
    BallState ball;
    float targetX;
    std::optional<float> expectedY;
};

TEST(PredictBallY, FollowsTheFlightAndItsBouncesOffTopAndBottom) {
    const PredictionCase cases[] = {
        {"level flight", ballAt(500, 300, -10, 0), 220, 300.0f},
        {"rising, no bounce", ballAt(500, 300, -10, -5), 220, 160.0f},
        {"one bounce off the top", ballAt(500, 100, -10, -5), 220, 40.0f},
        {"one bounce off the bottom", ballAt(484, 700, 10, 5), 784, 646.0f},
        {"top and bottom: a whole period", ballAt(1720, 10, -1, 1), 220, 14.0f},
        {"arrives exactly now", ballAt(220, 123, -4, 3), 220, 123.0f},
        {"flying away", ballAt(500, 300, 10, 0), 220, std::nullopt},
        {"no horizontal motion", ballAt(500, 300, 0, 4), 220, std::nullopt},
    };
    for (const PredictionCase& c : cases) {
        std::optional<float> y = predictBallY(c.ball, c.targetX);
        ASSERT_EQ(y.has_value(), c.expectedY.has_value()) << c.name;
        if (y) {
            EXPECT_NEAR(*y, *c.expectedY, 0.01f) << c.name;
        }
    }
}

TEST(PredictBallY, StaysInsideTheField) {
    for (float vy = -12; vy <= 12; vy += 0.7f) {
        for (float x = 230; x < 1000; x += 37) {
            std::optional<float> y = predictBallY(ballAt(x, 374, -3, vy), 220);
            ASSERT_TRUE(y.has_value());
            EXPECT_GE(*y, 0.0f);
            EXPECT_LE(*y, BALL_LOWEST_Y);
        }
    }
}

BotPlayer exactBot(uint64_t seed) {
    BotPlayer bot(seed);
    bot.missChance = 0;
    bot.smallError = 0;
    return bot;
}

// A bot that aims exactly, so its steering can be checked against the prediction.
class ExactBot : public ::testing::Test {
protected:
    BotPlayer bot = exactBot(7);
};

TEST_F(ExactBot, SteersItsPaddleCentreToWhereTheBallMeetsItAtTheChosenPoint) {
    // Ball level at y 500 heading for player 1: it meets the paddle's face with its centre at 510.
    MatchState record = runningMatchWith(ballAt(600, 500, -6, 0));
    bot.decide(record, true, 100);
    const float aim = 510 + bot.shotOffset(record, true, 500);
    EXPECT_FLOAT_EQ(bot.aimY, aim);
    BotKeys above = bot.decide(record, true, aim - 200);  // the paddle's centre above the aim
    EXPECT_TRUE(above.down);
    EXPECT_FALSE(above.up);
    BotKeys below = bot.decide(record, true, aim + 100);
    EXPECT_TRUE(below.up);
    EXPECT_FALSE(below.down);
    BotKeys there = bot.decide(record, true, aim - PADDLE_HEIGHT / 2);
    EXPECT_FALSE(there.up);
    EXPECT_FALSE(there.down);
}

TEST_F(ExactBot, AsPlayer2AimsAtItsOwnFaceAndIgnoresABallFlyingAway) {
    // Towards player 2, rising from y 400 at 1 px per px across: meets x 784 at y 200.
    MatchState towards = runningMatchWith(ballAt(584, 400, 5, -5));
    bot.decide(towards, false, 334);
    EXPECT_NEAR(bot.aimY, 210.0f + bot.shotOffset(towards, false, 200), 0.01f);

    BotPlayer other = exactBot(7);
    MatchState away = runningMatchWith(ballAt(584, 100, -5, 0));
    other.decide(away, false, 334);
    EXPECT_FLOAT_EQ(other.aimY, FIELD_MIDDLE_Y);
}

TEST_F(ExactBot, LooksAtTheBallOnlyEveryFewFrames) {
    bot.reactionFrames = 5;
    MatchState record = runningMatchWith(ballAt(600, 100, -6, 0));
    bot.decide(record, true, 334);
    const float firstAim = bot.aimY;
    record.ball.y = 600;  // the ball's course changes; the bot has not looked again yet
    for (int frame = 1; frame < bot.reactionFrames; ++frame) {
        bot.decide(record, true, 334);
        EXPECT_FLOAT_EQ(bot.aimY, firstAim) << "frame " << frame;
    }
    bot.decide(record, true, 334);
    EXPECT_FLOAT_EQ(bot.aimY, 610.0f + (firstAim - 110.0f)) << "the same contact point, on the new course";
}

// A ball it returns is sent where the opponent's paddle is not: with the opponent at the top,
// the return arrives low, and the other way round.
TEST_F(ExactBot, ReturnsTheBallAwayFromTheOpponentsPaddle) {
    for (float opponentY : {0.0f, 668.0f}) {
        MatchState record = runningMatchWith(ballAt(600, 364, -6, 0));
        record.player2.paddleY = opponentY;
        const float offset = bot.shotOffset(record, true, 364);
        const double angle = double(offset / 37.5f) * std::atan(1.0);
        BallState leaving = ballAt(BotPlayer::paddleFaceX(true), 364, float(std::cos(angle)), -float(std::sin(angle)));
        const std::optional<float> arrives = predictBallY(leaving, BotPlayer::paddleFaceX(false));
        ASSERT_TRUE(arrives);
        EXPECT_GT(std::fabs(*arrives + BALL_SIZE / 2 - (opponentY + PADDLE_HEIGHT / 2)), 300.0f)
            << "opponent at " << opponentY << ", offset " << offset;
    }
}

// A ball behind the paddle is watched every frame, and the paddle heads at once for the end
// of the field away from where the ball will come back past it, never towards the ball.
TEST_F(ExactBot, GetsOutOfTheWayOfABallBehindItsPaddleAtOnce) {
    struct Case {
        const char* name;
        bool isPlayer1;
        BallState ball;
        float paddleY;
        bool up;
    } cases[] = {
        {"player 1, level ball below the paddle", true, ballAt(120, 600, -6, 0), 334, true},
        {"player 1, level ball above the paddle", true, ballAt(120, 100, 6, 0), 334, false},
        {"player 2, ball rising past the paddle's height", false, ballAt(900, 500, 6, -6), 334, false},
        {"player 2, ball on its way back below the paddle", false, ballAt(900, 600, -6, 3), 334, true},
        {"player 2, ball on its way back above the paddle", false, ballAt(900, 200, -6, 3), 334, false},
    };
    for (const Case& c : cases) {
        BotPlayer bot = exactBot(7);
        bot.reactionFrames = 100;  // no regular look comes during the case
        bot.decide(runningMatchWith(ballAt(500, 374, c.isPlayer1 ? -5 : 5, 0)), c.isPlayer1, c.paddleY);
        BotKeys keys = bot.decide(runningMatchWith(c.ball), c.isPlayer1, c.paddleY);
        EXPECT_EQ(keys.up, c.up) << c.name;
        EXPECT_EQ(keys.down, !c.up) << c.name;
    }
}

// Misjudgements of one ball coming in after another: the ball turns towards the bot, then away.
std::vector<float> aimErrorsOf(uint64_t seed, int balls) {
    BotPlayer bot(seed);
    bot.reactionFrames = 1;
    MatchState coming = runningMatchWith(ballAt(600, 300, -6, 0));
    MatchState going = runningMatchWith(ballAt(600, 300, 6, 0));
    std::vector<float> errors;
    for (int i = 0; i < balls; ++i) {
        bot.decide(coming, true, 334);
        errors.push_back(bot.aimY - 310);  // the ball meets the paddle with its centre at 310
        bot.decide(coming, true, 334);
        EXPECT_FLOAT_EQ(bot.aimY - 310, errors.back()) << "one error for the whole approach";
        bot.decide(going, true, 334);
    }
    return errors;
}

TEST(BotAim, MisjudgesEachBallOnceSeededBadlyOrSlightly) {
    std::vector<float> errors = aimErrorsOf(11, 400);
    EXPECT_EQ(errors, aimErrorsOf(11, 400));
    EXPECT_NE(errors, aimErrorsOf(12, 400));

    const BotPlayer settings(0);
    // A ball it means to return is aimed at its chosen contact point, slightly off.
    const float shot = settings.shotOffset(runningMatchWith(ballAt(600, 300, -6, 0)), true, 300);
    int bad = 0, above = 0, below = 0;
    for (float error : errors) {
        float off = error - shot;
        if (std::fabs(off) > settings.smallError) {
            ++bad;
            off = error;
            EXPECT_GE(std::fabs(error), settings.missErrorLow);
            EXPECT_LE(std::fabs(error), settings.missErrorHigh);
        }
        (off < 0 ? above : below)++;
    }
    // About missChance of the balls are misjudged badly, to either side.
    EXPECT_NEAR(double(bad) / errors.size(), settings.missChance, 0.08);
    EXPECT_GT(above, 150);
    EXPECT_GT(below, 150);
}

TEST(BotStart, OnlyPlayer2AsksAndNotAgainUntilTheRepeatPause) {
    MatchState waiting{};
    BotPlayer player1(1);
    for (int frame = 0; frame < 200; ++frame) EXPECT_FALSE(player1.decide(waiting, true, 334).start);

    BotPlayer player2(1);
    EXPECT_TRUE(player2.decide(waiting, false, 334).start);
    // The server has not answered yet: the record still says waiting.
    for (int frame = 0; frame < player2.startRepeatFrames; ++frame)
        EXPECT_FALSE(player2.decide(waiting, false, 334).start) << "frame " << frame;
    EXPECT_TRUE(player2.decide(waiting, false, 334).start);
}

TEST(BotStart, NeverAsksWhileAMatchRuns) {
    BotPlayer player2(1);
    MatchState running = runningMatchWith(ballAt(502, 374, 7, 0));
    for (int frame = 0; frame < 200; ++frame) EXPECT_FALSE(player2.decide(running, false, 334).start);
}

TEST(BotStart, PausesAfterAMatchEndsThenAsksForTheNext) {
    BotPlayer player2(1);
    MatchState running = runningMatchWith(ballAt(502, 374, 7, 0));
    for (int frame = 0; frame < 100; ++frame) player2.decide(running, false, 334);
    MatchState over{};
    over.gameOver = 1;
    int framesUntilAsked = 0;
    while (!player2.decide(over, false, 334).start && framesUntilAsked < 1000) ++framesUntilAsked;
    EXPECT_EQ(framesUntilAsked, player2.pauseAfterMatchFrames);
}

}  // namespace
