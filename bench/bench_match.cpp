// The cost of the server's simulation step over four running matches, and of one step of
// the client's position smoother.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "GameServer.h"
#include "PositionSmoother.h"

namespace {

float chase(float paddleY, float targetY, float pixelsPerStep) {
    float y = paddleY + std::clamp(targetY - paddleY, -pixelsPerStep, pixelsPerStep);
    return std::clamp(y, 0.0f, 668.0f);
}

void BM_StepMatches(benchmark::State& state) {
    GameServer server{GameServer::WithoutNetwork{}};
    for (int m = 0; m < MATCH_COUNT; ++m) server.restartMatch(m);
    long restarts = 0;
    for (auto _ : state) {
        server.stepMatches();
        benchmark::ClobberMemory();
        // Keep all four running, so that every call measures four live matches.
        for (int m = 0; m < MATCH_COUNT; ++m) {
            if (server.matches[m].inPlay == 0) {
                server.restartMatch(m);
                ++restarts;
            }
        }
        // Paddles that chase the ball at a player's pace, so that bounces, bricks, edges and
        // match ends all come up.
        for (MatchState& match : server.matches) {
            match.player1.paddleY = chase(match.player1.paddleY, match.ball.y - 40.0f, 4.0f);
            match.player2.paddleY = chase(match.player2.paddleY, match.ball.y - 30.0f, 5.0f);
        }
    }
    state.counters["restarts"] = static_cast<double>(restarts);
    state.counters["stepsPerMatch"] = benchmark::Counter(static_cast<double>(state.iterations()) * MATCH_COUNT / static_cast<double>(restarts + MATCH_COUNT));
}
BENCHMARK(BM_StepMatches);

void BM_PositionSmootherStep(benchmark::State& state) {
    PositionSmoother smoother;
    smoother.reset(Position{0.0f, 0.0f});
    float x = 0.0f;
    for (auto _ : state) {
        if (!smoother.hasTarget()) smoother.push(Position{x += 7.0f, 300.0f});
        Position p = smoother.step(5.0);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_PositionSmootherStep);

}  // namespace

BENCHMARK_MAIN();
