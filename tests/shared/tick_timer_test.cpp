#include "TickTimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A counter the test moves by hand; `perRead` advances it on every reading as well, to tell
// the two readings of one check apart.
struct FakeCounter {
    int64_t value = 0;
    int64_t perRead = 0;
    int reads = 0;

    static int64_t read(void* context) {
        auto* self = static_cast<FakeCounter*>(context);
        ++self->reads;
        const int64_t reading = self->value;
        self->value += self->perRead;
        return reading;
    }
};

struct Check {
    int64_t advanceTicks;  // counter movement before the check
    bool due;
    double elapsedMs;
    double accumulatedAfter;
};

struct Scenario {
    std::string name;
    int64_t frequency;
    std::vector<Check> checks;
};

constexpr double SIXTIETH_MS = 16.666666666666668;

class TickTimerScenario : public testing::TestWithParam<Scenario> {};

TEST_P(TickTimerScenario, ChecksGiveTheExpectedTicks) {
    const Scenario& scenario = GetParam();
    FakeCounter counter{.value = 12345};
    TickTimer timer(FakeCounter::read, &counter, scenario.frequency);
    for (size_t i = 0; i < scenario.checks.size(); ++i) {
        const Check& check = scenario.checks[i];
        SCOPED_TRACE("check " + std::to_string(i));
        counter.value += check.advanceTicks;
        EXPECT_EQ(timer.isDue(), check.due);
        EXPECT_DOUBLE_EQ(timer.elapsedMs, check.elapsedMs);
        EXPECT_NEAR(timer.accumulated, check.accumulatedAfter, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TickTimer, TickTimerScenario,
    testing::Values(
        // Two sixtieths of a second add up to exactly one period, and the test is >=.
        Scenario{"SixtiethsAlternate", 60,
                 {{1, false, SIXTIETH_MS, SIXTIETH_MS}, {1, true, SIXTIETH_MS, 0.0},
                  {1, false, SIXTIETH_MS, SIXTIETH_MS}, {1, true, SIXTIETH_MS, 0.0},
                  {1, false, SIXTIETH_MS, SIXTIETH_MS}, {1, true, SIXTIETH_MS, 0.0}}},
        // At most one period is used up per check; the surplus keeps later checks due.
        Scenario{"LongIntervalThenZeroChecks", 1000,
                 {{110, true, 110.0, 110.0 - 1000.0 / 30.0},
                  {0, true, 0.0, 110.0 - 2000.0 / 30.0},
                  {0, true, 0.0, 10.0},
                  {0, false, 0.0, 10.0}}},
        Scenario{"SameReadingIsDueOnlyWithAFullPeriodGathered", 1000,
                 {{10, false, 10.0, 10.0}, {0, false, 0.0, 10.0}, {30, true, 30.0, 40.0 - 1000.0 / 30.0},
                  {0, false, 0.0, 40.0 - 1000.0 / 30.0}}},
        Scenario{"ElapsedIsTheLatestIntervalDueOrNot", 1'000'000'000,
                 {{40'000'000, true, 40.0, 40.0 - 1000.0 / 30.0},
                  {5'000'000, false, 5.0, 45.0 - 1000.0 / 30.0},
                  {25'000'000, true, 25.0, 70.0 - 2000.0 / 30.0},
                  {0, false, 0.0, 70.0 - 2000.0 / 30.0}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

TEST(TickTimer, FirstCheckMeasuresTheTimeSinceConstruction) {
    FakeCounter counter{.value = 5000};
    TickTimer timer(FakeCounter::read, &counter, 1000);
    EXPECT_EQ(timer.lastCount, 5000);
    EXPECT_EQ(timer.elapsedMs, 0.0);
    EXPECT_EQ(timer.accumulated, 0.0);
    EXPECT_EQ(timer.period, 1000.0 / 30.0);

    counter.value = 5020;
    EXPECT_FALSE(timer.isDue());
    EXPECT_EQ(timer.nowCount, 5020);
    EXPECT_DOUBLE_EQ(timer.elapsedMs, 20.0);
}

TEST(TickTimer, TimeBetweenTheTwoReadingsOfACheckIsCountedNowhere) {
    FakeCounter counter{.value = 0, .perRead = 1};
    TickTimer timer(FakeCounter::read, &counter, 1000);  // reads 0
    timer.isDue();                                        // reads 1 and 2
    EXPECT_DOUBLE_EQ(timer.elapsedMs, 1.0);
    timer.isDue();  // reads 3 and 4: the interval runs from 2 to 3
    EXPECT_DOUBLE_EQ(timer.elapsedMs, 1.0);
    EXPECT_EQ(timer.lastCount, 4);
    EXPECT_EQ(counter.reads, 5);
}

}  // namespace
