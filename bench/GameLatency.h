#pragma once

// Input-to-opponent latency, measured in process: a GameServer driven at 60 frames a second
// on a thread, eight GameClients (the four matches) each driven at 60 frames a second on a
// thread of its own, every one of them both writing its paddle and watching its opponent's.
// Where the server and the clients make their sockets is up to the caller (loopback, or the
// hosts of a network bed). The figures are compared with the floor the pacing alone sets.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameLogic.h"
#include "GameServer.h"
#include "HeadlessClient.h"
#include "RakPeer.h"

namespace gamelatency {


using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int CLIENTS = 8;
constexpr int CHANGES_PER_CLIENT = 125;  // 1 000 changes in all
// A change every 8 or 9 frames (about 140 ms): longer than nearly any latency, so one change
// is seldom overtaken by the next before it arrives. The odd gaps vary which beat of the
// writer's 30 Hz tick follows a change.
constexpr int FRAMES_BETWEEN_CHANGES = 8;
constexpr double FRAME_MS = 1000.0 / 60.0;

// The y of a writer's change i: never the same as its change i - 1.
inline float changeY(int writer, int i) { return 40.0f + float((i * 7919 + writer * 131) % 560) + 0.5f; }

struct Stream {
    std::atomic<int> latest{-1};  // index of the writer's last change
    std::atomic<int> seen{-1};    // index of the last change the opponent has seen
    std::array<std::atomic<int64_t>, CHANGES_PER_CLIENT> writtenAtNs{};
};

struct Percentiles {
    double median = 0, p99 = 0, min = 0, max = 0;
};

inline Percentiles plus(Percentiles p, double ms) {
    p.median += ms;
    p.p99 += ms;
    p.min += ms;
    p.max += ms;
    return p;
}

inline Percentiles percentiles(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return {};
    auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    return {at(0.5), at(0.99), values.front(), values.back()};
}

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The floor: no time on the wire or in code, only the waits the pacing imposes. A position
// written after a frame's update leaves with the next due tick of the writer's 30 Hz timer
// (one or two frames later), is taken in by the server's next frame (0 to 1 frame), goes out
// with that frame's broadcast or the next frame's (the 30 Hz broadcast falls on every
// second frame), and is seen by the reader's next frame (0 to 1 frame). Phases are random.
inline Percentiles pacingFloor() {
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> phase(0.0, FRAME_MS);
    std::bernoulli_distribution half(0.5);
    std::vector<double> samples;
    for (int i = 0; i < 200'000; ++i) {
        double sent = half(random) ? FRAME_MS : 2 * FRAME_MS;
        double taken = sent + phase(random);
        double broadcast = taken + (half(random) ? 0.0 : FRAME_MS);
        samples.push_back(broadcast + phase(random));
    }
    return percentiles(samples);
}

// Threads that start together keep the same frame phases to one another for the whole run,
// and the latency would measure those phases alone. Once per change a client's frame is made
// longer by a random part of a frame, so the changes meet every phase, as between machines.
inline void shiftPhase(FramePacer& pacer, std::mt19937_64& random) {
    pacer.next += std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, pacer.period.count())(random));
}

struct LatencyRun {
    std::vector<double> ms;
    int overtaken = 0;  // changes replaced by the next before the opponent saw them
    int unseated = 0;
    uint64_t messagesSent = 0, messagesResent = 0, messagesCopied = 0;  // every peer's, both directions
    double cpuPercent = 0;  // the whole process (every peer and player) while the changes ran
    // The server's mean average ping to its players at the end: a change's path on the wire,
    // writer to server and server to reader, when both players' paths are alike.
    double roundTripMs = 0;
    int runs = 1;  // pooled runs (takeTurns); cpuPercent and roundTripMs are their means

    void pool(const LatencyRun& other) {
        ms.insert(ms.end(), other.ms.begin(), other.ms.end());
        overtaken += other.overtaken;
        unseated += other.unseated;
        messagesSent += other.messagesSent;
        messagesResent += other.messagesResent;
        messagesCopied += other.messagesCopied;
        cpuPercent = (cpuPercent * runs + other.cpuPercent * other.runs) / (runs + other.runs);
        roundTripMs = (roundTripMs * runs + other.roundTripMs * other.runs) / (runs + other.runs);
        runs += other.runs;
    }
};

// Every variant `rounds` times, the variants taking turns, so that whatever else the machine
// does falls on each alike; each variant's runs pooled. runOne(variant) makes one run.
template <class RunOne>
std::vector<LatencyRun> takeTurns(size_t variants, int rounds, RunOne runOne) {
    std::vector<LatencyRun> pooled(variants);
    for (int round = 0; round < rounds; ++round)
        for (size_t v = 0; v < variants; ++v) {
            LatencyRun run = runOne(v);
            if (round == 0) pooled[v] = std::move(run);
            else pooled[v].pool(run);
        }
    return pooled;
}

inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// How promptly the peers answer losses: as built, as before, or with one part taken away, so
// that one run measures each part beside the others.
struct LossRecovery {
    const char* name;
    RakNet::RakPeer::Promptness promptness;

    void applyTo(RakNet::RakPeerInterface* peer) const {
        if (auto* ours = dynamic_cast<RakNet::RakPeer*>(peer)) ours->SetPromptness(promptness);
    }
};

// Before the tail-loss probe: ACKs waited up to 20 ms for data, and the network thread left the
// socket to every application that read it itself.
inline const LossRecovery BEFORE{"before", {.sendPolicy = {.tailLossProbe = false, .repairCopies = false},
                                            .acksWhenReadsEnd = false,
                                            .sparseDatagramsAtOnce = false}};
inline const LossRecovery AS_BUILT{"as built", {}};
inline const LossRecovery LOSS_RECOVERY_VARIANTS[] = {
    BEFORE,
    AS_BUILT,
    {"as built without repair copies", {.sendPolicy = {.repairCopies = false}}},
    {"as built without the tail-loss probe", {.sendPolicy = {.tailLossProbe = false}}},
    {"as built, but ACKs wait 20 ms for data", {.acksWhenReadsEnd = false}},
    {"as built, but the socket always left to an application that reads", {.sparseDatagramsAtOnce = false}},
};

inline void addMessageCounts(LatencyRun& run, RakNet::RakPeerInterface* peer, const RakNet::SystemAddress& to) {
    RakNet::RakNetStatistics s;
    if (peer->GetStatistics(to, &s) == nullptr) return;
    run.messagesSent += s.messagesSent;
    run.messagesResent += s.messagesResent;
    run.messagesCopied += s.messagesCopied;
}

// Where the server and client k make their sockets: each `make` runs on the calling thread,
// here by default; a caller may first move that thread into another network namespace. Slow
// paths want changes further apart, so that fewer are overtaken by the next.
struct Setup {
    std::string serverAddress = "127.0.0.1";
    int framesBetweenChanges = FRAMES_BETWEEN_CHANGES;
    LossRecovery recovery = AS_BUILT;
    std::function<void(const std::function<void()>& make)> atServer = [](const std::function<void()>& make) { make(); };
    std::function<void(int client, const std::function<void()>& make)> atClient =
        [](int, const std::function<void()>& make) { make(); };
    // Run on the server's thread once it has started, before its frames (a registration, say).
    std::function<void(GameServer&)> serverStarted = [](GameServer&) {};
    // Makes client k (inside atClient); by default a GameClient connecting to serverAddress.
    std::function<GameClient*(int client, const std::string& port)> makeClient;
};

