// The directory of servers, measured:
// - its CPU time for 1 000 registered servers sending heartbeats (simulated by peers in this
//   process, on loopback), against an idle directory;
// - across a network bed (every link 40 ms +- 10 ms each way, 3 % loss): the time from
//   `client CODE` to seated for a server reached direct, through the routers and through the
//   relay; the input-to-opponent latency of four matches through the relay against direct;
//   and the directory's CPU time per relayed player;
// - the relayed latency again with the directory on a link that delays without loss, as a
//   hosted machine's would.
// The bed needs root; without it the benchmark says so in one line and gives the first figure.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryCommands.h"
#include "DirectoryMessages.h"
#include "GameLatency.h"
#include "NetBed.h"
#include "Process.h"
#include "ProcessStats.h"
#include "TestPorts.h"

using namespace gamelatency;

namespace {

const std::string DIRECTORY_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/directory/trambolix-directory";
const std::string SERVER_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/server/trambolix-server";
const std::string CLIENT_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/client/trambolix-client";
constexpr int SIMULATED_SERVERS = 1000;
constexpr auto CPU_WINDOW = 60s;  // two heartbeats of 30 s
constexpr int DELAY_MS = 40;
constexpr int JITTER_MS = 10;
constexpr int LOSS_PERCENT = 3;
constexpr uint16_t GAME_PORT = 5200;
// The in-process servers of the latency runs: another port than the server processes before
// them, whose connections the directory may still hold for their address.
constexpr uint16_t LATENCY_GAME_PORT = 5201;
constexpr uint16_t DIRECTORY_PORT = 5300;
constexpr int SEAT_RUNS = 5;
// A second between changes: beyond every latency of these paths, the relay's included.
constexpr int FRAMES_BETWEEN_CHANGES_ACROSS_THE_BED = 60;

// The directory as a process of its own, its console thrown away (thousands of lines).
std::unique_ptr<ChildProcess> startDirectory(std::vector<std::string> prefix, uint16_t port) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {"sh", "-c", "exec '" + DIRECTORY_PROGRAM + "' --port " + std::to_string(port) + " >/dev/null"});
    auto child = std::make_unique<ChildProcess>(argv);
    std::this_thread::sleep_for(500ms);
    return child;
}

