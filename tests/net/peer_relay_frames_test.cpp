// Relaying (not in RakNet): two cores that cannot reach each other connect and talk through a
// third that forwards their frames; the relay forwards a pair's frames between its two
// addresses only, within the pair's rate and its total, and the ends take frames only from
// their relay with their tag.

#include <gtest/gtest.h>

#include "MemoryNetwork.h"
#include "RelayFrames.h"
#include "peer_harness.h"

namespace {

using namespace peertest;
using namespace std::chrono_literals;
using RakNet::DropReason;

constexpr uint64_t TAG = 0x5EC12E7u;

class RelayFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing passes directly between the two ends, as between two routers that give a
        // new port for every destination.
        net.filter = [this](const Sent& s) {
            return !((s.from == clientAt && s.to == serverAt) || (s.from == serverAt && s.to == clientAt));
        };
        relay.relays().addPair(TAG, clientAt, serverAt, 100'000, net.now);
        client.relays().addRoute(serverAt, relayAt, TAG);
        server.relays().addRoute(clientAt, relayAt, TAG);
    }

    uint32_t sendTo(PeerCore& from, const SystemAddress& to, std::vector<uint8_t> bytes) {
        return from.send(bytes, HIGH_PRIORITY, RELIABLE_ORDERED, 0, to, false, 0, net.now);
    }

    const SystemAddress clientAt = address("198.18.1.1", 1000);
    const SystemAddress serverAt = address("198.18.2.1", 2000);
    const SystemAddress relayAt = address("198.18.0.1", 5300);
    const SystemAddress strangerAt = address("198.18.3.1", 3000);
    MemoryNetwork net;
    PeerCore& client = net.add(clientAt, 1);
    PeerCore& server = net.add(serverAt, 2);
    PeerCore& relay = net.add(relayAt, 3);
    PeerCore& stranger = net.add(strangerAt, 4);
};

TEST_F(RelayFrames, TwoEndsConnectAndTalkThroughTheRelayAsIfDirect) {
    connectWithDefaults(net, server, client, serverAt);
    ASSERT_EQ(client.connectionState(serverAt), RakNet::IS_CONNECTED);
    ASSERT_EQ(server.connectionState(clientAt), RakNet::IS_CONNECTED) << "the server knows the client by its own address";
    MemoryNetwork::drainPackets(server);
    sendTo(client, serverAt, {200, 1, 2, 3});
    net.runFor(50ms);
    const auto got = MemoryNetwork::drainPackets(server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{200, 1, 2, 3}));
    // Every datagram of the ends went to the relay, framed with the tag.
    for (const Sent& s : net.log) {
        if (s.from != clientAt && s.from != serverAt) continue;
        EXPECT_EQ(s.to, relayAt);
        const auto frame = RakNet::wire::decodeRelayFrame(s.bytes);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->tag, TAG);
    }
    EXPECT_EQ(relay.numberOfConnections(), 0) << "the relay holds no connection of its own";
}

// A path of 1500-byte IP datagrams, as most are: the relay's frame must fit within it along
// with the datagram it carries, so the connection is made at the first probe, for the largest
// datagram that fits.
TEST_F(RelayFrames, ARelayedConnectionFillsThePathWithItsFrames) {
    constexpr size_t PATH_UDP_BYTES = 1500 - 28;
    net.filter = [this, direct = net.filter](const Sent& s) { return direct(s) && s.bytes.size() <= PATH_UDP_BYTES; };
    connectWithDefaults(net, server, client, serverAt);
    ASSERT_EQ(client.connectionState(serverAt), RakNet::IS_CONNECTED);
    sendTo(client, serverAt, std::vector<uint8_t>(6000, 200));
    sendTo(server, clientAt, std::vector<uint8_t>(6000, 201));
    net.runFor(200ms);
    size_t largestFrame = 0;
    for (const Sent& s : net.log)
        if (s.to == relayAt && s.time > MemoryNetwork::START + 100ms) largestFrame = std::max(largestFrame, s.bytes.size());
    // The first probe, 1 492 bytes with its frame, fits: not the next size, 1 200.
    EXPECT_GT(largestFrame, 1200 - 28 + RakNet::wire::RELAY_FRAME_HEADER);
    EXPECT_LE(largestFrame, PATH_UDP_BYTES);
    auto received = [](PeerCore& core, uint8_t fill) {
        const auto packets = MemoryNetwork::drainPackets(core);
        return std::count(packets.begin(), packets.end(), std::vector<uint8_t>(6000, fill));
    };
    EXPECT_EQ(received(server, 200), 1);
    EXPECT_EQ(received(client, 201), 1);
}

