#pragma once

// Helpers for tests of the real peer on 127.0.0.1: peers that destroy themselves, and
// waiting for packets with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OwnedPeer.h"
#include "RakPeerInterface.h"

namespace looptest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testpeer::PeerPtr;

struct Received {
    std::vector<uint8_t> data;
    RakNet::SystemAddress from;
    RakNet::RakNetGUID guid;
};

// A started peer on an ephemeral loopback port.
inline PeerPtr startPeer(unsigned slots = 8, unsigned short maxIncoming = 0, const std::string& password = {}) {
    PeerPtr peer(RakNet::RakPeerInterface::GetInstance());
    peer->SetIncomingPassword(password.data(), int(password.size()));
    RakNet::SocketDescriptor sd(0, "127.0.0.1");
    EXPECT_EQ(peer->Startup(slots, &sd, 1), RakNet::RAKNET_STARTED);
    peer->SetMaximumIncomingConnections(maxIncoming);
    return peer;
}

inline unsigned short portOf(RakNet::RakPeerInterface& peer) { return peer.GetMyBoundAddress().GetPort(); }

inline RakNet::SystemAddress loopback(unsigned short port) {
    RakNet::SystemAddress a;
    a.FromStringExplicitPort("127.0.0.1", port);
    return a;
}

// Everything `peer` receives until `done` says so or the deadline passes.
inline std::vector<Received> receiveUntil(RakNet::RakPeerInterface& peer,
                                          const std::function<bool(const std::vector<Received>&)>& done,
                                          std::chrono::milliseconds timeout = 5s) {
    std::vector<Received> got;
    const auto deadline = Clock::now() + timeout;
    while (!done(got) && Clock::now() < deadline) {
        RakNet::Packet* p = peer.Receive();
        if (!p) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        got.push_back({{p->data, p->data + p->length}, p->systemAddress, p->guid});
        peer.DeallocatePacket(p);
    }
    return got;
}

// The first packet whose identifier is `id`, waiting up to the timeout.
inline bool waitForId(RakNet::RakPeerInterface& peer, uint8_t id, Received* out = nullptr,
                      std::chrono::milliseconds timeout = 5s) {
    auto got = receiveUntil(peer, [&](const auto& g) { return !g.empty() && g.back().data[0] == id; }, timeout);
    if (got.empty() || got.back().data[0] != id) return false;
    if (out) *out = got.back();
    return true;
}

// Connects client to server (with the server's password) and waits until both sides know.
inline void connectPair(RakNet::RakPeerInterface& client, RakNet::RakPeerInterface& server,
                        const std::string& password = {}) {
    ASSERT_EQ(client.Connect("127.0.0.1", portOf(server), password.data(), int(password.size())),
              RakNet::CONNECTION_ATTEMPT_STARTED);
    ASSERT_TRUE(waitForId(client, ID_CONNECTION_REQUEST_ACCEPTED));
    ASSERT_TRUE(waitForId(server, ID_NEW_INCOMING_CONNECTION));
}

}  // namespace looptest
