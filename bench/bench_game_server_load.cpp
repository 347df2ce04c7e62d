// Server load: the headless server program with eight headless bots in its four matches for
// 60 s. Samples the server process's CPU share and resident memory every 5 s, to show the
// cost of four running matches and that memory does not grow.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "ProcessStats.h"
#include "TestPorts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Together with SAMPLE_EVERY this gives 12 samples, 60 / 5, as long as the 50 ms polling adds
// little to each interval.
constexpr auto RUN_TIME = 60s;
constexpr auto SAMPLE_EVERY = 5s;
// Two bots per match fill the four matches. The heading printed below has the 4 as literal text,
// so it must change along with this number.
constexpr int BOTS = 8;

const std::string SERVER_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/server/trambolix-server";
const std::string CLIENT_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/client/trambolix-client";

// A zero timeout makes each read return at once, so the inner loop takes what a child has ready
// and moves on to the next.
void drain(const std::vector<std::unique_ptr<ChildProcess>>& children) {
    for (const auto& child : children)
        while (child->readLine(0ms)) {
        }
}

// Counts over the output kept so far, including lines that drain() has already read. rfind with
// position 0 matches only at the start of a line, so the prefix further along does not count.
int countLines(const ChildProcess& child, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : child.outputLines()) n += line.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

int main() {
    const uint16_t port = freeUdpPort();
    std::vector<std::unique_ptr<ChildProcess>> children;
    try {
        // The server must stay at index 0 and the bots at 1 to BOTS, because the loops below pick
        // them by index.
        children.push_back(std::make_unique<ChildProcess>(
            // The bots share 127.0.0.1.
            std::vector<std::string>{SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(port),
                                     "--max-per-address", std::to_string(BOTS)}));
        // Throwing here sends a server that never gets ready down the same path as a program that
        // cannot be started.
        if (!children[0]->waitForLine("IP address for client to connect", 10s)) throw std::runtime_error("no server");
        for (int i = 0; i < BOTS; ++i) {
            children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                // No --matches: each pair plays match after match for the whole run.
                CLIENT_PROGRAM, "localhost", "--port", std::to_string(port), "--bot", "--headless", "--seed",
                std::to_string(i + 1)}));
        }
    } catch (const std::exception& e) {
        std::printf("server load: cannot start the programs (%s); no figures\n", e.what());
        return 1;
    }
    ChildProcess& server = *children[0];

    // Until every bot is seated and player 2 of each match has started it.
    const auto seatDeadline = Clock::now() + 20s;
    // Recounted from zero on each pass over the whole output. The > 0 makes a bot count once,
    // however many such lines it has printed.
    int seated = 0;
    while (Clock::now() < seatDeadline && seated < BOTS) {
        drain(children);
        seated = 0;
        for (int i = 1; i <= BOTS; ++i) seated += countLines(*children[i], "Seated as player") > 0;
        std::this_thread::sleep_for(50ms);
    }
    if (seated < BOTS) {
        std::printf("server load: only %d of %d bots were seated; no figures\n", seated, BOTS);
        return 1;
    }
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) {
        drain(children);
        std::this_thread::sleep_for(50ms);
    }

    std::printf("Server load: headless server, %d headless bots in 4 running matches, %lld s\n", BOTS,
                (long long)std::chrono::duration_cast<std::chrono::seconds>(RUN_TIME).count());
    std::printf("  %6s %8s %10s\n", "time s", "CPU %", "VmRSS KiB");
    const auto start = Clock::now();
    // Baseline for the first interval, so CPU time spent on starting and seating stays out of the
    // figures. If this reading fails, the check in the loop catches it.
    std::optional<double> lastCpu = processCpuSeconds(server.pid());
    auto lastTime = start;
    std::vector<double> shares;
    std::vector<long> resident;
    while (Clock::now() - start < RUN_TIME) {
        // Counted from the previous sample's actual time, so a late sample shifts the later ones
        // instead of shortening the next interval.
        const auto sampleAt = lastTime + SAMPLE_EVERY;
        while (Clock::now() < sampleAt) {
            drain(children);
            std::this_thread::sleep_for(50ms);
        }
        std::optional<double> cpu = processCpuSeconds(server.pid());
        std::optional<long> rss = residentKiB(server.pid());
        const auto now = Clock::now();
        if (!cpu || !rss || !lastCpu) {
            std::printf("server load: the server process is gone; no figures\n");
            return 1;
        }
        double wall = std::chrono::duration<double>(now - lastTime).count();
        // CPU seconds used in this interval over its measured length: 0.5 s of CPU in 5 s gives 10
        // %. Several busy threads can take it above 100.
        double share = 100.0 * (*cpu - *lastCpu) / wall;
        shares.push_back(share);
        resident.push_back(*rss);
        std::printf("  %6.0f %8.2f %10ld\n", std::chrono::duration<double>(now - start).count(), share, *rss);
        std::fflush(stdout);
        lastCpu = cpu;
        lastTime = now;
    }

    int scoreLines = 0, finished = 0;
    for (int i = 1; i <= BOTS; ++i) {
        scoreLines += countLines(*children[i], "Score P1 ");
        finished += countLines(*children[i], "P1 WINS") + countLines(*children[i], "P2 WINS");
    }
    double mean = 0;
    for (double s : shares) mean += s;
    // The sampling loop runs at least once or returns early, so there is a sample to divide by
    // here and for front() and back() below.
    mean /= double(shares.size());
    std::printf("  CPU share: mean %.2f %%, highest %.2f %% (of one core)\n", mean,
                *std::max_element(shares.begin(), shares.end()));
    // The first samples include the peer's buffers filling up; growth after them would be a leak.
    const size_t warm = std::min<size_t>(3, resident.size() - 1);
    std::printf("  VmRSS: first %ld KiB, last %ld KiB, highest %ld KiB; change %+ld KiB, %+ld KiB after %zu s\n",
                resident.front(), resident.back(), *std::max_element(resident.begin(), resident.end()),
                resident.back() - resident.front(), resident.back() - resident[warm],
                (warm + 1) * size_t(std::chrono::duration_cast<std::chrono::seconds>(SAMPLE_EVERY).count()));
    std::printf("  play went on: %d score changes seen by the bots, %d match ends reported (two bots each)\n",
                scoreLines, finished);
    return 0;
}