// Server on `serverPort`; client k connects to clientPorts[k] (the server itself, or a relay).
inline LatencyRun measureLatency(uint16_t serverPort, const std::vector<uint16_t>& clientPorts,
                                 const Setup& setup = {}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> serverUp{false};
    GameServer* serverPeer = nullptr;  // set before serverUp
    std::thread serverThread([&] {
        std::string portText = std::to_string(serverPort);
        // Its console lines (addresses, connections) would only clutter the figures.
        static std::ostringstream console;
        GameServer* server = nullptr;  // lives to the end
        setup.atServer([&] { server = new GameServer(portText.c_str(), DEFAULT_PASSWORD, &console); });
        server->setMaxPerAddress(CLIENTS);  // on loopback every client has the same address
        setup.recovery.applyTo(server->peer);
        serverPeer = server;
        setup.serverStarted(*server);
        serverUp = true;
        FramePacer pacer;
        while (!stop) {
            server->update();
            pacer.waitForNextFrame();
        }
    });
    while (!serverUp) std::this_thread::sleep_for(1ms);

    // One after another, so client 2k and 2k + 1 share match k.
    LatencyRun run;
    std::vector<GameClient*> clients;
    for (int k = 0; k < CLIENTS; ++k) {
        std::string port = std::to_string(clientPorts[k]);
        GameClient* client = nullptr;
        setup.atClient(k, [&] {
            client = setup.makeClient ? setup.makeClient(k, port)
                                      : new GameClient("0", setup.serverAddress.c_str(), port.c_str(), DEFAULT_PASSWORD);
        });
        setup.recovery.applyTo(client->peer);
        FramePacer pacer;
        const auto deadline = Clock::now() + 15s;
        while (!client->connected && !client->connectionFailed && Clock::now() < deadline) {
            client->update();
            pacer.waitForNextFrame();
        }
        if (!client->connected) ++run.unseated;
        clients.push_back(client);
    }
    if (run.unseated > 0) {
        stop = true;
        serverThread.join();
        return run;
    }

    std::vector<Stream> streams(CLIENTS);
    std::vector<std::vector<double>> seen(CLIENTS);
    std::vector<int> overtaken(CLIENTS, 0);
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    const double cpuAtStart = processCpuSeconds();
    const auto wallAtStart = Clock::now();
    for (int k = 0; k < CLIENTS; ++k) {
        threads.emplace_back([&, k] {
            GameClient& client = *clients[k];
            const int opponent = k ^ 1;
            Stream& mine = streams[k];
            Stream& theirs = streams[opponent];
            ShownPositions shown = initialPositions(client.isPlayer1);
            const float ownX = client.ownBlock().paddleX;
            int lastSeen = -1;
            FramePacer pacer;
            std::mt19937_64 random(k + 1);
            bool shifted = true;
            int nextChangeFrame = 0;
            for (int frame = 0; !stop; ++frame) {
                client.update();
                // The reader's side: the opponent's newest change, once it is a target or shown.
                int latest = theirs.latest.load();
                if (latest > lastSeen) {
                    float expected = changeY(opponent, latest);
                    const PositionSmoother& smoother = client.paddleSmoother;
                    if ((smoother.hasTarget() && smoother.targets[0].y == expected) ||
                        client.opponentBlock().paddleY == expected) {
                        seen[k].push_back(double(nowNs() - theirs.writtenAtNs[latest].load()) / 1e6);
                        overtaken[k] += latest - lastSeen - 1;
                        lastSeen = latest;
                        theirs.seen = latest;
                    }
                }
                shown.opponentPaddle = moveOpponentPaddle(client, shown.opponentPaddle);
                // The writer's side: a new own position, as the own-paddle step writes it.
                int next = mine.latest.load() + 1;
                if (frame == nextChangeFrame && next < CHANGES_PER_CLIENT) {
                    nextChangeFrame += setup.framesBetweenChanges + int(random() % 2);
                    float y = changeY(k, next);
                    mine.writtenAtNs[next] = nowNs();
                    client.setOwnPaddle(ownX, y);
                    mine.latest = next;
                    if (next == CHANGES_PER_CLIENT - 1) ++writersDone;
                    shifted = false;
                }
                // Only while nothing of ours or of the opponent's is on its way, so no
                // measured latency includes the longer frame.
                if (!shifted && mine.seen == mine.latest && lastSeen == theirs.latest.load()) {
                    shiftPhase(pacer, random);
                    shifted = true;
                }
                pacer.waitForNextFrame();
            }
        });
    }
    // The last change has had a second to arrive.
    while (writersDone < CLIENTS) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    stop = true;
    for (std::thread& t : threads) t.join();
    serverThread.join();
    run.cpuPercent = 100.0 * (processCpuSeconds() - cpuAtStart) /
                     std::chrono::duration<double>(Clock::now() - wallAtStart).count();
    int pinged = 0;
    for (const SeatPair& pair : serverPeer->seats)
        for (const RakNet::SystemAddress& player : {pair.player1Address, pair.player2Address}) {
            if (player == RakNet::UNASSIGNED_SYSTEM_ADDRESS) continue;
            addMessageCounts(run, serverPeer->peer, player);
            if (const int ping = serverPeer->peer->GetAveragePing(player); ping >= 0) {
                run.roundTripMs += ping;
                ++pinged;
            }
        }
    if (pinged > 0) run.roundTripMs /= pinged;
    for (int k = 0; k < CLIENTS; ++k) {
        addMessageCounts(run, clients[k]->peer, RakNet::SystemAddress(setup.serverAddress.c_str(), clientPorts[k]));
        run.ms.insert(run.ms.end(), seen[k].begin(), seen[k].end());
        run.overtaken += overtaken[k];
    }
    // The next run starts from a quiet machine (the programs themselves never shut down).
    for (GameClient* client : clients) client->peer->Shutdown(0);
    serverPeer->peer->Shutdown(0);
    return run;
}

inline void printRun(const char* title, const LatencyRun& run, const Percentiles& floor) {
    Percentiles p = percentiles(run.ms);
    std::printf("%s\n", title);
    if (run.unseated > 0) {
        std::printf("  %d clients were not seated; no figures\n", run.unseated);
        std::fflush(stdout);
        return;
    }
    std::printf("  changes seen %zu of %d in %d run%s (%d overtaken by the next change)\n", run.ms.size(),
                CLIENTS * CHANGES_PER_CLIENT * run.runs, run.runs, run.runs == 1 ? "" : "s", run.overtaken);
    std::printf("  latency ms: median %.1f  p99 %.1f  min %.1f  max %.1f\n", p.median, p.p99, p.min, p.max);
    auto share = [&](uint64_t n) { return run.messagesSent == 0 ? 0.0 : 100.0 * double(n) / double(run.messagesSent); };
    std::printf("  messages resent: %.2f %% of %llu sent, repair copies %.1f %%; CPU of the server and the 8 clients: "
                "%.1f %% of a core\n",
                share(run.messagesResent), (unsigned long long)run.messagesSent, share(run.messagesCopied),
                run.cpuPercent);
    std::printf("  above the pacing floor: median +%.1f ms (x%.2f), p99 +%.1f ms (x%.2f)\n", p.median - floor.median,
                p.median / floor.median, p.p99 - floor.p99, p.p99 / floor.p99);
    std::fflush(stdout);
}

}  // namespace gamelatency
