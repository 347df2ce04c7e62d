// The peer's threads on 127.0.0.1: a Send writes its datagram on the caller's thread, a peer
// whose application stops reading (or never reads) still acknowledges, and messages stay
// whole and in order while application threads send and receive on both sides at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "RakPeer.h"
#include "peer_loopback_harness.h"

using namespace looptest;
using RakNet::RakPeerInterface;

namespace {

uint64_t datagramsSent(RakPeerInterface& peer) {
    return peer.GetTrafficCounters().datagramsSent;
}

uint32_t send(RakPeerInterface& peer, const std::vector<uint8_t>& data, PacketReliability reliability,
              const RakNet::AddressOrGUID& to, PacketPriority priority = HIGH_PRIORITY, char channel = 0) {
    return peer.Send(reinterpret_cast<const char*>(data.data()), int(data.size()), priority, reliability, channel, to,
                     false);
}

struct SendCase {
    const char* name;
    PacketReliability reliability;
    PacketPriority priority;
};

class SendOnTheCallersThread : public ::testing::TestWithParam<SendCase> {};

// The datagram is on the wire when Send returns: no hand-off to the network thread.
TEST_P(SendOnTheCallersThread, DatagramIsWrittenBeforeSendReturns) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    for (uint8_t i = 0; i < 5; ++i) {
        const uint64_t before = datagramsSent(*client);
        ASSERT_NE(send(*client, {0x90, i}, GetParam().reliability, to, GetParam().priority), 0u);
        EXPECT_GT(datagramsSent(*client), before) << "message " << int(i);
    }
    auto got = receiveUntil(*server, [](const auto& g) { return g.size() >= 5; });
    EXPECT_EQ(got.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SendOnTheCallersThread,
                         ::testing::Values(SendCase{"ReliableOrderedHigh", RELIABLE_ORDERED, HIGH_PRIORITY},
                                           SendCase{"ReliableLow", RELIABLE, LOW_PRIORITY},
                                           SendCase{"UnreliableImmediate", UNRELIABLE, IMMEDIATE_PRIORITY},
                                           SendCase{"WithReceipt", RELIABLE_WITH_ACK_RECEIPT, MEDIUM_PRIORITY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendOnTheCallersThread, NothingIsWrittenForATargetThatIsNotConnected) {
    PeerPtr peer = startPeer();
    const uint64_t before = datagramsSent(*peer);
    send(*peer, {0x90, 1}, RELIABLE_ORDERED, loopback(9));
    EXPECT_EQ(datagramsSent(*peer), before);
}

// A batch: its sends are queued until EndSendBatch, which writes them together; each client
// gets its messages whole and in order.
TEST(SendBatch, SendsLeaveTogetherAtItsEnd) {
    PeerPtr server = startPeer(4, 4), first = startPeer(), second = startPeer();
    connectPair(*first, *server);
    connectPair(*second, *server);
    const RakNet::AddressOrGUID to[] = {server->GetSystemAddressFromGuid(first->GetMyGUID()),
                                        server->GetSystemAddressFromGuid(second->GetMyGUID())};
    const uint64_t before = datagramsSent(*server);
    server->BeginSendBatch();
    for (uint8_t i = 0; i < 3; ++i)
        for (const auto& client : to) ASSERT_NE(send(*server, {0x90, i}, RELIABLE_ORDERED, client), 0u);
    EXPECT_EQ(datagramsSent(*server), before);
    server->EndSendBatch();
    EXPECT_GE(datagramsSent(*server), before + 2);  // one datagram to each client at least
    for (RakPeerInterface* client : {first.get(), second.get()}) {
        auto got = receiveUntil(*client, [](const auto& g) { return g.size() >= 3; });
        ASSERT_EQ(got.size(), 3u);
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data, (std::vector<uint8_t>{0x90, i}));
    }
    // Outside a batch, a Send writes at once again.
    const uint64_t after = datagramsSent(*server);
    ASSERT_NE(send(*server, {0x90, 9}, RELIABLE_ORDERED, to[0]), 0u);
    EXPECT_GT(datagramsSent(*server), after);
}

class ReceiverNotReading : public ::testing::TestWithParam<bool> {};

// The network thread takes the socket back from an application that has stopped calling
// Receive (or never called it): the sender's messages are still acknowledged.
TEST_P(ReceiverNotReading, MessagesAreStillAcknowledged) {
    const bool readsFirst = GetParam();
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    if (readsFirst) {  // a busy reader that then stops
        const auto until = Clock::now() + 100ms;
        while (Clock::now() < until)
            if (RakNet::Packet* p = server->Receive()) server->DeallocatePacket(p);
    }
    const auto to = loopback(portOf(*server));
    constexpr int messages = 20;
    for (uint8_t i = 0; i < messages; ++i) ASSERT_NE(send(*client, {0x90, i}, RELIABLE_WITH_ACK_RECEIPT, to), 0u);
    auto got = receiveUntil(*client, [&](const auto& g) {
        return std::count_if(g.begin(), g.end(), [](const Received& r) { return r.data[0] == ID_SND_RECEIPT_ACKED; }) >=
               messages;
    });
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Received& r) { return r.data[0] == ID_SND_RECEIPT_ACKED; }),
              messages);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiverNotReading, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StoppedReading" : "NeverReads"; });

// Two sending threads on the client (one channel each), a reading thread on the client, and
// the server's application thread echoing everything at once: every path through the shell
// at the same time as the network threads. Each channel's echoes come back whole and in order.
TEST(Threads, EchoWhileEveryThreadSendsAndReceives) {
    PeerPtr server = startPeer(4, 4), client = startPeer();
    connectPair(*client, *server);
    const auto to = loopback(portOf(*server));
    constexpr int perChannel = 300;
    std::atomic<bool> stop{false};

    std::thread echo([&] {
        while (!stop) {
            RakNet::Packet* p = server->Receive();
            if (!p) continue;
            if (p->length == 4 && p->data[0] == 0x90)
                server->Send(reinterpret_cast<const char*>(p->data), int(p->length), HIGH_PRIORITY, RELIABLE_ORDERED,
                             char(p->data[1]), p->systemAddress, false);
            server->DeallocatePacket(p);
        }
    });
    std::array<std::vector<int>, 2> echoed;
    std::atomic<int> echoes{0};
    std::thread reader([&] {
        while (!stop) {
            RakNet::Packet* p = client->Receive();
            if (!p) continue;
            if (p->length == 4 && p->data[0] == 0x90 && p->data[1] < 2) {
                echoed[p->data[1]].push_back(p->data[2] << 8 | p->data[3]);
                ++echoes;
            }
            client->DeallocatePacket(p);
        }
    });
    std::vector<std::thread> senders;
    for (uint8_t channel = 0; channel < 2; ++channel) {
        senders.emplace_back([&, channel] {
            for (int i = 0; i < perChannel; ++i)
                send(*client, {0x90, channel, uint8_t(i >> 8), uint8_t(i)}, RELIABLE_ORDERED, to, HIGH_PRIORITY,
                     char(channel));
        });
    }
    for (auto& s : senders) s.join();
    const auto deadline = Clock::now() + 10s;
    while (echoes < 2 * perChannel && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop = true;
    echo.join();
    reader.join();
    for (int channel = 0; channel < 2; ++channel) {
        ASSERT_EQ(echoed[channel].size(), size_t(perChannel)) << "channel " << channel;
        for (int i = 0; i < perChannel; ++i) ASSERT_EQ(echoed[channel][i], i) << "channel " << channel;
    }
}

}  // namespace
