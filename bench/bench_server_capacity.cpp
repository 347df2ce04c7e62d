// How many players one machine holds: N headless server processes, each with eight simulated
// players sending their paddles 30 times a second (SimulatedPlayers.h: one thread for all of
// them), N raised step by step until a server falls behind: its states arrive at under 29.5
// a second, or the 99th percentile of the gaps between them passes 50 ms.
//
// Reported: the largest N that held, its players per core (of the machine, and of the CPU the
// servers used), the memory per server, and what ended the climb: CPU (the machine was
// busy), the kernel's UDP buffers (datagrams dropped for a full buffer), or the timer (the
// servers were late with CPU to spare). Target: at least 400 players per core.
//
// Not a Google Benchmark: it reports one climb, in its own lines.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateLoopback.h"
#include "Process.h"
#include "ProcessStats.h"
#include "SimulatedPlayers.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PROGRAM = TRAMBOLIX_BINARY_DIR "/server/trambolix-server";
constexpr const char* PASSWORD = "tulip";
constexpr int PLAYERS_PER_SERVER = 8;
// The servers' states are due 30 times a second; a server that keeps up delivers them.
constexpr double MIN_STATE_RATE = 29.5;
// The servers send on their 60 Hz frames, so a state a frame late comes 50 ms after the one
// before (a frame early, 16.7 ms): 50 ms gaps are a server keeping up. Passing 50 ms means
// more than that frame plus the 2 ms by which a frame's wake-up may be late on a busy machine.
constexpr double MAX_P99_GAP_MS = 50.0 + 2.0;
constexpr double TARGET_PLAYERS_PER_CORE = 400.0;
// One thread of simulated players serves this many: about a third of a core.
constexpr int PLAYERS_PER_THREAD = 256;
// After the last player is seated, the matches run this long before the measurement.
constexpr auto WARM_UP = 3s;
constexpr auto MEASURED = 10s;
// The steps of N; the climb ends at the first that fails.
constexpr int STEPS[] = {8, 32, 64, 128, 192, 256};
// The machine counts as busy above this share of all its cores: beyond it, a process that
// wakes for its frame waits for a core often enough to show in the p99.
constexpr double BUSY_SHARE = 0.8;

struct MachineTime {
    unsigned long long busy = 0, total = 0;
};
MachineTime machineTime() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    MachineTime t;
    unsigned long long value = 0;
    for (int i = 0; i < 10 && stat >> value; ++i) {
        t.total += value;
        if (i != 3 && i != 4) t.busy += value;  // idle and iowait are not busy
    }
    return t;
}

// The first figure of /proc/loadavg: the machine's load from every process, ours or not.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first;
}

// The kernel's UDP receive and send buffer errors so far (/proc/net/snmp).
unsigned long long udpBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    unsigned long long errors = 0;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors" || name == "SndbufErrors") errors += std::stoull(value);
    return errors;
}

struct Step {
    int servers = 0;
    bool held = false;
    double worstRate = 0;
    double worstP99Ms = 0;
    double serverCpuCores = 0;   // all servers together, in cores
    double generatorCpuCores = 0;
    double machineBusyShare = 0;  // of all cores
    unsigned long long udpErrors = 0;
    double meanServerKiB = 0;     // resident, shared pages counted in full
    double meanServerPssKiB = 0;  // shared pages split among the processes that share them
    std::string limit;
};

// Proportional set size of a process in KiB (/proc/PID/smaps_rollup): its private memory
// and its share of what it shares with the other servers, such as the libraries' pages.
long proportionalKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    while (rollup >> key) {
        if (key == "Pss:") {
            long kib = 0;
            rollup >> kib;
            return kib;
        }
        std::getline(rollup, key);
    }
    return 0;
}

void drainOutput(std::vector<std::unique_ptr<ChildProcess>>& servers) {
    for (auto& server : servers)
        while (server->readLine(0ms)) {
        }
}

