// The peer on loopback: round-trip time of a 383-byte RELIABLE_ORDERED HIGH_PRIORITY message
// (echoed by a second peer) against a raw UDP socket pair, CPU per round trip, bytes on the
// wire per message (ACKs included), and the CPU an idle connected peer uses.
//
// A custom main: these are latency distributions and shares, not loop timings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

struct Distribution {
    double median, p99;
};
Distribution summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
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
    RakNet::RakPeer::TrafficCounters traffic(RakPeerInterface& p) {
        return dynamic_cast<RakNet::RakPeer&>(p).GetTrafficCounters();
    }
    uint64_t wireBytes() { return traffic(*server).bytesSent + traffic(*client).bytesSent; }
    uint64_t wireDatagrams() { return traffic(*server).datagramsSent + traffic(*client).datagramsSent; }
};

struct RoundTrips {
    Distribution rtt;
    double cpuUsPerRoundTrip;       // whole process
    double networkCpuUsPerRoundTrip;  // without the two polling application threads
    double bytesPerMessage;
    double datagramsPerMessage;
};

RoundTrips peerRoundTrips() {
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
    clockid_t echoClock{};
    pthread_getcpuclockid(echo.native_handle(), &echoClock);

    std::vector<char> record(RECORD_BYTES, 1);
    record[0] = char(0x8A);
    std::vector<double> samples;
    auto once = [&] {
        const auto sent = Clock::now();
        pair.client->Send(record.data(), int(record.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0, pair.serverAt, false);
        for (;;) {
            RakNet::Packet* p = receiveSpinning(*pair.client);
            const bool mine = p->data[0] == 0x8A;
            pair.client->DeallocatePacket(p);
            if (mine) break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    };
    for (int i = 0; i < WARM_UP; ++i) once();
    std::this_thread::sleep_for(50ms);  // let the last ACKs go out before counting
    const uint64_t bytes0 = pair.wireBytes(), datagrams0 = pair.wireDatagrams();
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double echo0 = cpuSeconds(echoClock);
    for (int i = 0; i < ROUND_TRIPS; ++i) samples.push_back(once());
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double appCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0 + cpuSeconds(echoClock) - echo0;
    std::this_thread::sleep_for(50ms);
    const uint64_t bytes = pair.wireBytes() - bytes0, datagrams = pair.wireDatagrams() - datagrams0;
    stop = true;
    echo.join();
    RoundTrips r;
    r.rtt = summarise(samples);
    r.cpuUsPerRoundTrip = process / ROUND_TRIPS * 1e6;
    r.networkCpuUsPerRoundTrip = std::max(0.0, process - appCpu) / ROUND_TRIPS * 1e6;
    r.bytesPerMessage = double(bytes) / (2.0 * ROUND_TRIPS);
    r.datagramsPerMessage = double(datagrams) / (2.0 * ROUND_TRIPS);
    return r;
}

int udpSocket(sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
    socklen_t n = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n);
    return fd;
}

// The floor: the same 383 bytes bounced between two plain UDP sockets, either blocking in
// recv or polling it the way the peer's applications poll Receive.
ssize_t receiveOnce(int fd, char* buffer, size_t size, sockaddr_in* from, bool polling) {
    for (;;) {
        socklen_t n = sizeof(sockaddr_in);
        const ssize_t got = ::recvfrom(fd, buffer, size, polling ? MSG_DONTWAIT : 0,
                                       reinterpret_cast<sockaddr*>(from), &n);
        if (got >= 0 || !polling) return got;
        std::this_thread::yield();
    }
}

RoundTrips rawUdpRoundTrips(bool polling) {
    sockaddr_in a{}, b{};
    const int fa = udpSocket(a), fb = udpSocket(b);
    std::thread echo([&] {
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            const ssize_t got = receiveOnce(fb, buffer, sizeof(buffer), &from, polling);
            if (got <= 1) return;  // the 1-byte datagram ends it
            ::sendto(fb, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
    });
    std::vector<char> record(RECORD_BYTES, 1);
    char buffer[2048];
    std::vector<double> samples;
    auto once = [&] {
        const auto sent = Clock::now();
        ::sendto(fa, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof(b));
        sockaddr_in from{};
        receiveOnce(fa, buffer, sizeof(buffer), &from, polling);
        return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    };
    for (int i = 0; i < WARM_UP; ++i) once();
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < ROUND_TRIPS; ++i) samples.push_back(once());
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    ::sendto(fa, "x", 1, 0, reinterpret_cast<sockaddr*>(&b), sizeof(b));
    echo.join();
    ::close(fa);
    ::close(fb);
    RoundTrips r{};
    r.rtt = summarise(samples);
    r.cpuUsPerRoundTrip = r.networkCpuUsPerRoundTrip = process / ROUND_TRIPS * 1e6;
    r.bytesPerMessage = RECORD_BYTES;
    r.datagramsPerMessage = 1;
    return r;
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
    const RoundTrips rawBlocking = rawUdpRoundTrips(false);
    const RoundTrips rawPolling = rawUdpRoundTrips(true);
    const RoundTrips& raw = rawPolling.rtt.median < rawBlocking.rtt.median ? rawPolling : rawBlocking;
    const RoundTrips ours = peerRoundTrips();
    double streamBytes = 0, streamDatagrams = 0;
    streamTraffic(streamBytes, streamDatagrams);
    const double idle = idleCpuPercent();

    std::printf("383-byte RELIABLE_ORDERED HIGH_PRIORITY round trips on loopback, %d samples\n", ROUND_TRIPS);
    std::printf("  raw UDP, blocking:     median %7.1f us   p99 %7.1f us   CPU %6.1f us/round trip\n",
                rawBlocking.rtt.median, rawBlocking.rtt.p99, rawBlocking.cpuUsPerRoundTrip);
    std::printf("  raw UDP, polling:      median %7.1f us   p99 %7.1f us   CPU %6.1f us/round trip\n",
                rawPolling.rtt.median, rawPolling.rtt.p99, rawPolling.cpuUsPerRoundTrip);
    std::printf("  peer to peer (echo):   median %7.1f us   p99 %7.1f us   CPU %6.1f us/round trip "
                "(network threads %.1f us; the rest is the two polling application threads)\n",
                ours.rtt.median, ours.rtt.p99, ours.cpuUsPerRoundTrip, ours.networkCpuUsPerRoundTrip);
    std::printf("  median ratio to the faster raw UDP floor: %.2fx\n", ours.rtt.median / raw.rtt.median);
    std::printf("wire traffic per 383-byte message, UDP payload bytes, ACKs included:\n");
    std::printf("  echo (back-to-back):   %.1f bytes in %.2f datagrams (+28 bytes IP/UDP header each)\n",
                ours.bytesPerMessage, ours.datagramsPerMessage);
    std::printf("  one-way stream:        %.1f bytes in %.2f datagrams\n", streamBytes, streamDatagrams);
    std::printf("idle connected pair (two peers, occasional pings on): %.3f %% of one core\n", idle);

    const bool rttMet = ours.rtt.median <= 5 * raw.rtt.median && ours.rtt.median < 500;
    const bool idleMet = idle < 0.5;
    std::printf("targets: median RTT within 5x raw UDP and under 500 us: %s; idle CPU under 0.5 %%: %s\n",
                rttMet ? "met" : "NOT met", idleMet ? "met" : "NOT met");
    return 0;
}
