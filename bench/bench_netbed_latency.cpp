// Input-to-opponent latency across a network bed (tests/support/NetBed.h): the server on a
// host of its own, the two players of every match on two other hosts, each player's link
// 40 ms +- 10 ms each way with 3 % loss. The floor is the game's own pacing (as on loopback)
// plus the two one-way delays of a change's path: writer to server, server to reader.
// Needs root for the namespaces; says so in one line elsewhere.

#include <cstdio>
#include <memory>

#include "GameLatency.h"
#include "NetBed.h"

using namespace gamelatency;

namespace {

constexpr int DELAY_MS = 40;
constexpr int JITTER_MS = 10;
constexpr int LOSS_PERCENT = 3;
constexpr uint16_t SERVER_PORT = 5200;
// About 330 ms between changes: beyond nearly every latency of these paths.
constexpr int FRAMES_BETWEEN_CHANGES_ACROSS_THE_BED = 20;

Percentiles plus(Percentiles p, double ms) {
    p.median += ms;
    p.p99 += ms;
    p.min += ms;
    p.max += ms;
    return p;
}

}  // namespace

int main() {
    if (auto reason = NetBed::unavailableReason()) {
        std::printf("Input-to-opponent latency across the network bed: %s; no figures\n", reason->c_str());
        return 0;
    }
    auto bed = std::make_unique<NetBed>("bench");
    const NetBedLink slow{.delayMs = DELAY_MS, .jitterMs = JITTER_MS, .lossPercent = LOSS_PERCENT};
    const NetBed::Host& serverHost = bed->addHost("server");
    const NetBed::Host& a = bed->addHost("a", slow);
    const NetBed::Host& b = bed->addHost("b", slow);

    const Percentiles floor = plus(pacingFloor(), 2.0 * DELAY_MS);
    std::printf("Input-to-opponent latency across the network bed, %d clients in 4 matches, %d changes in all\n",
                CLIENTS, CLIENTS * CHANGES_PER_CLIENT);
    std::printf("each player's link %d ms +- %d ms each way, %d %% loss; the server's link direct\n", DELAY_MS,
                JITTER_MS, LOSS_PERCENT);
    std::printf("floor (the pacing floor plus two one-way delays of %d ms):\n", DELAY_MS);
    std::printf("  median %.1f ms  p99 %.1f ms  min %.1f  max %.1f\n", floor.median, floor.p99, floor.min, floor.max);
    std::fflush(stdout);

    Setup setup;
    setup.serverAddress = serverHost.address;
    setup.framesBetweenChanges = FRAMES_BETWEEN_CHANGES_ACROSS_THE_BED;
    setup.atServer = [&](const std::function<void()>& make) {
        NetBed::Inside inside(serverHost);
        make();
    };
    // Client 2k and 2k + 1 share match k: one on each player host.
    setup.atClient = [&](int client, const std::function<void()>& make) {
        NetBed::Inside inside(client % 2 == 0 ? a : b);
        make();
    };
    const LatencyRun run = measureLatency(SERVER_PORT, std::vector<uint16_t>(CLIENTS, SERVER_PORT), setup);
    printRun("across the bed:", run, floor);
    std::fflush(stdout);
    // The peers' threads still run (never shut down, as in the programs); the bed goes first.
    bed.reset();
    std::_Exit(run.unseated == 0 ? 0 : 1);
}
