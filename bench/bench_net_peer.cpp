// The peer on loopback: bytes on the wire per 383-byte RELIABLE_ORDERED HIGH_PRIORITY message
// (ACKs included), echoed back to back and streamed one way at the game's pace, and the CPU an
// idle connected pair uses. The round-trip times, beside ENet and raw UDP, are in
// bench_net_round_trip.
//
// A custom main: these are traffic counts and shares, not loop timings.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "RakPeer.h"
#include "RakPeerInterface.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using RakNet::RakPeerInterface;

constexpr int ROUND_TRIPS = 2000;
constexpr int WARM_UP = 100;
constexpr size_t RECORD_BYTES = 383;

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct PeerDeleter {
    void operator()(RakPeerInterface* p) const { RakPeerInterface::DestroyInstance(p); }
};
using PeerPtr = std::unique_ptr<RakPeerInterface, PeerDeleter>;

PeerPtr startPeer(unsigned short maxIncoming) {
    PeerPtr peer(RakPeerInterface::GetInstance());
    RakNet::SocketDescriptor sd(0, "127.0.0.1");
    if (peer->Startup(8, &sd, 1) != RakNet::RAKNET_STARTED) std::abort();
    peer->SetMaximumIncomingConnections(maxIncoming);
    peer->SetOccasionalPing(true);  // as the game runs it
    return peer;
}

// Receive() has no blocking form (as in RakNet): the application polls, yielding the core.
RakNet::Packet* receiveSpinning(RakPeerInterface& peer, const std::atomic<bool>* stop = nullptr) {
    for (;;) {
        if (RakNet::Packet* p = peer.Receive()) return p;
        if (stop && *stop) return nullptr;
        std::this_thread::yield();
    }
}

void waitFor(RakPeerInterface& peer, uint8_t id) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (RakNet::Packet* p = peer.Receive()) {
            const uint8_t got = p->data[0];
            peer.DeallocatePacket(p);
            if (got == id) return;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    std::fprintf(stderr, "no packet %d within 5 s\n", id);
    std::exit(1);
}

struct Pair {
    PeerPtr server = startPeer(4);
    PeerPtr client = startPeer(0);
    RakNet::SystemAddress serverAt;
    Pair() {
        client->Connect("127.0.0.1", server->GetMyBoundAddress().GetPort(), nullptr, 0);
        waitFor(*client, ID_CONNECTION_REQUEST_ACCEPTED);
        waitFor(*server, ID_NEW_INCOMING_CONNECTION);
        serverAt.FromStringExplicitPort("127.0.0.1", server->GetMyBoundAddress().GetPort());
    }
    RakNet::TrafficCounters traffic(RakPeerInterface& p) {
        return p.GetTrafficCounters();
    }
    uint64_t wireBytes() { return traffic(*server).bytesSent + traffic(*client).bytesSent; }
    uint64_t wireDatagrams() { return traffic(*server).datagramsSent + traffic(*client).datagramsSent; }
};

struct Traffic {
    double bytesPerMessage;
    double datagramsPerMessage;
};

// Bytes both peers put on the wire per record when each record is echoed at once.
Traffic echoTraffic() {
    Pair pair;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (RakNet::Packet* p = receiveSpinning(*pair.server, &stop)) {
            if (p->data[0] == 0x8A)
                pair.server->Send(reinterpret_cast<const char*>(p->data), int(p->length), HIGH_PRIORITY,
                                  RELIABLE_ORDERED, 0, p->systemAddress, false);
            pair.server->DeallocatePacket(p);
        }
    });
    std::vector<char> record(RECORD_BYTES, 1);
    record[0] = char(0x8A);
    auto once = [&] {
        pair.client->Send(record.data(), int(record.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.serverAt, false);
        for (;;) {
            RakNet::Packet* p = receiveSpinning(*pair.client);
            const bool mine = p->data[0] == 0x8A;
            pair.client->DeallocatePacket(p);
            if (mine) break;
        }
    };
    for (int i = 0; i < WARM_UP; ++i) once();
    std::this_thread::sleep_for(50ms);  // let the last ACKs go out before counting
    const uint64_t bytes0 = pair.wireBytes(), datagrams0 = pair.wireDatagrams();
    for (int i = 0; i < ROUND_TRIPS; ++i) once();
    std::this_thread::sleep_for(50ms);
    const uint64_t bytes = pair.wireBytes() - bytes0, datagrams = pair.wireDatagrams() - datagrams0;
    stop = true;
    echo.join();
    return {double(bytes) / (2.0 * ROUND_TRIPS), double(datagrams) / (2.0 * ROUND_TRIPS)};
}

// Bytes both peers put on the wire per record when the records flow one way at the game's
// pace, ACKs and pings included.
void streamTraffic(double& bytesPerRecord, double& datagramsPerRecord) {
    Pair pair;
    constexpr int records = 300;
    std::vector<char> record(RECORD_BYTES, 1);
    record[0] = char(0x8A);
    std::this_thread::sleep_for(50ms);
    const uint64_t bytes0 = pair.wireBytes(), datagrams0 = pair.wireDatagrams();
    for (int i = 0; i < records; ++i) {
        pair.client->Send(record.data(), int(record.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.serverAt, false);
        std::this_thread::sleep_for(std::chrono::microseconds(33'333 / 4));  // 4 x the game's 30 Hz, to save time
    }
    std::this_thread::sleep_for(100ms);
    bytesPerRecord = double(pair.wireBytes() - bytes0) / records;
    datagramsPerRecord = double(pair.wireDatagrams() - datagrams0) / records;
}

double idleCpuPercent() {
    Pair pair;
    std::this_thread::sleep_for(200ms);
    const auto wall0 = Clock::now();
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(3s);
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    return 100.0 * cpu / wall;
}

}  // namespace

int main() {
    const Traffic echo = echoTraffic();
    double streamBytes = 0, streamDatagrams = 0;
    streamTraffic(streamBytes, streamDatagrams);
    const double idle = idleCpuPercent();

    std::printf("wire traffic per 383-byte RELIABLE_ORDERED HIGH_PRIORITY message on loopback, UDP payload bytes, "
                "ACKs included:\n");
    std::printf("  echo (back-to-back, %d round trips): %.1f bytes in %.2f datagrams (+28 bytes IP/UDP header each)\n",
                ROUND_TRIPS, echo.bytesPerMessage, echo.datagramsPerMessage);
    std::printf("  one-way stream:        %.1f bytes in %.2f datagrams\n", streamBytes, streamDatagrams);
    std::printf("idle connected pair (two peers, occasional pings on): %.3f %% of one core\n", idle);
    std::printf("target: idle CPU under 0.5 %%: %s\n", idle < 0.5 ? "met" : "NOT met");
    return 0;
}
