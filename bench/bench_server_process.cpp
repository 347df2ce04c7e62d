// The headless server process's whole CPU share (all its threads) over 30 s with four
// running matches and eight loopback players sending positions 30 times a second.
// Target: at most 0.5 % of one core. Read from /proc/<pid>/stat (utime + stime).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "PlayerTraffic.h"
#include "Process.h"
#include "ProcessStats.h"

namespace {

const std::string PROGRAM = TRAMBOLIX_BINARY_DIR "/server/trambolix-server";
constexpr auto MEASURED = std::chrono::seconds(30);

void BM_HeadlessServerProcessCpuShare(benchmark::State& state) {
    for (auto _ : state) {
        const unsigned short port = freeUdpPort();
        ChildProcess::Options options;
        options.environment = {{"TRAMBOLIX_PASSWORD", std::string(ServerWithPlayers::PASSWORD)}};
        ChildProcess server({PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(port)}, options);
        if (!server.waitForLine("IP address for client to connect:", std::chrono::seconds(10))) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<LoopbackPlayer>> players;
        for (int i = 0; i < 8; ++i) {
            players.push_back(std::make_unique<LoopbackPlayer>());
            players.back()->connect(port, ServerWithPlayers::PASSWORD);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (players.back()->gameMessages().empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                players.back()->drain();
            }
            if (players.back()->gameMessages().empty()) {
                state.SkipWithError("a player was not seated");
                return;
            }
        }
        for (size_t i = 1; i < players.size(); i += 2) players[i]->send(START_MESSAGE);

        std::atomic<bool> stop{false};
        std::thread traffic(playTraffic, std::ref(players), std::cref(stop));
        std::this_thread::sleep_for(std::chrono::seconds(1));

        const double cpuStart = processCpuSeconds(server.pid()).value_or(0.0);
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(MEASURED);
        const double cpu = processCpuSeconds(server.pid()).value_or(0.0) - cpuStart;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        stop.store(true);
        traffic.join();

        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["cpu_seconds"] = cpu;
        server.sendSignal(SIGTERM);
        server.waitForExit(std::chrono::seconds(5));
    }
}

}  // namespace

BENCHMARK(BM_HeadlessServerProcessCpuShare)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
