// Reliable round trips on loopback, side by side in one run: ENet (Debian's libenet, a
// reliable-UDP library without threads of its own), our peer (HIGH_PRIORITY RELIABLE_ORDERED)
// and raw UDP. A 383-byte message (the game's match record) goes out, is echoed at once by a
// second thread, and the time until it is back is one sample. Two cases: both sides polling
// in a busy loop, and polling with a 1 ms sleep between empty polls, as a game's loop does.
// CPU per round trip is the whole process's (both polling threads and any library threads).
//
// A custom main: these are latency distributions, not loop timings.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RakPeerInterface.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t RECORD_BYTES = 383;
constexpr uint8_t RECORD_ID = 0x8A;  // a game identifier, so our peer hands it to the application
// These trips run before the CPU clock is read and their times are dropped, so start-up costs stay
// out of the figures.
constexpr int WARM_UP = 100;
constexpr int BUSY_ROUND_TRIPS = 2000;
constexpr int SLEEPING_ROUND_TRIPS = 1000;  // each takes about 2 ms
// Every wait for a connection or an echo gives up after this long.
constexpr auto GIVE_UP = 5s;

// What a side does after a poll that found nothing. Busy makes idle() return at once, so both
// threads keep spinning.
enum class Polling { Busy, Sleep1ms };

void idle(Polling polling) {
    if (polling == Polling::Sleep1ms) std::this_thread::sleep_for(1ms);
}

// This clock adds up the CPU time of all threads in the process, so only the difference between
// two readings means anything, and it can exceed the wall time between them.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Ends the whole process with status 1 from any depth. std::exit does not unwind the stack, so
// link destructors and the join of the echo thread are skipped.
[[noreturn]] void fail(const char* what) {
    std::printf("round trips: %s; no figures\n", what);
    std::exit(1);
}

// All three are in microseconds: median and p99 are wall time per round trip, cpuUs is the mean
// CPU time per round trip.
struct Result {
    double median = 0, p99 = 0, cpuUs = 0;
};

// The ping-pong over any link with clientSend/clientReceive/serverSend/serverReceive, where a
// receive returns the record's length (0: nothing yet) and leaves the record in the buffer.
template <class Link>
Result pingPong(Link& link, Polling polling, int roundTrips) {
    std::atomic<bool> stop{false};
    // From here on the server half of the link belongs to this thread and the client half to the
    // calling thread. A link must therefore allow one thread on each half at the same time.
    std::thread echo([&] {
        std::vector<char> buffer(2048);
        // Relaxed order is enough because the flag publishes no other data; the join below does
        // the synchronising.
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t n = link.serverReceive(buffer);
            if (n > 0) link.serverSend(buffer.data(), n);
            else idle(polling);
        }
    });
    std::vector<char> record(RECORD_BYTES, 1), buffer(2048);
    record[0] = char(RECORD_ID);
    // One record is in flight at a time: the next leaves only after the last came back. That is
    // why whatever clientReceive returns can be taken as the awaited echo, without a sequence
    // number.
    auto once = [&] {
        const auto sent = Clock::now();
        link.clientSend(record.data(), record.size());
        while (link.clientReceive(buffer) == 0) {
            // Checked only after an empty poll. Raw UDP has no resending, so there a single lost
            // datagram ends the run here.
            if (Clock::now() - sent > GIVE_UP) fail("an echo did not come back");
            idle(polling);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    };
    for (int i = 0; i < WARM_UP; ++i) once();
    std::vector<double> samples;
    // Reserved up front so that no reallocation falls inside the measured loop.
    samples.reserve(size_t(roundTrips));
    const double cpu0 = processCpuSeconds();
    for (int i = 0; i < roundTrips; ++i) samples.push_back(once());
    const double cpu = processCpuSeconds() - cpu0;
    // Must come before the join, since the echo thread leaves its loop only on this flag.
    stop = true;
    echo.join();
    std::sort(samples.begin(), samples.end());
    // Needs at least one sample. With 2000 sorted samples the median is index 1000, the upper of
    // the two middle ones, and p99 is index 1980. CPU seconds become microseconds per trip: 0.1 s
    // over 2000 trips gives 50.
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], cpu / roundTrips * 1e6};
}

