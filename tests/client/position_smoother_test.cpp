/*
 * Checks how a position glides from a start to a target over one fixed period. reset() sets the
 * start, push() gives a target if none is pending, and step() adds elapsed milliseconds to
 * `segmentTime` and returns the point that far along the line. Once the period is reached, the
 * target becomes the resting place, the gathered time returns to zero and a new push is accepted.
 */
#include "PositionSmoother.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Twice this value is exactly PERIOD_MS in double arithmetic, so two such steps end the segment
// with no rounding remainder.
constexpr double HALF_PERIOD_MS = 8.333333333333334;
constexpr double PERIOD_MS = 16.666666666666668;

// Compares exactly, with no tolerance, so a change in the order or width of the arithmetic can
// fail these tests.
void expectAt(const Position& p, float x, float y) {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
}

TEST(PositionSmoother, IdleSmootherStaysWhereItWasPutOrLastArrived) {
    PositionSmoother smoother;
    EXPECT_EQ(smoother.period, PERIOD_MS);
    EXPECT_FALSE(smoother.hasTarget());
    expectAt(smoother.step(5.0), 0, 0);

    smoother.reset(Position{3, 4});
    expectAt(smoother.step(5.0), 3, 4);
    // Idle steps gather no time; otherwise the next push would start part of the way along.
    EXPECT_EQ(smoother.segmentTime, 0.0);

    smoother.push(Position{10, 20});
    smoother.step(PERIOD_MS);
    EXPECT_FALSE(smoother.hasTarget());
    expectAt(smoother.step(5.0), 10, 20);
    EXPECT_EQ(smoother.segmentTime, 0.0);
}

TEST(PositionSmoother, TwoHalfPeriodsReachTheTargetExactly) {
    PositionSmoother smoother;
    smoother.reset(Position{0, 0});
    smoother.push(Position{100, 50});
    EXPECT_TRUE(smoother.hasTarget());
    expectAt(smoother.step(HALF_PERIOD_MS), 50, 25);
    EXPECT_TRUE(smoother.hasTarget());
    expectAt(smoother.step(HALF_PERIOD_MS), 100, 50);
    EXPECT_FALSE(smoother.hasTarget());
    EXPECT_EQ(smoother.segmentTime, 0.0);
}

TEST(PositionSmoother, TimeBeyondThePeriodIsDropped) {
    PositionSmoother smoother;
    smoother.reset(Position{0, 0});
    smoother.push(Position{100, 0});
    expectAt(smoother.step(10.0), 60, 0);
    expectAt(smoother.step(10.0), 100, 0);
    EXPECT_EQ(smoother.segmentTime, 0.0);

    // The next segment starts from nothing gathered.
    smoother.push(Position{200, 0});
    // Half a period gives 150. Had the 3.33 ms left over from the 20 ms above been carried on,
    // this would be 170.
    expectAt(smoother.step(HALF_PERIOD_MS), 150, 0);
}

class LongStep : public testing::TestWithParam<double> {};

TEST_P(LongStep, JumpsStraightToTheTarget) {
    PositionSmoother smoother;
    smoother.reset(Position{-40, 7});
    smoother.push(Position{300, 600});
    expectAt(smoother.step(GetParam()), 300, 600);
    EXPECT_FALSE(smoother.hasTarget());
}

INSTANTIATE_TEST_SUITE_P(PositionSmoother, LongStep, testing::Values(PERIOD_MS, 17.0, 250.0));

TEST(PositionSmoother, InterpolatesIn64BitsAndRoundsOnce) {
    PositionSmoother smoother;
    // 3 ms is 0.18 of the period: 333.3 + 667.6 * 0.18 is about 453.468, and -1 + 2 * 0.18 is
    // -0.64.
    smoother.reset(Position{333.3f, -1.0f});
    smoother.push(Position{1000.9f, 1.0f});
    // 32-bit arithmetic throughout would give 453.468018.
    expectAt(smoother.step(3.0), 453.467987f, -0.64f);
}

TEST(PositionSmoother, PushWhilePendingIsDropped) {
    PositionSmoother smoother;
    smoother.reset(Position{0, 0});
    smoother.push(Position{100, 0});
    smoother.push(Position{500, 500});
    expectAt(smoother.step(HALF_PERIOD_MS), 50, 0);
    expectAt(smoother.step(HALF_PERIOD_MS), 100, 0);
    EXPECT_FALSE(smoother.hasTarget());
    // The second push was not queued either: after arrival the position stays at 100 instead of
    // heading for 500.
    expectAt(smoother.step(PERIOD_MS), 100, 0);
}

TEST(PositionSmoother, ResetWhilePendingMovesTheStartAndKeepsTheTarget) {
    PositionSmoother smoother;
    smoother.reset(Position{0, 0});
    smoother.push(Position{100, 0});
    expectAt(smoother.step(10.0), 60, 0);

    smoother.reset(Position{20, 20});
    EXPECT_TRUE(smoother.hasTarget());
    // A step of no time shows that reset() also cleared the 10 ms already gathered; with them
    // kept, x would be 68. The rest of the way then takes a full period from (20, 20).
    expectAt(smoother.step(0.0), 20, 20);
    expectAt(smoother.step(HALF_PERIOD_MS), 60, 10);
    expectAt(smoother.step(HALF_PERIOD_MS), 100, 0);
    EXPECT_FALSE(smoother.hasTarget());
}

}  // namespace