TEST_F(RelayFrames, TheRelayForwardsToNobodyElse) {
    connectWithDefaults(net, server, client, serverAt);
    struct Case {
        const char* what;
        SystemAddress from;
        uint64_t tag;
    };
    const Case cases[] = {
        {"the pair's tag from outside the pair", strangerAt, TAG},
        {"another tag from one of the pair", clientAt, TAG + 1},
    };
    for (const Case& c : cases) {
        const auto before = relay.peerDrops()[DropReason::RelayRefused];
        const size_t logged = net.log.size();
        net.inject(c.from, relayAt, RakNet::wire::encodeRelayFrame(c.tag, std::vector<uint8_t>(40, 0x84)));
        net.runFor(20ms);
        EXPECT_EQ(relay.peerDrops()[DropReason::RelayRefused], before + 1) << c.what;
        for (size_t i = logged; i < net.log.size(); ++i) EXPECT_NE(net.log[i].from, relayAt) << c.what;
    }
    // An end takes frames only from its relay: the same frame from elsewhere is no datagram.
    const auto before = server.peerDrops()[DropReason::RelayRefused];
    net.inject(strangerAt, serverAt, RakNet::wire::encodeRelayFrame(TAG, std::vector<uint8_t>(40, 0x84)));
    net.runFor(20ms);
    EXPECT_EQ(server.peerDrops()[DropReason::RelayRefused], before + 1);
    EXPECT_EQ(server.connectionState(clientAt), RakNet::IS_CONNECTED);
}

TEST_F(RelayFrames, APairBeyondItsRateOrTheTotalIsHeldBack) {
    relay.relays().addPair(TAG + 1, strangerAt, serverAt, 2000, net.now);
    std::vector<uint8_t> frame = RakNet::wire::encodeRelayFrame(TAG + 1, std::vector<uint8_t>(475, 0x84));
    ASSERT_EQ(frame.size(), 500u);
    auto forwarded = [&] {
        size_t n = 0;
        for (const Sent& s : net.log) n += s.from == relayAt && s.to == serverAt && s.bytes == frame;
        return n;
    };
    for (int i = 0; i < 10; ++i) net.inject(strangerAt, relayAt, frame);
    net.runFor(1ms);
    EXPECT_EQ(forwarded(), 4u) << "a second's worth at once: 2000 bytes";
    net.runFor(500ms);
    for (int i = 0; i < 10; ++i) net.inject(strangerAt, relayAt, frame);
    net.runFor(1ms);
    EXPECT_EQ(forwarded(), 6u) << "half a second later, half a second's worth more";

    // The relay's total holds back every pair together.
    relay.relays().setTotalRate(1000);
    net.runFor(5s);
    const size_t before = forwarded();
    for (int i = 0; i < 10; ++i) net.inject(strangerAt, relayAt, frame);
    net.runFor(1ms);
    EXPECT_EQ(forwarded(), before + 2);
}

TEST_F(RelayFrames, FramesThatCarryNothingOrAnotherFrameAreDropped) {
    connectWithDefaults(net, server, client, serverAt);
    const auto inner = RakNet::wire::encodeRelayFrame(TAG, std::vector<uint8_t>(40, 0x84));
    const std::vector<std::vector<uint8_t>> bad = {
        RakNet::wire::encodeRelayFrame(TAG, {}),
        RakNet::wire::encodeRelayFrame(TAG, inner),
        RakNet::wire::encodeRelayFrame(TAG, std::vector<uint8_t>{0x84, 0x00}),
    };
    for (const auto& frame : bad) {
        const auto before = server.peerDrops()[DropReason::MalformedDatagram];
        net.inject(relayAt, serverAt, frame);
        net.runFor(5ms);
        EXPECT_EQ(server.peerDrops()[DropReason::MalformedDatagram], before + 1) << frame.size();
    }
    EXPECT_EQ(server.connectionState(clientAt), RakNet::IS_CONNECTED);
}

}  // namespace