Step runStep(int serverCount) {
    Step step;
    step.servers = serverCount;
    std::vector<std::unique_ptr<ChildProcess>> servers;
    std::vector<uint16_t> ports;
    ChildProcess::Options options;
    options.environment = {{"TRAMBOLIX_PASSWORD", std::string(PASSWORD)}};
    for (int i = 0; i < serverCount; ++i) {
        ports.push_back(freeUdpPort());
        servers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(ports.back())}, options));
    }
    for (auto& server : servers)
        if (!server->waitForLine("IP address for client to connect:", 20s)) throw std::runtime_error("a server did not start");

    // The players in groups of whole servers, each group on a thread of its own.
    const int serversPerGroup = std::max(1, PLAYERS_PER_THREAD / PLAYERS_PER_SERVER);
    std::vector<std::unique_ptr<SimulatedPlayers>> groups;
    for (int i = 0; i < serverCount; ++i) {
        if (i % serversPerGroup == 0) groups.push_back(std::make_unique<SimulatedPlayers>());
        for (int k = 0; k < PLAYERS_PER_SERVER; ++k) groups.back()->add(ports[size_t(i)], PASSWORD);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& group : groups)
        threads.emplace_back([&stop, g = group.get()] {
            while (!stop.load()) g->runUntil(Clock::now() + 20ms);
        });
    const auto seatDeadline = Clock::now() + 30s;
    bool seated = false;
    while (!seated && Clock::now() < seatDeadline) {
        std::this_thread::sleep_for(100ms);
        drainOutput(servers);
        seated = std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g->allSeated(); });
    }
    const auto measure = [&] {
        if (!seated) throw std::runtime_error("not every player was seated");
        const auto warmUpEnd = Clock::now() + WARM_UP;
        while (Clock::now() < warmUpEnd) {
            std::this_thread::sleep_for(100ms);
            drainOutput(servers);
        }
        std::vector<double> cpuBefore;
        for (auto& server : servers) cpuBefore.push_back(processCpuSeconds(server->pid()).value_or(0));
        const double generatorBefore = processCpuSeconds(::getpid()).value_or(0);
        const MachineTime machineBefore = machineTime();
        const unsigned long long udpBefore = udpBufferErrors();
        const auto from = SimulatedPlayers::clock();
        const auto start = Clock::now();
        while (Clock::now() - start < MEASURED) {
            std::this_thread::sleep_for(100ms);
            drainOutput(servers);
        }
        const auto to = SimulatedPlayers::clock();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const MachineTime machineAfter = machineTime();
        step.udpErrors = udpBufferErrors() - udpBefore;
        step.generatorCpuCores = (processCpuSeconds(::getpid()).value_or(0) - generatorBefore) / seconds;
        step.machineBusyShare =
            double(machineAfter.busy - machineBefore.busy) / double(machineAfter.total - machineBefore.total);
        long rssTotal = 0, pssTotal = 0;
        for (size_t i = 0; i < servers.size(); ++i) {
            step.serverCpuCores += (processCpuSeconds(servers[i]->pid()).value_or(0) - cpuBefore[i]) / seconds;
            rssTotal += residentKiB(servers[i]->pid()).value_or(0);
            pssTotal += proportionalKiB(servers[i]->pid());
        }
        step.meanServerKiB = double(rssTotal) / double(servers.size());
        step.meanServerPssKiB = double(pssTotal) / double(servers.size());
        return std::make_pair(from, to);
    };
    std::pair<SimulatedPlayers::Microseconds, SimulatedPlayers::Microseconds> window;
    try {
        window = measure();
    } catch (...) {
        stop.store(true);
        for (auto& t : threads) t.join();
        throw;
    }
    stop.store(true);
    for (auto& t : threads) t.join();

    // Each server as its first player saw it in the window: its states' rate and the p99 of
    // the gaps between them.
    const double seconds = double((window.second - window.first).count()) / 1e6;
    step.worstRate = 1e9;
    for (size_t s = 0; s < servers.size(); ++s) {
        const auto& group = *groups[s / size_t(serversPerGroup)];
        const auto& all = group.players[(s % size_t(serversPerGroup)) * PLAYERS_PER_SERVER].states;
        std::vector<SimulatedPlayers::Microseconds> states;
        for (auto t : all)
            if (t >= window.first && t < window.second) states.push_back(t);
        const double rate = double(states.size()) / seconds;
        std::vector<double> gaps;
        for (size_t i = 1; i < states.size(); ++i) gaps.push_back(double((states[i] - states[i - 1]).count()) / 1000.0);
        std::sort(gaps.begin(), gaps.end());
        const double p99 = gaps.empty() ? 1e9 : gaps[std::min(gaps.size() - 1, size_t(double(gaps.size()) * 0.99))];
        step.worstRate = std::min(step.worstRate, rate);
        step.worstP99Ms = std::max(step.worstP99Ms, p99);
    }
    step.held = step.worstRate >= MIN_STATE_RATE && step.worstP99Ms <= MAX_P99_GAP_MS;
    if (!step.held) {
        if (step.udpErrors > 0) step.limit = "the kernel's UDP buffers (" + std::to_string(step.udpErrors) + " datagrams dropped)";
        else if (step.machineBusyShare >= BUSY_SHARE) step.limit = "CPU (the machine was " + std::to_string(int(100 * step.machineBusyShare)) + " % busy)";
        else step.limit = "the timer (servers late with CPU to spare)";
    }
    for (auto& server : servers) server->sendSignal(SIGTERM);
    for (auto& server : servers) server->waitForExit(5s);
    return step;
}

