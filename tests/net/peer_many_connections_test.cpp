// A core that holds many connections visits only those with something due: what it does on
// one connection (pings, keep-alives, ACKs, resends, the time-out) is the same, datagram for
// datagram and microsecond for microsecond, whether it is alone or among forty others that
// connect, talk, idle and leave beside it.

#include <gtest/gtest.h>

#include <string>

#include "peer_harness.h"

using namespace peertest;

namespace {

constexpr Microseconds MS = std::chrono::milliseconds(1);
constexpr Microseconds SECOND = std::chrono::seconds(1);
constexpr int CROWD = 40;
constexpr uint64_t SERVER_GUID = 0x1000;
constexpr uint64_t WATCHED_GUID = 0x2000;

const SystemAddress SERVER_AT = address("10.0.0.1", 200);
const SystemAddress WATCHED_AT = address("10.0.1.1", 250);

struct Watched {
    std::vector<Sent> toWatched;  // what the server sent the watched client, after the handshake
    std::vector<std::vector<uint8_t>> serverPackets;  // what the server's application got from it
    int crowdConnectedAtEnd = 0;
};

uint32_t sendReliable(MemoryNetwork& net, PeerCore& from, const SystemAddress& to, uint8_t tag) {
    const std::vector<uint8_t> data{0x86, tag, 1, 2, 3};
    return from.send(data, HIGH_PRIORITY, RELIABLE_ORDERED, 0, to, false, 0, net.now);
}

// The watched client connects, talks, falls silent and is lost; with `crowd`, forty other
// clients connect after it: some send every quarter second, some ping, some idle, some leave.
Watched watch(bool crowd) {
    MemoryNetwork net;
    PeerCore& server = net.add(SERVER_AT, SERVER_GUID, CROWD + 8);
    server.setMaximumIncomingConnections(CROWD + 8);
    server.setOccasionalPing(true);
    PeerCore& watched = net.add(WATCHED_AT, WATCHED_GUID);
    watched.connect(SERVER_AT, {}, 12, 500, 0, net.now);
    net.runFor(100 * MS);
    const size_t handshakeEnd = net.log.size();

    std::vector<SystemAddress> others;
    for (int i = 0; i < CROWD; ++i) {
        if (crowd) {
            others.push_back(address(("10.0.2." + std::to_string(i + 1)).c_str(), 250));
            PeerCore& c = net.add(others.back(), 0x3000 + i);
            c.setOccasionalPing(i % 3 == 1);
            c.connect(SERVER_AT, {}, 12, 500, 0, net.now);
        }
        net.runFor(37 * MS);  // their deadlines fall apart from each other's
    }
    // Twenty seconds of talk from the watched client and from every third of the others, and
    // the server's answers to both.
    for (int tick = 0; tick < 80; ++tick) {
        if (tick % 4 == 0) sendReliable(net, watched, SERVER_AT, uint8_t(tick));
        if (tick % 8 == 0) sendReliable(net, server, WATCHED_AT, uint8_t(tick));
        for (size_t i = 0; i < others.size(); i += 3) {
            sendReliable(net, net.core(others[i]), SERVER_AT, uint8_t(tick));
            sendReliable(net, server, others[i], uint8_t(tick));
        }
        if (tick == 40 && crowd) net.core(others[1]).closeConnection(SERVER_AT, true, 0, LOW_PRIORITY, net.now);
        net.runFor(250 * MS);
        MemoryNetwork::drainPackets(server);
    }
    // The watched client falls silent; the others go on idling, pinging and being pinged.
    net.filter = [](const Sent& s) { return !(s.from == WATCHED_AT); };
    sendReliable(net, server, WATCHED_AT, 0xEE);  // unACKed from now on: resent until the time-out
    net.runFor(30 * SECOND);

    Watched run;
    for (size_t i = handshakeEnd; i < net.log.size(); ++i)
        if (net.log[i].from == SERVER_AT && net.log[i].to == WATCHED_AT) run.toWatched.push_back(net.log[i]);
    RakNet::detail::ApplicationPacket p;
    while (server.takePacket(p))
        if (p.from == WATCHED_AT) run.serverPackets.push_back(p.data);
    for (const SystemAddress& other : others)
        run.crowdConnectedAtEnd += server.connectionState(RakNet::AddressOrGUID(other)) == RakNet::IS_CONNECTED;
    return run;
}

TEST(ManyConnections, OneConnectionBehavesTheSameAloneAndAmongForty) {
    const Watched alone = watch(false);
    const Watched amongMany = watch(true);
    EXPECT_EQ(amongMany.crowdConnectedAtEnd, CROWD - 1) << "one of the others left, the rest stay connected";
    ASSERT_FALSE(alone.toWatched.empty());
    ASSERT_EQ(alone.serverPackets, std::vector<std::vector<uint8_t>>{{ID_CONNECTION_LOST}});
    EXPECT_EQ(amongMany.serverPackets, alone.serverPackets);
    ASSERT_EQ(amongMany.toWatched.size(), alone.toWatched.size());
    for (size_t i = 0; i < alone.toWatched.size(); ++i) {
        EXPECT_EQ(amongMany.toWatched[i].time, alone.toWatched[i].time) << "datagram " << i;
        EXPECT_EQ(amongMany.toWatched[i].bytes, alone.toWatched[i].bytes) << "datagram " << i;
    }
}

}  // namespace
