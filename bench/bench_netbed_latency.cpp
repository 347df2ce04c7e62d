// Input-to-opponent latency across a network bed (tests/support/NetBed.h): the server on a
// host of its own, the two players of every match on two other hosts, each player's link
// 40 ms +- 10 ms each way with 3 % loss. The floor is the game's own pacing (as on loopback)
// plus the two one-way delays of a change's path: writer to server, server to reader; a UDP
// echo measures the bed's own delays first. The peers as built and as before take turns.
// Needs root for the namespaces; says so in one line elsewhere.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "GameLatency.h"
#include "NetBed.h"

using namespace gamelatency;

namespace {

constexpr int DELAY_MS = 40;
constexpr int JITTER_MS = 10;
constexpr int LOSS_PERCENT = 3;
constexpr uint16_t SERVER_PORT = 5200;
// Runs of each variant, taking turns.
constexpr int ROUNDS = 2;
// About 330 ms between changes: beyond nearly every latency of these paths.
constexpr int FRAMES_BETWEEN_CHANGES_ACROSS_THE_BED = 20;

constexpr uint16_t ECHO_PORT = 5199;
// While the game runs, the echoes start this long after its start (its clients are seated).
constexpr int ECHO_AFTER_SECONDS = 8;
constexpr int ECHOES = 100;
// An echo not back by then counts as lost (the bed's loss takes some).
constexpr auto ECHO_WAIT = std::chrono::milliseconds(250);

int udpSocketOn(const std::string& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The bed's own one-way delay between a player host and the server host, without any peer:
// half of each UDP echo's round trip (lost ones left out), 30-byte datagrams one at a time.
Percentiles oneWayDelay(const NetBed::Host& player, const NetBed::Host& server) {
    int echoFd = -1, pingFd = -1;
    {
        NetBed::Inside inside(server);
        echoFd = udpSocketOn(server.address, ECHO_PORT);
    }
    {
        NetBed::Inside inside(player);
        pingFd = udpSocketOn(player.address, 0);
    }
    if (echoFd < 0 || pingFd < 0) return {};
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buffer[64];
        pollfd p{echoFd, POLLIN, 0};
        while (!stop) {
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(echoFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) ::sendto(echoFd, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ECHO_PORT);
    ::inet_pton(AF_INET, server.address.c_str(), &to.sin_addr);
    std::vector<double> halves;
    for (int i = 0; i < ECHOES; ++i) {
        char ping[30] = {};
        std::memcpy(ping, &i, sizeof i);
        const int64_t sentAt = nowNs();
        ::sendto(pingFd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{pingFd, POLLIN, 0};
        const auto waitUntil = Clock::now() + ECHO_WAIT;
        for (bool echoed = false; !echoed && Clock::now() < waitUntil;) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
            char back[64];
            int seq = -1;
            if (::recv(pingFd, back, sizeof back, 0) >= int(sizeof seq)) std::memcpy(&seq, back, sizeof seq);
            if (seq == i) {
                halves.push_back(double(nowNs() - sentAt) / 2e6);
                echoed = true;
            }
        }
    }
    stop = true;
    echo.join();
    ::close(echoFd);
    ::close(pingFd);
    return percentiles(halves);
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
    const Percentiles pathA = oneWayDelay(a, serverHost), pathB = oneWayDelay(b, serverHost);
    std::printf("Input-to-opponent latency across the network bed, %d clients in 4 matches, %d changes in all\n",
                CLIENTS, CLIENTS * CHANGES_PER_CLIENT);
    std::printf("each player's link %d ms +- %d ms each way, %d %% loss; the server's link direct\n", DELAY_MS,
                JITTER_MS, LOSS_PERCENT);
    std::printf("floor (the pacing floor plus two one-way delays of %d ms):\n", DELAY_MS);
    std::printf("  median %.1f ms  p99 %.1f ms  min %.1f  max %.1f\n", floor.median, floor.p99, floor.min, floor.max);
    std::printf("the bed's own one-way delay (half a UDP echo's round trip, %d echoes each):\n", ECHOES);
    std::printf("  player host a: median %.1f ms  p99 %.1f ms;  player host b: median %.1f ms  p99 %.1f ms\n",
                pathA.median, pathA.p99, pathB.median, pathB.p99);
    const Percentiles bedFloor = plus(pacingFloor(), pathA.median + pathB.median);
    std::printf("floor with the measured median delays: median %.1f ms  p99 %.1f ms\n", bedFloor.median, bedFloor.p99);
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
    // Each server keeps its port to the end of its run: every run has a port of its own.
    uint16_t port = SERVER_PORT;
    const LossRecovery variants[] = {BEFORE, AS_BUILT};
    const auto runs = takeTurns(std::size(variants), ROUNDS, [&](size_t v) {
        setup.recovery = variants[v];
        ++port;
        return measureLatency(port, std::vector<uint16_t>(CLIENTS, port), setup);
    });
    int unseated = 0;
    for (size_t v = 0; v < std::size(variants); ++v) {
        printRun(("across the bed, " + std::string(variants[v].name) + ":").c_str(), runs[v], floor);
        unseated += runs[v].unseated;
    }
    // The bed's own delays once more, while the game's datagrams cross it (its VDE hops hold
    // a datagram behind the ones before it, so more datagrams mean more delay).
    Percentiles loadedA, loadedB;
    std::thread echoes([&] {
        std::this_thread::sleep_for(std::chrono::seconds(ECHO_AFTER_SECONDS));
        loadedA = oneWayDelay(a, serverHost);
        loadedB = oneWayDelay(b, serverHost);
    });
    setup.recovery = AS_BUILT;
    ++port;
    const LatencyRun loaded = measureLatency(port, std::vector<uint16_t>(CLIENTS, port), setup);
    echoes.join();
    unseated += loaded.unseated;
    std::printf("the bed's own one-way delay while the game's traffic crosses it:\n");
    std::printf("  player host a: median %.1f ms  p99 %.1f ms;  player host b: median %.1f ms  p99 %.1f ms\n",
                loadedA.median, loadedA.p99, loadedB.median, loadedB.p99);
    const Percentiles loadedFloor = plus(pacingFloor(), loadedA.median + loadedB.median);
    std::printf("floor with those delays: median %.1f ms  p99 %.1f ms\n", loadedFloor.median, loadedFloor.p99);
    printRun("across the bed, as built, measured meanwhile:", loaded, loadedFloor);
    // Each run shut its peers down; the bed goes before the process ends.
    bed.reset();
    std::_Exit(unseated == 0 ? 0 : 1);
}
