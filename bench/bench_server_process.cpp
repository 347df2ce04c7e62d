// The headless server process's whole CPU share (all its threads) with four running matches
// and eight loopback players sending positions 30 times a second, side by side in one run
// with a server on the real RakNet 4.081 library carrying the same traffic (raknet-native in
// Node: bench/real_state_server.js), and, when TRAMBOLIX_BASELINE_SERVER names other builds'
// server programs (separated by colons), with those too (before and after a change). The servers take
// turns, ROUNDS times, so that whatever else the machine does falls on each alike. Read from
// /proc/<pid>/stat (utime + stime). Target: ours at most 0.2 of the real library's.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlayerTraffic.h"
#include "Process.h"
#include "ProcessStats.h"
#include "RakNetNative.h"
#include "RakPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string PROGRAM = TRAMBOLIX_BINARY_DIR "/server/trambolix-server";
const std::string REAL_SERVER = TRAMBOLIX_SOURCE_DIR "/bench/real_state_server.js";
// Long enough for a share of a few hundredths of a percent to show; two rounds of each server
// fit in a few minutes.
constexpr auto MEASURED = std::chrono::seconds(20);
constexpr int ROUNDS = 2;
constexpr int PLAYERS = 8;  // four matches
// Ours against the real library's: a fifth, for a server that hosts many matches per core.
constexpr double TARGET_RATIO = 0.2;
const std::string READY_LINE = "IP address for client to connect:";

struct Server {
    std::string name;
    std::vector<std::string> argv;  // {port} stands for the port
    std::string password;
    std::string readyLine;
    std::vector<double> shares;
};

std::vector<std::string> withPort(const std::vector<std::string>& argv, unsigned short port) {
    std::vector<std::string> out = argv;
    for (std::string& a : out)
        if (a == "{port}") a = std::to_string(port);
    return out;
}

// One measurement: the server started, eight players seated and sending, its CPU share
// over MEASURED; none when it did not start or seat them.
std::optional<double> measure(const Server& s, std::string& failure) {
    const unsigned short port = freeUdpPort();
    ChildProcess::Options options;
    options.environment = {{"TRAMBOLIX_PASSWORD", s.password}};
    ChildProcess server(withPort(s.argv, port), options);
    if (!server.waitForLine(s.readyLine, std::chrono::seconds(10))) {
        failure = "it did not start";
        return std::nullopt;
    }
    std::vector<std::unique_ptr<LoopbackPlayer>> players;
    for (int i = 0; i < PLAYERS; ++i) {
        players.push_back(std::make_unique<LoopbackPlayer>());
        // On loopback a datagram's sender pays for waking the thread that waits for it: the
        // players leave their sockets to their reading thread, so that the figure is the
        // server's own cost, not that of waking eight players' network threads (across a
        // network that cost is the players' machines').
        if (auto* peer = dynamic_cast<RakNet::RakPeer*>(players.back()->peer))
            peer->SetPromptness({.sparseDatagramsAtOnce = false});
        players.back()->connect(port, s.password);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (players.back()->gameMessages().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            players.back()->drain();
        }
        if (players.back()->gameMessages().empty()) {
            failure = "a player was not seated";
            return std::nullopt;
        }
    }
    for (size_t i = 1; i < players.size(); i += 2) players[i]->send(START_MESSAGE);

    std::atomic<bool> stop{false};
    std::thread traffic(playTraffic, std::ref(players), std::cref(stop));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuStart = processCpuSeconds(server.pid()).value_or(0.0);
    const auto wallStart = Clock::now();
    std::this_thread::sleep_for(MEASURED);
    const double cpu = processCpuSeconds(server.pid()).value_or(0.0) - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    stop.store(true);
    traffic.join();
    server.sendSignal(SIGTERM);
    server.waitForExit(std::chrono::seconds(5));
    return 100.0 * cpu / wall;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / double(v.size());
}

}  // namespace

// One of our server programs, with the players' password; every player is on 127.0.0.1.
Server ourServer(const std::string& name, const std::string& program) {
    return {name,
            {program, "--headless", "--no-port-mapping", "--max-per-address", std::to_string(PLAYERS), "--port", "{port}"},
            ServerWithPlayers::PASSWORD,
            READY_LINE,
            {}};
}

int main() {
    std::vector<Server> servers{ourServer("ours, this build", PROGRAM)};
    // Other builds' server programs, separated by colons.
    if (const char* baselines = std::getenv("TRAMBOLIX_BASELINE_SERVER")) {
        std::stringstream list(baselines);
        for (std::string program; std::getline(list, program, ':');)
            if (!program.empty()) servers.push_back(ourServer("ours, " + program, program));
    }
    const std::string missing = raknetnative::missingPiece();
    const bool realAvailable = missing.empty();
    if (realAvailable)
        servers.push_back({"real RakNet 4.081 (raknet-native in Node)", {"node", REAL_SERVER, raknetnative::ADDON, "{port}"},
                           "", "listening", {}});

    std::printf("Headless server, %d loopback players in 4 matches (positions and states at 30 Hz), "
                "CPU share of the whole process over %lld s, %d rounds taking turns\n",
                PLAYERS, (long long)MEASURED.count(), ROUNDS);
    if (!realAvailable)
        std::printf("  (no real RakNet server: %s)\n", missing.c_str());
    for (int round = 0; round < ROUNDS; ++round) {
        for (Server& s : servers) {
            std::string failure;
            const std::optional<double> share = measure(s, failure);
            if (!share) {
                std::printf("  %-44s round %d: %s; no figure\n", s.name.c_str(), round + 1, failure.c_str());
                continue;
            }
            s.shares.push_back(*share);
            std::printf("  %-44s round %d: %6.2f %% of one core\n", s.name.c_str(), round + 1, *share);
            std::fflush(stdout);
        }
    }
    std::printf("  means:\n");
    for (const Server& s : servers) std::printf("  %-44s %6.2f %%\n", s.name.c_str(), mean(s.shares));
    if (realAvailable && !servers.front().shares.empty() && !servers.back().shares.empty()) {
        const double ratio = mean(servers.front().shares) / mean(servers.back().shares);
        std::printf("  ours / real RakNet: %.2f (target at most %.1f: %s)\n", ratio, TARGET_RATIO,
                    ratio <= TARGET_RATIO ? "met" : "NOT met");
    }
    return 0;
}
