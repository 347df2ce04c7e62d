// The protocol core alone, without sockets or threads: PeerCores pass datagrams in memory.
// Measures the CPU one 383-byte RELIABLE_ORDERED message costs both cores, there and back
// with its ACKs; the cost of ignoring a junk datagram from an unknown address; and what one
// message and its ACK cost a core that holds many idle connections besides (a directory of
// servers), for each of the network thread's steps as it takes them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MemoryNetwork.h"

namespace {

using RakNet::SystemAddress;
using RakNet::detail::ApplicationPacket;
using namespace std::chrono_literals;
using peertest::address;

// A server and a client connected over the in-memory network without latency, whose log is
// off so that it does not grow with the iterations.
struct TwoCores {
    SystemAddress serverAt = address("198.18.0.1", 200), clientAt = address("198.18.0.2", 250);
    peertest::MemoryNetwork net;
    RakNet::detail::PeerCore& server;
    RakNet::detail::PeerCore& client;
    ApplicationPacket packet;

    TwoCores() : net(quiet()), server(net.add(serverAt, 1, 4)), client(net.add(clientAt, 2, 4)) {
        server.setMaximumIncomingConnections(4);
        client.connect(serverAt, {}, 12, 500, 0, net.now);
        net.runFor(50ms);
        while (server.takePacket(packet) || client.takePacket(packet)) {
        }
    }
    static peertest::MemoryNetwork quiet() {
        peertest::MemoryNetwork n;
        n.latency = {};
        n.logging = false;
        return n;
    }
};

void BM_CoreRoundTrip383(benchmark::State& state) {
    TwoCores pair;
    std::vector<uint8_t> record(383, 1);
    record[0] = 0x8A;
    for (auto _ : state) {
        pair.client.send(record, HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.serverAt, false, 0, pair.net.now);
        pair.net.runFor(100us);
        if (!pair.server.takePacket(pair.packet)) {
            state.SkipWithError("the record did not arrive");
            break;
        }
        pair.server.send(pair.packet.data, HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.clientAt, false, 0, pair.net.now);
        pair.net.runFor(100us);
        if (!pair.client.takePacket(pair.packet)) {
            state.SkipWithError("the echo did not arrive");
            break;
        }
        pair.net.runFor(20ms);  // past the ACK delay, so every ACK is inside the measured loop
        benchmark::DoNotOptimize(pair.packet.data.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreRoundTrip383);

void BM_CoreIgnoresJunkFromStrangers(benchmark::State& state) {
    TwoCores pair;
    std::vector<uint8_t> junk(400, 0x84);
    const SystemAddress stranger = address("198.18.0.255", 999);
    for (auto _ : state) pair.server.receive(stranger, junk, pair.net.now);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreIgnoresJunkFromStrangers);

// One connection talking among state.range(0) - 1 idle ones, on a clock that stands still so
// that none of the idle ones has anything due: what the wake for one datagram costs beside them.
void BM_CoreMessageAmongIdleConnections(benchmark::State& state) {
    const auto connections = unsigned(state.range(0));
    peertest::MemoryNetwork net = TwoCores::quiet();
    const SystemAddress serverAt = address("198.18.0.1", 200);
    RakNet::detail::PeerCore& server = net.add(serverAt, 1, connections);
    server.setMaximumIncomingConnections(connections);
    server.setOccasionalPing(true);
    std::vector<SystemAddress> clients;
    // A few at a time: the handshakes in progress are capped.
    constexpr unsigned AT_ONCE = 16;
    for (unsigned i = 0; i < connections; ++i) {
        const std::string ip = "198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        clients.push_back(address(ip.c_str(), 250));
        net.add(clients.back(), 100 + i, 1).connect(serverAt, {}, 12, 500, 0, net.now);
        if (i % AT_ONCE == AT_ONCE - 1 || i + 1 == connections) net.runFor(20ms);
    }
    if (server.numberOfConnections() != connections) {
        state.SkipWithError("not every client connected");
        return;
    }
    ApplicationPacket packet;
    while (server.takePacket(packet)) {
    }
    RakNet::detail::PeerCore& talker = net.core(clients.front());
    std::vector<uint8_t> record(383, 1);
    record[0] = 0x8A;
    const auto now = net.now;
    std::vector<RakNet::detail::OutgoingDatagram> datagrams;
    for (auto _ : state) {
        talker.send(record, HIGH_PRIORITY, RELIABLE_ORDERED, 0, serverAt, false, 0, now);
        talker.update(now);
        datagrams.clear();
        talker.takeDatagrams(datagrams);
        // The server's network thread: a read, the update, the ACKs, then the next deadline.
        for (const auto& d : datagrams) server.receive(clients.front(), d.bytes, now);
        server.update(now);
        server.sendAcksNow(now);
        benchmark::DoNotOptimize(server.nextDeadline());
        benchmark::DoNotOptimize(server.wantsPromptReads());
        datagrams.clear();
        server.takeDatagrams(datagrams);
        for (const auto& d : datagrams) talker.receive(serverAt, d.bytes, now);
        if (!server.takePacket(packet)) {
            state.SkipWithError("the record did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreMessageAmongIdleConnections)->Arg(16)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