// --- ENet: one host per side, each serviced only by its own thread.
class EnetLink {
public:
    EnetLink() {
        if (enet_initialize() != 0) fail("ENet did not initialise");
        ENetAddress at{};
        enet_address_set_host_ip(&at, "127.0.0.1");
        at.port = 0;  // any free port
        server_ = enet_host_create(&at, 1, 1, 0, 0);
        // The same address serves both hosts because port 0 gives each its own port.
        client_ = enet_host_create(&at, 1, 1, 0, 0);
        if (!server_ || !client_) fail("ENet hosts did not start");
        ENetAddress serverAt{};
        // The address passed in still says port 0, so the port actually bound is read back from
        // the socket.
        enet_socket_get_address(server_->socket, &serverAt);
        toServer_ = enet_host_connect(client_, &serverAt, 1, 0);
        const auto deadline = Clock::now() + GIVE_UP;
        // The handshake needs both hosts serviced, so one thread alternates between them, waiting
        // up to 1 ms on each. The loop ends only when both sides have reported the connection; the
        // server's event is also the only source of the peer that echoes are sent to.
        while ((!toClient_ || !connected_) && Clock::now() < deadline) {
            ENetEvent e;
            if (enet_host_service(client_, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_CONNECT) connected_ = true;
            if (enet_host_service(server_, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_CONNECT) toClient_ = e.peer;
        }
        if (!toClient_ || !connected_) fail("ENet did not connect");
    }
    ~EnetLink() {
        // Hosts go before the library is shut down. By now pingPong has joined its echo thread, so
        // nothing is still servicing them.
        enet_host_destroy(client_);
        enet_host_destroy(server_);
        enet_deinitialize();
    }
    void clientSend(const char* data, size_t n) { send(client_, toServer_, data, n); }
    void serverSend(const char* data, size_t n) { send(server_, toClient_, data, n); }
    size_t clientReceive(std::vector<char>& out) { return receive(client_, out); }
    size_t serverReceive(std::vector<char>& out) { return receive(server_, out); }

private:
    // Reliable on channel 0, and out at once rather than with the next service call.
    static void send(ENetHost* host, ENetPeer* to, const char* data, size_t n) {
        // ENet copies the data into the packet, so the caller may reuse its buffer at once. A
        // queued packet belongs to ENet and is not destroyed here.
        enet_peer_send(to, 0, enet_packet_create(data, n, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    static size_t receive(ENetHost* host, std::vector<char>& out) {
        ENetEvent e;
        // A timeout of 0 makes this a poll. The same call also handles acknowledgements and
        // resends, so each host must keep being polled even when no record is expected. Connection
        // events carry no packet and are passed over.
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
            const size_t n = std::min(e.packet->dataLength, out.size());
            std::memcpy(out.data(), e.packet->data, n);
            enet_packet_destroy(e.packet);
            return n;
        }
        return 0;
    }

    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
    // Both peers live inside their hosts and go with them, so they are not freed separately.
    ENetPeer* toServer_ = nullptr;
    ENetPeer* toClient_ = nullptr;
    bool connected_ = false;
};

// --- our peer: two peers, as the game's client and server.
class PeerLink {
public:
    PeerLink() {
        RakNet::SocketDescriptor sd(0, "127.0.0.1");
        if (server_->Startup(2, &sd, 1) != RakNet::RAKNET_STARTED ||
            client_->Startup(2, &sd, 1) != RakNet::RAKNET_STARTED)
            fail("the peers did not start");
        // Set before the client connects, so that its request finds a free slot.
        server_->SetMaximumIncomingConnections(1);
        const unsigned short port = server_->GetMyBoundAddress().GetPort();
        client_->Connect("127.0.0.1", port, nullptr, 0);
        serverAt_.FromStringExplicitPort("127.0.0.1", port);
        // Each wait discards other messages only from its own peer, so waiting on the client first
        // cannot swallow the server's notice.
        waitFor(*client_, ID_CONNECTION_REQUEST_ACCEPTED);
        waitFor(*server_, ID_NEW_INCOMING_CONNECTION);
    }
    void clientSend(const char* data, size_t n) { send(*client_, serverAt_, data, n); }
    void serverSend(const char* data, size_t n) { send(*server_, clientAt_, data, n); }
    size_t clientReceive(std::vector<char>& out) { return receive(*client_, out, nullptr); }
    // The server learns the client's address from the record it receives, so serverSend is valid
    // only after a serverReceive has returned a record. Both run on the echo thread, so the
    // address needs no lock.
    size_t serverReceive(std::vector<char>& out) { return receive(*server_, out, &clientAt_); }

private:
    struct Deleter {
        void operator()(RakNet::RakPeerInterface* p) const { RakNet::RakPeerInterface::DestroyInstance(p); }
    };
    using Peer = std::unique_ptr<RakNet::RakPeerInterface, Deleter>;

    static void send(RakNet::RakPeerInterface& peer, const RakNet::SystemAddress& to, const char* data, size_t n) {
        peer.Send(data, int(n), HIGH_PRIORITY, RELIABLE_ORDERED, 0, to, false);
    }
    static size_t receive(RakNet::RakPeerInterface& peer, std::vector<char>& out, RakNet::SystemAddress* from) {
        while (RakNet::Packet* p = peer.Receive()) {
            // Worked out before the packet is released, because its data may not be read
            // afterwards. Other messages, such as the library's own notices, are released too and
            // the loop moves on to the next.
            const bool record = p->length > 0 && p->data[0] == RECORD_ID;
            const size_t n = std::min<size_t>(p->length, out.size());
            if (record) {
                std::memcpy(out.data(), p->data, n);
                if (from) *from = p->systemAddress;
            }
            peer.DeallocatePacket(p);
            if (record) return n;
        }
        return 0;
    }
    static void waitFor(RakNet::RakPeerInterface& peer, uint8_t id) {
        const auto deadline = Clock::now() + GIVE_UP;
        while (Clock::now() < deadline) {
            RakNet::Packet* p = peer.Receive();
            if (!p) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const bool found = p->data[0] == id;
            peer.DeallocatePacket(p);
            if (found) return;
        }
        fail("the peers did not connect");
    }

    Peer server_{RakNet::RakPeerInterface::GetInstance()};
    Peer client_{RakNet::RakPeerInterface::GetInstance()};
    RakNet::SystemAddress serverAt_, clientAt_;
};

// --- raw UDP: the floor, two non-blocking sockets and nothing else.
class UdpLink {
public:
    // openSocket also fills in the address it is given, and each side sends to the other's
    // address.
    UdpLink() : client_(openSocket(clientAt_)), server_(openSocket(serverAt_)) {}
    ~UdpLink() {
        ::close(client_);
        ::close(server_);
    }
    void clientSend(const char* data, size_t n) { send(client_, serverAt_, data, n); }
    void serverSend(const char* data, size_t n) { send(server_, clientAt_, data, n); }
    size_t clientReceive(std::vector<char>& out) { return receive(client_, out); }
    size_t serverReceive(std::vector<char>& out) { return receive(server_, out); }

private:
    static int openSocket(sockaddr_in& bound) {
        // Non-blocking, so that an empty socket returns at once and pingPong decides whether to
        // spin or sleep.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        bound = {};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(bound);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) != 0)
            fail("no UDP socket");
        return fd;
    }
    static void send(int fd, const sockaddr_in& to, const char* data, size_t n) {
        ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    static size_t receive(int fd, std::vector<char>& out) {
        const ssize_t got = ::recv(fd, out.data(), out.size(), 0);
        // An error, including the usual "nothing waiting", and an empty datagram both count as no
        // record yet.
        return got > 0 ? size_t(got) : 0;
    }

    // Declared before the sockets on purpose: members are initialised in declaration order, and if
    // these came later their empty initialisers would wipe the addresses openSocket had stored.
    sockaddr_in clientAt_{}, serverAt_{};
    int client_, server_;
};

template <class Link>
Result measure(Polling polling, int roundTrips) {
    // The link lives only for this measurement. CPU time is counted for the whole process, so a
    // link left alive would add its threads' work to the next one's figure.
    Link link;
    return pingPong(link, polling, roundTrips);
}

void printRow(const char* name, const Result& r) {
    // The column widths match those of the header line printed in main.
    std::printf("  %-44s %9.1f %9.1f %12.1f\n", name, r.median, r.p99, r.cpuUs);
}

}  // namespace

int main() {
    const std::string enetName = "ENet " + std::to_string(ENET_VERSION_MAJOR) + "." +
                                 std::to_string(ENET_VERSION_MINOR) + "." + std::to_string(ENET_VERSION_PATCH) +
                                 ", reliable";
    std::printf("383-byte reliable round trips on loopback, echoed at once, all in one run\n");
    std::printf("  %-44s %9s %9s %12s\n", "", "median us", "p99 us", "CPU us/trip");
    Result enetBusy{}, peerBusy{};
    for (Polling polling : {Polling::Busy, Polling::Sleep1ms}) {
        const bool busy = polling == Polling::Busy;
        const int n = busy ? BUSY_ROUND_TRIPS : SLEEPING_ROUND_TRIPS;
        std::printf("%s (%d round trips each)\n", busy ? "both sides polling in a busy loop" : "polling with a 1 ms sleep",
                    n);
        const Result enet = measure<EnetLink>(polling, n);
        const Result peer = measure<PeerLink>(polling, n);
        const Result udp = measure<UdpLink>(polling, n);
        printRow(enetName.c_str(), enet);
        printRow("our peer, HIGH_PRIORITY RELIABLE_ORDERED", peer);
        printRow("raw UDP", udp);
        // Shows the finished case before the next one starts, even when the output goes to a pipe
        // or file.
        std::fflush(stdout);
        // Only the busy case is kept, as the targets below are judged on it alone.
        if (busy) enetBusy = enet, peerBusy = peer;
    }
    // A tie counts as met. A missed target changes only the text: the exit status is still 0, and
    // only fail() ends with 1.
    std::printf("targets, busy polling: our median at most ENet's: %s; our CPU per round trip at most ENet's: %s\n",
                peerBusy.median <= enetBusy.median ? "met" : "NOT met",
                peerBusy.cpuUs <= enetBusy.cpuUs ? "met" : "NOT met");
    return 0;
}
