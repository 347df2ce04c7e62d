// The protocol core alone, without sockets or threads: two PeerCores pass datagrams in
// memory. Measures the CPU one 383-byte RELIABLE_ORDERED message costs both cores, there and
// back with its ACKs, and the cost of ignoring a junk datagram from an unknown address.

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
