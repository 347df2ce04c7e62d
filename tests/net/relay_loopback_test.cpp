// FaultyRelay with plain UDP sockets on loopback: a "server" socket behind the relay and
// one or two "client" sockets in front of it, exchanging numbered datagrams.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultyRelay.h"

using trambolix::FaultyRelay;
using trambolix::RelayCounters;
using trambolix::RelayOptions;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound on waiting for datagrams that should arrive; they come in well under it.
constexpr milliseconds ARRIVAL_TIMEOUT{2000};
// How long to listen for datagrams that should not come.
constexpr milliseconds SILENCE{150};

// Owns one IPv4 UDP socket bound to loopback. Each datagram is a single uint32_t in host byte
// order, which is enough because both ends live in the same process.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        // Port 0 leaves the choice of a free port to the kernel, so tests running side by side
        // don't collide. A failure is recorded with ADD_FAILURE because a constructor can't use
        // the ASSERT macros, which return from the function.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << "bind";
        socklen_t length = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        // getsockname has overwritten the address with the bound one, so this is the port the
        // kernel picked.
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    // A copy would hold the same descriptor, and the two destructors would close it twice.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t port() const { return port_; }

    void send(uint16_t toPort, uint32_t number) const {
        const sockaddr_in to = loopback(toPort);
        ::sendto(fd_, &number, sizeof(number), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Numbers received until `count` have arrived or `timeout` passed; remembers the sender.
    std::vector<uint32_t> receive(size_t count, milliseconds timeout) {
        std::vector<uint32_t> got;
        // A fixed deadline, not a timeout per datagram: a slow trickle of arrivals can't stretch
        // the wait beyond `timeout`.
        const auto deadline = Clock::now() + timeout;
        while (got.size() < count) {
            // The cast truncates, so with 0.7 ms remaining this is 0 and the loop ends instead of
            // spinning on zero-length polls.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to wait again.
            if (::poll(&p, 1, int(left)) <= 0) continue;
            uint32_t number = 0;
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            // A shorter datagram or a failed read is not counted, and the loop goes on waiting for
            // the rest.
            if (::recvfrom(fd_, &number, sizeof(number), 0, reinterpret_cast<sockaddr*>(&from), &length) ==
                sizeof(number)) {
                got.push_back(number);
                lastSenderPort = ntohs(from.sin_port);
            }
        }
        return got;
    }

    // Source port of the latest counted datagram, 0 before the first. On the server socket it is
    // the relay's upstream port, the one to answer to.
    uint16_t lastSenderPort = 0;

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Consecutive numbers: sequence(1000, 3) gives 1000, 1001, 1002.
std::vector<uint32_t> sequence(uint32_t from, uint32_t count) {
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = from + i;
    return v;
}

// Waits until the relay has read `received` datagrams in one direction and sent or lost all
// of them; returns its counters then.
template <class Counters>
RelayCounters settled(Counters counters, uint64_t received) {
    const auto deadline = Clock::now() + ARRIVAL_TIMEOUT;
    RelayCounters c = counters();
    // Both conditions are needed: the queue is also empty before anything has arrived, and a
    // datagram already read may still be held. On a timeout the latest counters are returned, so
    // the caller's expectations fail instead of the test hanging.
    while ((c.received < received || c.queued > 0) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
        c = counters();
    }
    return c;
}

// Every datagram read and every extra copy must have exactly one fate. Ten datagrams all
// duplicated give 10 + 10 = 20 forwarded. Reordering only changes the order, so it has no place in
// the sum. Call it on settled counters, as nothing may still be queued.
void expectBalanced(const RelayCounters& c, const char* direction) {
    EXPECT_EQ(c.queued, 0u) << direction;
    EXPECT_EQ(c.received + c.duplicated, c.forwarded + c.dropped + c.overflowed) << direction;
}

// The server socket is bound before any relay exists, since options() needs its port as the
// target. `relay` is declared last and so destroyed first, while the sockets are still open.
class RelayTest : public testing::Test {
protected:
    RelayOptions options() const {
        RelayOptions o;
        o.target.port = server.port();
        return o;
    }
    // Replaces any earlier relay, so a test may call it more than once. It must precede
    // sendFromClient, which reads the relay's port.
    void start(const RelayOptions& o) {
        relay = std::make_unique<FaultyRelay>(o);
        ASSERT_TRUE(relay->start()) << relay->error();
        ASSERT_NE(relay->port(), 0);
    }
    void sendFromClient(UdpSocket& from, uint32_t first, uint32_t count) {
        for (uint32_t n : sequence(first, count)) from.send(relay->port(), n);
    }

    UdpSocket server, client;
    std::unique_ptr<FaultyRelay> relay;
};

TEST_F(RelayTest, WithoutFaultsEverythingArrivesInOrderBothWays) {
    start(options());
    sendFromClient(client, 0, 50);
    EXPECT_EQ(server.receive(50, ARRIVAL_TIMEOUT), sequence(0, 50));
    // The server can answer only after receiving something, because this port is learned from the
    // datagrams that came in.
    const uint16_t upstream = server.lastSenderPort;
    for (uint32_t n : sequence(1000, 50)) server.send(upstream, n);
    EXPECT_EQ(client.receive(50, ARRIVAL_TIMEOUT), sequence(1000, 50));
    // The client must see replies coming from the address it sent to, not from the upstream port
    // or the server.
    EXPECT_EQ(client.lastSenderPort, relay->port());
    const auto up = settled([&] { return relay->toTarget(); }, 50);
    const auto down = settled([&] { return relay->toClients(); }, 50);
    EXPECT_EQ(up.received, 50u);
    EXPECT_EQ(up.forwarded, 50u);
    expectBalanced(up, "to target");
    EXPECT_EQ(down.received, 50u);
    EXPECT_EQ(down.forwarded, 50u);
    expectBalanced(down, "to clients");
}

TEST_F(RelayTest, DropEverything) {
    RelayOptions o = options();
    o.toTarget.drop = 1.0;
    start(o);
    sendFromClient(client, 0, 20);
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
    const auto c = settled([&] { return relay->toTarget(); }, 20);
    EXPECT_EQ(c.received, 20u);
    EXPECT_EQ(c.dropped, 20u);
    EXPECT_EQ(c.forwarded, 0u);
}

TEST_F(RelayTest, DuplicateEverything) {
    RelayOptions o = options();
    o.toTarget.duplicate = 1.0;
    start(o);
    sendFromClient(client, 0, 10);
    auto got = server.receive(20, ARRIVAL_TIMEOUT);
    // The receive above stops at 20, so a third copy of anything would still be waiting here.
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
    // Only the number of copies matters here, not how they interleave: the expected list is 0, 0,
    // 1, 1 and so on.
    std::sort(got.begin(), got.end());
    std::vector<uint32_t> twice;
    for (uint32_t n : sequence(0, 10)) twice.insert(twice.end(), {n, n});
    EXPECT_EQ(got, twice);
    const auto c = settled([&] { return relay->toTarget(); }, 10);
    EXPECT_EQ(c.duplicated, 10u);
    EXPECT_EQ(c.forwarded, 20u);
    expectBalanced(c, "to target");
}

// With reorder 1 each datagram is held behind the next; the odd one out leaves after the
// hold time.
TEST_F(RelayTest, ReorderSwapsNeighbours) {
    RelayOptions o = options();
    o.toTarget.reorder = 1.0;
    o.reorderHoldMs = 200;  // long enough that only the last one is released by time
    start(o);
    sendFromClient(client, 0, 5);
    EXPECT_EQ(server.receive(5, ARRIVAL_TIMEOUT), (std::vector<uint32_t>{1, 0, 3, 2, 4}));
    const auto c = settled([&] { return relay->toTarget(); }, 5);
    // 0, 2 and 4 were held. The last counts too, although no later datagram overtook it.
    EXPECT_EQ(c.reordered, 3u);
    EXPECT_EQ(c.forwarded, 5u);
    expectBalanced(c, "to target");
}

TEST_F(RelayTest, MixedFaultsAddUp) {
    RelayOptions o = options();
    o.toTarget = {0.2, 0.2, 0.2, 1, 3};
    o.toClients = {0.2, 0.2, 0.2, 1, 3};
    o.seed = 7;
    start(o);
    sendFromClient(client, 0, 200);
    // Settling first makes `forwarded` the exact number to read; the datagrams wait in the
    // server's socket buffer meanwhile.
    const auto up = settled([&] { return relay->toTarget(); }, 200);
    const auto atServer = server.receive(up.forwarded, ARRIVAL_TIMEOUT);
    const uint16_t upstream = server.lastSenderPort;
    for (uint32_t n : sequence(1000, 200)) server.send(upstream, n);
    const auto down = settled([&] { return relay->toClients(); }, 200);
    const auto atClient = client.receive(down.forwarded, ARRIVAL_TIMEOUT);

    EXPECT_EQ(up.received, 200u);
    EXPECT_EQ(down.received, 200u);
    EXPECT_EQ(atServer.size(), up.forwarded);
    EXPECT_EQ(atClient.size(), down.forwarded);
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
    // Without these checks the balance would also hold for a relay that injected no faults at all.
    for (const auto& c : {up, down}) {
        EXPECT_GT(c.dropped, 0u);
        EXPECT_GT(c.duplicated, 0u);
        EXPECT_GT(c.reordered, 0u);
    }
    expectBalanced(up, "to target");
    expectBalanced(down, "to clients");
    EXPECT_FALSE(std::is_sorted(atServer.begin(), atServer.end()));
}

TEST_F(RelayTest, SameSeedSameLosses) {
    RelayOptions o = options();
    o.toTarget.drop = 0.5;
    o.seed = 42;
    std::vector<uint32_t> runs[2];
    // Each run gets a fresh relay with the same seed, while the client and server sockets stay the
    // same.
    for (auto& run : runs) {
        start(o);
        sendFromClient(client, 0, 60);
        const auto c = settled([&] { return relay->toTarget(); }, 60);
        run = server.receive(c.forwarded, ARRIVAL_TIMEOUT);
        relay->stop();
    }
    EXPECT_EQ(runs[0], runs[1]);
    // About 30 of 60 should survive. The bounds keep two empty or two complete runs from passing
    // as equal.
    EXPECT_GT(runs[0].size(), 10u);
    EXPECT_LT(runs[0].size(), 50u);
}

TEST_F(RelayTest, FullQueueOverflows) {
    RelayOptions o = options();
    o.toTarget.delayMs = 100;
    o.maxQueued = 4;
    start(o);
    sendFromClient(client, 0, 10);
    // The burst is sent well within the 100 ms delay, so 0 to 3 fill the four places and 4 to 9
    // overflow, which makes six. What is already queued is kept and the newcomers are lost.
    EXPECT_EQ(server.receive(4, ARRIVAL_TIMEOUT), sequence(0, 4));
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
    const auto c = settled([&] { return relay->toTarget(); }, 10);
    EXPECT_EQ(c.overflowed, 6u);
    expectBalanced(c, "to target");
}

TEST_F(RelayTest, StopIsPromptWithDatagramsHeld) {
    RelayOptions o = options();
    o.toTarget.delayMs = 60000;
    start(o);
    sendFromClient(client, 0, 3);
    // settled() doesn't fit here: it waits for an empty queue, and these datagrams stay held for
    // 60 s.
    const auto deadline = Clock::now() + ARRIVAL_TIMEOUT;
    while (relay->toTarget().queued < 3 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(relay->toTarget().queued, 3u);
    const auto before = Clock::now();
    relay->stop();
    // Far below the 60 s delay, so stop() can't have waited for the held datagrams. The check
    // after it shows they were not flushed to the server either.
    EXPECT_LT(Clock::now() - before, milliseconds(500));
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
}

TEST_F(RelayTest, EachClientHasItsOwnUpstreamPort) {
    start(options());
    UdpSocket second;
    client.send(relay->port(), 1);
    ASSERT_EQ(server.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{1});
    const uint16_t firstUpstream = server.lastSenderPort;
    second.send(relay->port(), 2);
    ASSERT_EQ(server.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{2});
    const uint16_t secondUpstream = server.lastSenderPort;
    EXPECT_NE(firstUpstream, secondUpstream);
    EXPECT_NE(firstUpstream, relay->port());

    // The answers go out in the opposite order to the clients' first datagrams, so they reach the
    // right sockets only if the relay routes by upstream port.
    server.send(secondUpstream, 20);
    server.send(firstUpstream, 10);
    EXPECT_EQ(second.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{20});
    EXPECT_EQ(client.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{10});
    // The same client keeps its upstream port.
    client.send(relay->port(), 3);
    ASSERT_EQ(server.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{3});
    EXPECT_EQ(server.lastSenderPort, firstUpstream);
}

TEST_F(RelayTest, ClientTableIsBounded) {
    RelayOptions o = options();
    o.maxClients = 1;
    start(o);
    UdpSocket second;
    client.send(relay->port(), 1);
    ASSERT_EQ(server.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{1});
    // The single place is taken by `client`, so this datagram is not passed on and is expected
    // under `overflowed`, the counter a full queue also uses.
    second.send(relay->port(), 2);
    EXPECT_TRUE(server.receive(1, SILENCE).empty());
    EXPECT_EQ(settled([&] { return relay->toTarget(); }, 2).overflowed, 1u);
}

TEST_F(RelayTest, RepliesFromOthersThanTheTargetAreIgnored) {
    start(options());
    client.send(relay->port(), 1);
    // The client has to send first: that is what gives the relay an upstream port for the stranger
    // to aim at.
    ASSERT_EQ(server.receive(1, ARRIVAL_TIMEOUT), std::vector<uint32_t>{1});
    UdpSocket stranger;
    stranger.send(server.lastSenderPort, 99);
    EXPECT_TRUE(client.receive(1, SILENCE).empty());
    // The stranger's datagram is left out of `received` altogether, rather than counted there and
    // then dropped.
    EXPECT_EQ(relay->toClients().received, 0u);
}

}  // namespace
