// The state stream to a real RakNet 4.081 client across the network bed: a GameServer (in
// this process, on a host of its own) and a real client (raknet-native, run by
// tests/netbed/state_watcher.js) on a player host whose link has 40 ms +- 10 ms of delay each
// way and 3 % loss. The client watches the match states for 30 s; the figure is the longest
// gap between two states, and the server's share of resent messages to it. The server's
// peer as built and as before take turns. Target: longest gap at most 150 ms.
// Needs root for the namespaces, and node with raknet-native; says so in one line elsewhere.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "GameLatency.h"
#include "NetBed.h"
#include "RakNetNative.h"

using namespace gamelatency;

namespace {

const std::string WATCHER = TRAMBOLIX_SOURCE_DIR "/tests/netbed/state_watcher.js";
// The player's link, as in bench_netbed_latency: an internet path with loss.
constexpr int DELAY_MS = 40;
constexpr int JITTER_MS = 10;
constexpr int LOSS_PERCENT = 3;
constexpr int WATCH_SECONDS = 30;
constexpr int ROUNDS = 2;  // watches of each variant, taking turns
// The longest gap the stream may show: under a tenth of a second beyond the pacing and delay.
constexpr int TARGET_LONGEST_GAP_MS = 150;
constexpr uint16_t FIRST_PORT = 5300;
constexpr const char* NO_PASSWORD = "";  // the real client presents none

struct Watch {
    int states = -1;
    int longestGapMs = -1;
    double resentPercent = 0;
    double copiedPercent = 0;  // repair copies
};

// One 30 s watch of a server whose peer answers as `recovery` says, on `port`.
Watch watchOnce(const NetBed::Host& serverHost, const NetBed::Host& player, const LossRecovery& recovery,
                uint16_t port) {
    static std::ostringstream console;  // the server's lines would clutter the figures
    GameServer* server = nullptr;       // its peer is shut down at the end of the watch
    {
        NetBed::Inside inside(serverHost);
        server = new GameServer(std::to_string(port).c_str(), NO_PASSWORD, &console);
    }
    recovery.applyTo(server->peer);
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        FramePacer pacer;
        while (!stop) {
            server->update();
            pacer.waitForNextFrame();
        }
    });
    ChildProcess watcher(NetBed::inHost(
        player, {"node", WATCHER, raknetnative::ADDON, serverHost.address, std::to_string(port), std::to_string(WATCH_SECONDS)}));
    Watch w;
    // The server's counts while the client is still connected: it closes when it is done.
    if (watcher.waitForLine("assigned=", std::chrono::seconds(20))) {
        std::this_thread::sleep_for(std::chrono::seconds(WATCH_SECONDS - 1));
        LatencyRun counts;
        addMessageCounts(counts, server->peer, server->seats[0].player1Address);
        if (counts.messagesSent > 0) {
            w.resentPercent = 100.0 * double(counts.messagesResent) / double(counts.messagesSent);
            w.copiedPercent = 100.0 * double(counts.messagesCopied) / double(counts.messagesSent);
        }
    }
    watcher.waitForExit(std::chrono::seconds(30));
    while (watcher.readLine(std::chrono::milliseconds(0))) {
    }
    for (const std::string& line : watcher.outputLines()) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line.substr(0, eq) == "states") w.states = std::stoi(line.substr(eq + 1));
        if (line.substr(0, eq) == "maxGapMs") w.longestGapMs = std::stoi(line.substr(eq + 1));
    }
    stop = true;
    frames.join();
    server->peer->Shutdown(0);
    return w;
}

}  // namespace

int main() {
    if (auto reason = NetBed::unavailableReason()) {
        std::printf("State stream to a real RakNet client across the network bed: %s; no figures\n", reason->c_str());
        return 0;
    }
    if (const std::string missing = raknetnative::missingPiece(); !missing.empty()) {
        std::printf("State stream to a real RakNet client across the network bed: %s; no figures\n", missing.c_str());
        return 0;
    }
    auto bed = std::make_unique<NetBed>("rbench");
    const NetBed::Host& serverHost = bed->addHost("server");
    const NetBed::Host& player = bed->addHost("player", {.delayMs = DELAY_MS, .jitterMs = JITTER_MS, .lossPercent = LOSS_PERCENT});
    std::printf("State stream to a real RakNet 4.081 client across the bed (%d ms +- %d ms each way, %d %% loss), "
                "%d s per watch, %d watches each, taking turns\n",
                DELAY_MS, JITTER_MS, LOSS_PERCENT, WATCH_SECONDS, ROUNDS);
    std::fflush(stdout);
    const LossRecovery variants[] = {BEFORE, AS_BUILT};
    std::map<std::string, int> longest;
    uint16_t port = FIRST_PORT;
    bool failed = false;
    for (int round = 0; round < ROUNDS; ++round) {
        for (const LossRecovery& v : variants) {
            const Watch w = watchOnce(serverHost, player, v, port++);
            if (w.states < 0 || w.longestGapMs < 0) {
                std::printf("  %-10s watch %d: the real client was not seated or did not report; no figure\n", v.name,
                            round + 1);
                failed = true;
                continue;
            }
            longest[v.name] = std::max(longest[v.name], w.longestGapMs);
            std::printf("  %-10s watch %d: %d states, longest gap %d ms, %.1f %% of the server's messages resent, "
                        "%.1f %% copied\n",
                        v.name, round + 1, w.states, w.longestGapMs, w.resentPercent, w.copiedPercent);
            std::fflush(stdout);
        }
    }
    for (const LossRecovery& v : variants)
        if (longest.count(v.name))
            std::printf("  %-10s longest gap of all watches: %d ms (target at most %d ms: %s)\n", v.name,
                        longest[v.name], TARGET_LONGEST_GAP_MS, longest[v.name] <= TARGET_LONGEST_GAP_MS ? "met" : "NOT met");
    bed.reset();
    std::fflush(stdout);
    std::_Exit(failed ? 1 : 0);
}
