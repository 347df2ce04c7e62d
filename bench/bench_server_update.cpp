// CPU time of one GameServer::update on the main thread, as the program runs it: four
// running matches, eight loopback players sending their positions 30 times a second,
// frames paced at 60 a second. Target: well under 50 us a frame.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "PlayerTraffic.h"

namespace {

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_ServerUpdateFourMatchesEightPlayers(benchmark::State& state) {
    ServerWithPlayers net;
    for (int i = 0; i < 8; ++i) net.connectPlayer();
    GameServer& server = *net.server;
    for (int k = 0; k < MATCH_COUNT; ++k) server.restartMatch(k);
    std::atomic<bool> stop{false};
    std::thread traffic(playTraffic, std::ref(net.clients), std::cref(stop));

    std::vector<double> micros;
    auto frame = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // An ended match starts again, outside the measured time, so four always run.
        for (int k = 0; k < MATCH_COUNT; ++k) {
            if (!server.matches[k].inPlay) server.restartMatch(k);
        }
        const double start = threadCpuSeconds();
        server.update();
        const double spent = threadCpuSeconds() - start;
        state.SetIterationTime(spent);
        micros.push_back(spent * 1e6);
        frame += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(frame);
    }
    stop.store(true);
    traffic.join();

    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}

}  // namespace

BENCHMARK(BM_ServerUpdateFourMatchesEightPlayers)
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
