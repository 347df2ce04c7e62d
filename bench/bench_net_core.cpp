// The protocol core alone, without sockets or threads: two PeerCores pass datagrams in
// memory. Measures the CPU one 383-byte RELIABLE_ORDERED message costs both cores, there and
// back with its ACKs, and the cost of ignoring a junk datagram from an unknown address.

#include <benchmark/benchmark.h>

#include <vector>

#include "PeerCore.h"

namespace {

using RakNet::SystemAddress;
using RakNet::detail::ApplicationPacket;
using RakNet::detail::Microseconds;
using namespace std::chrono_literals;
using RakNet::detail::OutgoingDatagram;
using RakNet::detail::PeerCore;

SystemAddress at(uint32_t ip, uint16_t port) {
    SystemAddress a;
    a.address = ip;
    a.port = port;
    return a;
}

RakNet::wire::InternalAddresses internals(const SystemAddress& a) {
    RakNet::wire::InternalAddresses list;
    list.fill(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    list[0] = a;
    return list;
}

struct TwoCores {
    SystemAddress serverAt = at(0x0A000001, 200), clientAt = at(0x0A000002, 250);
    PeerCore server{1, 4, serverAt, internals(serverAt)};
    PeerCore client{2, 4, clientAt, internals(clientAt)};
    Microseconds now = std::chrono::seconds(1);
    std::vector<OutgoingDatagram> out;
    ApplicationPacket packet;

    TwoCores() {
        server.setMaximumIncomingConnections(4);
        client.connect(serverAt, {}, 12, 500, 0, now);
        for (int i = 0; i < 50; ++i) step(1ms);
        while (server.takePacket(packet) || client.takePacket(packet)) {
        }
    }
    // Moves time on, runs both cores and delivers what they sent, until both are quiet.
    void step(Microseconds dt) {
        now += dt;
        for (int round = 0; round < 8; ++round) {
            server.update(now);
            client.update(now);
            bool any = false;
            for (PeerCore* from : {&server, &client}) {
                out.clear();
                from->takeDatagrams(out);
                const SystemAddress& source = from == &server ? serverAt : clientAt;
                for (auto& d : out) (from == &server ? client : server).receive(source, d.bytes, now);
                any = any || !out.empty();
            }
            if (!any) break;
        }
    }
};

void BM_CoreRoundTrip383(benchmark::State& state) {
    TwoCores pair;
    std::vector<uint8_t> record(383, 1);
    record[0] = 0x8A;
    for (auto _ : state) {
        pair.client.send(record, HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.serverAt, false, 0, pair.now);
        pair.step(100us);
        if (!pair.server.takePacket(pair.packet)) {
            state.SkipWithError("the record did not arrive");
            break;
        }
        pair.server.send(pair.packet.data, HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.clientAt, false, 0, pair.now);
        pair.step(100us);
        if (!pair.client.takePacket(pair.packet)) {
            state.SkipWithError("the echo did not arrive");
            break;
        }
        pair.step(20ms);  // past the ACK delay, so every ACK is inside the measured loop
        benchmark::DoNotOptimize(pair.packet.data.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreRoundTrip383);

void BM_CoreIgnoresJunkFromStrangers(benchmark::State& state) {
    TwoCores pair;
    std::vector<uint8_t> junk(400, 0x84);
    const SystemAddress stranger = at(0x0A0000FF, 999);
    for (auto _ : state) pair.server.receive(stranger, junk, pair.now);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreIgnoresJunkFromStrangers);

}  // namespace

BENCHMARK_MAIN();
