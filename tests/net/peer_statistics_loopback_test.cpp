// GetStatistics and GetDropCounters on real peers over 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peer_loopback_harness.h"

using namespace looptest;

namespace {

// One UDP datagram to 127.0.0.1:port from a socket no peer knows.
void sendFromStranger(unsigned short port, const std::vector<uint8_t>& bytes) {
    // The socket is not bound, so the system picks a free port at the first send, and the peer
    // sees an address it has no connection with.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(bytes.size()));
    ::close(fd);
}

// Reads the same traffic from both ends: the client's counters for what was sent, the server's for
// what was received.
TEST(PeerStatistics, ReportTheConnectionsTrafficAndOnlyForConnectedSystems) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    constexpr int COUNT = 20;
    const char message[] = {char(0x90), 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < COUNT; ++i)
        client->Send(message, sizeof message, HIGH_PRIORITY, RELIABLE_ORDERED, 0, to, false);
    // Waits for every message before any counter is read; otherwise the server's totals could
    // still be growing.
    auto got = receiveUntil(*server, [&](const auto& g) { return g.size() >= size_t(COUNT); });
    ASSERT_EQ(got.size(), size_t(COUNT));

    RakNet::RakNetStatistics mine;
    ASSERT_EQ(client->GetStatistics(to, &mine), &mine);
    // At least 20 * 8 = 160 bytes. The totals run from the start of the connection, so anything
    // else sent on it counts as well.
    EXPECT_GE(mine.runningTotal[RakNet::USER_MESSAGE_BYTES_PUSHED], COUNT * sizeof message);
    EXPECT_GE(mine.messagesSent, uint64_t(COUNT));
    EXPECT_GT(mine.runningTotal[RakNet::ACTUAL_BYTES_SENT], 0u);
    EXPECT_GT(mine.connectionStartTime, 0u);

    // Without storage of its own, the peer's is used.
    const RakNet::SystemAddress clientAddress = got.front().from;
    // The address comes from a received packet, since the client's connection is filed on the
    // server under the address it sends from.
    RakNet::RakNetStatistics* theirs = server->GetStatistics(clientAddress);
    ASSERT_NE(theirs, nullptr);
    EXPECT_GE(theirs->messagesReceived, uint64_t(COUNT));
    EXPECT_GE(theirs->runningTotal[RakNet::USER_MESSAGE_BYTES_RECEIVED_PROCESSED], COUNT * sizeof message);

    // No connection has port 1, so there is nothing to report and the result is null.
    EXPECT_EQ(server->GetStatistics(loopback(1)), nullptr);
}

TEST(PeerStatistics, TheStatusLineCountersSeeAStranger) {
    PeerPtr server = startPeer(4, 4);
    // Starting from zero lets the checks at the end compare with exact counts instead of
    // differences.
    EXPECT_EQ(server->GetDropCounters().total(), 0u);
    // A connected datagram (datagram 0, one unreliable byte) from an address without a connection.
    sendFromStranger(portOf(*server), {0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x86});
    const auto deadline = Clock::now() + 2s;
    // The datagram is handled on the peer's side some time after sendto returns, so the counter is
    // polled, for two seconds at most.
    while (server->GetDropCounters()[RakNet::DropReason::Stranger] == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // One copy serves both checks: the stranger was counted once, and under no other reason.
    const RakNet::DropCounters drops = server->GetDropCounters();
    EXPECT_EQ(drops[RakNet::DropReason::Stranger], 1u);
    EXPECT_EQ(drops.total(), 1u);
    EXPECT_STREQ(RakNet::dropReasonName(RakNet::DropReason::Stranger), "stranger");
}

}  // namespace
