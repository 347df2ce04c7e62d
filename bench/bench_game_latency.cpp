// Input-to-opponent latency on loopback (see GameLatency.h): directly, then through the
// fault-injecting relay at 10 % loss, each with the peers as built beside the older ways of
// answering losses (LOSS_RECOVERY_VARIANTS), taking turns. The figures are compared with the
// pacing floor.

#include <memory>

#include "GameLatency.h"
#include "Process.h"
#include "TestPorts.h"

namespace {

using namespace gamelatency;

// Runs of each variant, taking turns: one run's p99 rests on its ten slowest changes.
constexpr int ROUNDS = 2;

// The relay program between the clients and the server, 10 % loss each way. It gives every
// client an upstream port of its own, so the server still tells them apart.
std::unique_ptr<ChildProcess> startRelay(uint16_t listenPort, uint16_t serverPort) {
    const std::string program = std::string(TRAMBOLIX_BINARY_DIR) + "/tools/relay/trambolix-relay";
    std::unique_ptr<ChildProcess> relay;
    try {
        relay = std::make_unique<ChildProcess>(std::vector<std::string>{
            program, "--listen", std::to_string(listenPort), "--target", "127.0.0.1:" + std::to_string(serverPort),
            "--drop", "0.1", "--seed", "1"});
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!relay->waitForLine("relay listening on", 5s)) return nullptr;
    return relay;
}

}  // namespace

int main() {
    Percentiles floor = pacingFloor();
    std::printf("Input-to-opponent latency, %d clients in 4 matches, %d changes in all\n", CLIENTS,
                CLIENTS * CHANGES_PER_CLIENT);
    std::printf("pacing floor (30 Hz client tick, 60 Hz server frame, 30 Hz broadcast, 60 Hz reader frame):\n");
    std::printf("  median %.1f ms  p99 %.1f ms  min %.1f  max %.1f\n", floor.median, floor.p99, floor.min, floor.max);
    std::fflush(stdout);

    const LossRecovery direct[] = {BEFORE, AS_BUILT, {"as built without repair copies", {.sendPolicy = {.repairCopies = false}}}};
    const auto directRuns = takeTurns(std::size(direct), ROUNDS, [&](size_t v) {
        const uint16_t port = freeUdpPort();
        return measureLatency(port, std::vector<uint16_t>(CLIENTS, port), {.recovery = direct[v]});
    });
    for (size_t v = 0; v < std::size(direct); ++v)
        printRun(("loopback, direct, " + std::string(direct[v].name) + ":").c_str(), directRuns[v], floor);

    bool relayFailed = false;
    const auto lossyRuns = takeTurns(std::size(LOSS_RECOVERY_VARIANTS), ROUNDS, [&](size_t v) {
        const uint16_t behindRelay = freeUdpPort();
        const uint16_t relayPort = freeUdpPort();
        const std::unique_ptr<ChildProcess> relay = startRelay(relayPort, behindRelay);
        if (!relay) {
            relayFailed = true;
            return LatencyRun{};
        }
        return measureLatency(behindRelay, std::vector<uint16_t>(CLIENTS, relayPort),
                              {.recovery = LOSS_RECOVERY_VARIANTS[v]});
    });
    if (relayFailed) {
        std::printf("loopback through the relay at 10 %% loss: the relay program did not start; no figures\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (size_t v = 0; v < std::size(LOSS_RECOVERY_VARIANTS); ++v)
        printRun(("loopback through the relay, 10 % loss each way, " + std::string(LOSS_RECOVERY_VARIANTS[v].name) +
                  ":").c_str(),
                 lossyRuns[v], floor);
    std::fflush(stdout);
    std::_Exit(0);
}