void print(const Step& s) {
    std::printf("N=%3d servers, %4d players: worst state rate %.2f/s, worst p99 gap %.1f ms; servers %.2f cores, "
                "simulated players %.2f cores, machine %.0f %% busy, UDP buffer drops %llu; per server %.1f MiB "
                "resident, %.1f MiB proportional%s%s\n",
                s.servers, s.servers * PLAYERS_PER_SERVER, s.worstRate, s.worstP99Ms, s.serverCpuCores,
                s.generatorCpuCores, 100.0 * s.machineBusyShare, s.udpErrors, s.meanServerKiB / 1024.0,
                s.meanServerPssKiB / 1024.0, s.held ? "" : "; limit: ", s.limit.c_str());
    std::fflush(stdout);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

int main() {
    // Every player has a socket of its own, and every server three pipes here.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const unsigned cores = usableCores();
    // As root, a network namespace of the benchmark's own, so the kernel's UDP counters count
    // its datagrams and nobody else's. Elsewhere the machine's.
    const bool isolated = enterPrivateLoopback();
    std::printf("bench_server_capacity: %u cores, load average %s; each server %d players at 30 positions a second; "
                "UDP counters of %s\n",
                cores, loadAverage().c_str(), PLAYERS_PER_SERVER,
                isolated ? "the benchmark's own network namespace" : "the machine (not root)");
    std::optional<Step> best;
    std::optional<Step> failed;
    for (int n : STEPS) {
        Step step;
        try {
            step = runStep(n);
        } catch (const std::exception& e) {
            std::printf("N=%d: %s\n", n, e.what());
            step.servers = n;
            step.limit = e.what();
        }
        print(step);
        if (!step.held) {
            failed = step;
            break;
        }
        best = step;
    }
    if (!best) {
        std::printf("not even %d servers kept up\n", STEPS[0]);
        return 1;
    }
    const double players = double(best->servers * PLAYERS_PER_SERVER);
    std::printf("held: %d servers, %.0f players on %u cores: %.0f players per core of the machine, %.0f per core "
                "of the servers' own CPU (target %.0f); per server %.1f MiB resident, %.1f MiB proportional\n",
                best->servers, players, cores, players / cores, players / best->serverCpuCores, TARGET_PLAYERS_PER_CORE,
                best->meanServerKiB / 1024.0, best->meanServerPssKiB / 1024.0);
    std::printf("limit: %s\n", failed ? failed->limit.c_str() : "none reached within the steps");
    return players / best->serverCpuCores >= TARGET_PLAYERS_PER_CORE ? 0 : 1;
}