// The CPU time `pid` spends in `window`, in milliseconds a second.
double cpuMsPerSecond(pid_t pid, Clock::duration window, const std::function<void()>& meanwhile = [] {}) {
    const auto before = processCpuSeconds(pid);
    const auto start = Clock::now();
    while (Clock::now() - start < window) {
        meanwhile();
        std::this_thread::sleep_for(20ms);
    }
    const auto after = processCpuSeconds(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return before && after ? (*after - *before) * 1000.0 / seconds : -1;
}

// Game servers as the directory sees them: a peer each, on an address of its own in
// 127.0.0.0/8 (the directory limits what one address may do), registering and proving its
// address, then repeating the registration every heartbeat the directory gives.
class SimulatedServers {
public:
    SimulatedServers(int count, uint16_t directoryPort) : directory_("127.0.0.1", directoryPort) {
        for (int i = 0; i < count; ++i) {
            Server s;
            s.peer = RakNet::RakPeerInterface::GetInstance();
            const std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            RakNet::SocketDescriptor any(0, ip.c_str());
            s.peer->Startup(1, &any, 1);
            s.peer->Connect("127.0.0.1", directoryPort, DIRECTORY_PASSWORD, int(std::strlen(DIRECTORY_PASSWORD)), nullptr,
                            0, 12, 500, 0);
            s.registration.version = "1.0";
            s.registration.seats = 8;
            s.registration.freeSeats = uint8_t(i % 9);
            s.registration.name = "simulated " + std::to_string(i);
            servers_.push_back(std::move(s));
        }
    }
    ~SimulatedServers() {
        for (Server& s : servers_) RakNet::RakPeerInterface::DestroyInstance(s.peer);
    }
    void pump() {
        const auto now = Clock::now();
        for (Server& s : servers_) {
            for (RakNet::Packet* p = s.peer->Receive(); p != nullptr; p = s.peer->Receive()) {
                const std::span<const uint8_t> bytes(p->data, p->length);
                if (bytes.empty()) {
                } else if (bytes[0] == ID_CONNECTION_REQUEST_ACCEPTED) {
                    send(s, encodeRegistration(s.registration));
                    s.sentAt = now;
                } else if (auto number = decodeChallenge(bytes)) {
                    send(s, encodeProof(*number));
                } else if (auto registered = decodeRegistered(bytes)) {
                    if (s.registration.code.empty()) ++registered_;
                    s.registration.code = registered->code;
                    s.heartbeat = std::chrono::seconds(registered->heartbeatSeconds);
                }
                s.peer->DeallocatePacket(p);
            }
            if (!s.registration.code.empty() && now - s.sentAt >= s.heartbeat) {
                send(s, encodeRegistration(s.registration));
                s.sentAt = now;
            }
        }
    }
    int registered() const { return registered_; }

private:
    struct Server {
        RakNet::RakPeerInterface* peer = nullptr;
        Registration registration;
        Clock::time_point sentAt;
        Clock::duration heartbeat = 30s;
    };
    void send(Server& s, const Bytes& b) {
        s.peer->Send(reinterpret_cast<const char*>(b.data()), int(b.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                     directory_, false);
    }
    RakNet::SystemAddress directory_;
    std::vector<Server> servers_;
    int registered_ = 0;
};

void measureRegisteredServers() {
    const uint16_t port = freeUdpPort();
    auto directory = startDirectory({}, port);
    const double idle = cpuMsPerSecond(directory->pid(), 10s);
    SimulatedServers servers(SIMULATED_SERVERS, port);
    const auto deadline = Clock::now() + 120s;
    while (servers.registered() < SIMULATED_SERVERS && Clock::now() < deadline) {
        servers.pump();
        std::this_thread::sleep_for(5ms);
    }
    std::printf("Directory CPU, %d servers registered (%d listed), heartbeat 30 s, over %lld s:\n", SIMULATED_SERVERS,
                servers.registered(), (long long)std::chrono::duration_cast<std::chrono::seconds>(CPU_WINDOW).count());
    const double busy = cpuMsPerSecond(directory->pid(), CPU_WINDOW, [&] { servers.pump(); });
    const auto rss = residentKiB(directory->pid());
    std::printf("  idle directory: %.2f ms of CPU a second\n", idle);
    std::printf("  with the servers: %.2f ms of CPU a second (%.2f per 1 000 servers above idle); VmRSS %ld KiB\n",
                busy, (busy - idle) * 1000.0 / SIMULATED_SERVERS, rss.value_or(-1));
    std::fflush(stdout);
}

struct SeatTimes {
    std::vector<double> ms;
    int failed = 0;
    std::string why;  // the last failure's first error line
};

// `client CODE` from start to "Seated as player", SEAT_RUNS times.
SeatTimes timeToSeat(const NetBed::Host& from, const std::string& directory, const std::string& code,
                     const std::string& wayLine) {
    SeatTimes times;
    for (int i = 0; i < SEAT_RUNS; ++i) {
        const auto start = Clock::now();
        ChildProcess bot(NetBed::inHost(from, {CLIENT_PROGRAM, code, "--directory=" + directory, "--bot", "--headless"}));
        const auto seated = bot.waitForLine("Seated as player", 60s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bool way = false;
        for (const std::string& line : bot.outputLines()) way = way || line == wayLine;
        if (seated && way) {
            times.ms.push_back(ms);
        } else {
            ++times.failed;
            while (bot.readErrorLine(100ms)) {
            }
            times.why = bot.errorLines().empty() ? "no seat, no error line" : bot.errorLines().front();
        }
        bot.sendSignal(SIGTERM);
        bot.waitForExit(5s);
    }
    return times;
}

void printSeatTimes(const char* way, const SeatTimes& t) {
    const Percentiles p = percentiles(t.ms);
    std::printf("  %-22s median %6.0f ms  min %6.0f  max %6.0f  (%zu of %d seated that way)\n", way, p.median, p.min,
                p.max, t.ms.size(), SEAT_RUNS);
    if (t.failed > 0) std::printf("    last failure: %s\n", t.why.c_str());
}

std::optional<std::string> inviteCode(ChildProcess& server) {
    const auto line = server.waitForLine("Invite code: ", 20s);
    if (!line) return std::nullopt;
    return line->substr(line->find(": ") + 2);
}

std::unique_ptr<ChildProcess> startListedServer(const NetBed::Host& host, const std::string& directory) {
    return std::make_unique<ChildProcess>(NetBed::inHost(
        host, {SERVER_PROGRAM, "--headless", "--reuse-seats", "--port", std::to_string(GAME_PORT),
               "--directory=" + directory}));
}

// Keeps reading a child's output so that it never blocks on a full pipe.
void drain(const std::vector<ChildProcess*>& children) {
    for (ChildProcess* c : children)
        while (c->readLine(0ms)) {
        }
}

// Every message of the game is reliable and ordered: a loss holds back what follows it for
// about a round trip. Without the wire's own time, a change takes the pacing floor plus one
// round trip (writer to server, server to reader); what is above that is the waiting.
void printAboveTheWire(const LatencyRun& run, const Percentiles& pacing) {
    if (run.unseated > 0) return;
    const Percentiles p = percentiles(run.ms);
    const Percentiles wire = plus(pacing, run.roundTripMs);
    std::printf("  the server's round trip to its players %.0f ms; pacing floor plus it: median %.1f ms; above that: "
                "median +%.1f ms, p99 +%.1f ms\n",
                run.roundTripMs, wire.median, p.median - wire.median, p.p99 - wire.p99);
    std::fflush(stdout);
}

// `directoryLink`: the directory's own link. `everything`: the seat times and the direct
// latency too, not only the relayed latency.
void measureAcrossTheBed(const NetBedLink& directoryLink, bool everything) {
    auto bed = std::make_unique<NetBed>("benchdir");
    const NetBedLink slow{.delayMs = DELAY_MS, .jitterMs = JITTER_MS, .lossPercent = LOSS_PERCENT};
    const NetBed::Host& directoryHost = bed->addHost("directory", directoryLink);
    const NetBed::Host& publicHost = bed->addHost("public", slow);
    const NetBed::Host& homeA = bed->addRouter("homea", slow, NetBed::Nat::Home);
    const NetBed::Host& homeB = bed->addRouter("homeb", slow, NetBed::Nat::Home);
    const NetBed::Host& homeC = bed->addRouter("homec", slow, NetBed::Nat::RandomPorts);
    const NetBed::Host& homeD = bed->addRouter("homed", slow, NetBed::Nat::RandomPorts);
    const NetBed::Host& behindA = bed->addHostBehind(homeA, "servera");
    const NetBed::Host& behindB = bed->addHostBehind(homeB, "playerb");
    const NetBed::Host& behindC = bed->addHostBehind(homeC, "serverc");
    const NetBed::Host& behindD = bed->addHostBehind(homeD, "playerd");
    const std::string where = directoryHost.address + ":" + std::to_string(DIRECTORY_PORT);
    auto directory = startDirectory({"ip", "netns", "exec", directoryHost.netns}, DIRECTORY_PORT);

    std::printf("Across the network bed: every player's and server's link %d ms +- %d ms each way, %d %% loss; "
                "the directory's %d ms +- %d ms, %d %% loss\n",
                DELAY_MS, JITTER_MS, LOSS_PERCENT, directoryLink.delayMs, directoryLink.jitterMs,
                directoryLink.lossPercent);
    if (everything) {
        std::printf("From `client CODE` to seated (%d runs each; the bot program started each time):\n", SEAT_RUNS);
        auto direct = startListedServer(publicHost, where);
        auto punched = startListedServer(behindA, where);
        auto relayed = startListedServer(behindC, where);
        const auto directCode = inviteCode(*direct), punchedCode = inviteCode(*punched), relayedCode = inviteCode(*relayed);
        if (!directCode || !punchedCode || !relayedCode) {
            std::printf("  a server was not listed; no figures\n");
            return;
        }
        std::this_thread::sleep_for(2s);  // the reachability checks
        printSeatTimes("direct", timeToSeat(behindB, where, *directCode, "Connected direct."));
        drain({direct.get(), punched.get(), relayed.get()});
        printSeatTimes("through the routers", timeToSeat(behindB, where, *punchedCode, "Connected through the routers."));
        drain({direct.get(), punched.get(), relayed.get()});
        printSeatTimes("relayed", timeToSeat(behindD, where, *relayedCode, "Connected relayed by the directory."));
        std::fflush(stdout);
    }

    // Four matches through the relay, against four matches with a public server.
    const Percentiles floor = pacingFloor();
    std::printf("Input-to-opponent latency, %d clients in 4 matches, %d changes each run (pacing floor median %.1f ms):\n",
                CLIENTS, CLIENTS * CHANGES_PER_CLIENT, floor.median);
    auto latencyRun = [&](const NetBed::Host& serverHost, const NetBed::Host& clientHost) {
        Setup setup;
        setup.serverAddress = serverHost.address;
        setup.framesBetweenChanges = FRAMES_BETWEEN_CHANGES_ACROSS_THE_BED;
        std::string code;
        setup.atServer = [&](const std::function<void()>& make) {
            NetBed::Inside inside(serverHost);
            make();
        };
        setup.serverStarted = [&](GameServer& server) {
            server.registerWith({directoryHost.address, DIRECTORY_PORT}, "latency");
            const auto deadline = Clock::now() + 20s;
            while (server.directory->code.empty() && Clock::now() < deadline) {
                server.update();
                std::this_thread::sleep_for(16ms);
            }
            code = server.directory->code;
        };
        setup.atClient = [&](int, const std::function<void()>& make) {
            NetBed::Inside inside(clientHost);
            make();
        };
        setup.makeClient = [&](int, const std::string& port) -> GameClient* {
            RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
            RakNet::SocketDescriptor any(0, "");
            peer->Startup(8, &any, 1);
            auto resolved = resolveInviteCode(code, {directoryHost.address, DIRECTORY_PORT}, peer, DEFAULT_PASSWORD);
            if (const ResolvedServer* s = std::get_if<ResolvedServer>(&resolved)) {
                auto* client = new GameClient("0", s->host.c_str(), std::to_string(s->port).c_str(), DEFAULT_PASSWORD, peer);
                client->directoryAddress = s->directory;
                return client;
            }
            // Not seated, then: the run gives no figures and says why.
            std::printf("  a client found no way to the server: %s\n", std::get<std::string>(resolved).c_str());
            return new GameClient("0", "198.18.0.254", port.c_str(), DEFAULT_PASSWORD, peer);
        };
        return measureLatency(LATENCY_GAME_PORT, std::vector<uint16_t>(CLIENTS, LATENCY_GAME_PORT), setup);
    };
    if (everything) {
        const LatencyRun direct = latencyRun(publicHost, behindD);
        printRun("  direct (public server; 2 slow links each way):", direct, floor);
        printAboveTheWire(direct, floor);
    }
    const auto cpuBefore = processCpuSeconds(directory->pid());
    const auto start = Clock::now();
    const LatencyRun relayed = latencyRun(behindC, behindD);
    const auto cpuAfter = processCpuSeconds(directory->pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printRun("  relayed (server and players behind routers that defeat punching; through the directory, whose link "
             "each datagram crosses twice: 4 slow links each way):",
             relayed, floor);
    printAboveTheWire(relayed, floor);
    if (cpuBefore && cpuAfter && relayed.unseated == 0)
        std::printf("Directory CPU while relaying %d players: %.2f ms a second, %.3f ms a second per relayed player\n",
                    CLIENTS, (*cpuAfter - *cpuBefore) * 1000 / seconds, (*cpuAfter - *cpuBefore) * 1000 / seconds / CLIENTS);
    std::fflush(stdout);
    bed.reset();
}

}  // namespace

int main() {
    measureRegisteredServers();
    if (auto reason = NetBed::unavailableReason()) {
        std::printf("Across the network bed: %s; no figures\n", reason->c_str());
        return 0;
    }
    const NetBedLink lossy{.delayMs = DELAY_MS, .jitterMs = JITTER_MS, .lossPercent = LOSS_PERCENT};
    measureAcrossTheBed(lossy, true);
    // A directory is hosted on a machine with a good link: its own delay, without the loss.
    measureAcrossTheBed({.delayMs = DELAY_MS, .jitterMs = JITTER_MS}, false);
    // The in-process peers' threads still run (never shut down, as in the programs).
    std::fflush(stdout);
    std::_Exit(0);
}
