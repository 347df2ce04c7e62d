#pragma once

// A stand-in game server on a real peer, bound to a free loopback port: it takes
// connections, sends what the test tells it to and hands over what it receives.

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MatchState.h"
#include "Messages.h"
#include "RakPeerInterface.h"

struct ReceivedMessage {
    std::vector<uint8_t> bytes;
    RakNet::SystemAddress sender;
    std::chrono::steady_clock::time_point at;
    uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
};

class TestServer {
public:
    explicit TestServer(const std::string& password = "tulip") : peer(RakNet::RakPeerInterface::GetInstance()) {
        peer->SetIncomingPassword(password.data(), static_cast<int>(password.size()));
        RakNet::SocketDescriptor sd(0, "127.0.0.1");
        started = peer->Startup(8, &sd, 1) == RakNet::RAKNET_STARTED;
        peer->SetMaximumIncomingConnections(8);
        port = peer->GetMyBoundAddress().GetPort();
    }
    ~TestServer() { RakNet::RakPeerInterface::DestroyInstance(peer); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Receives until a message satisfies `wanted` (kept in `received` with all others) or the deadline.
    std::optional<ReceivedMessage> waitFor(const std::function<bool(const ReceivedMessage&)>& wanted,
                                           std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (RakNet::Packet* p = peer->Receive()) {
                ReceivedMessage m{std::vector<uint8_t>(p->data, p->data + p->length), p->systemAddress,
                                  std::chrono::steady_clock::now()};
                peer->DeallocatePacket(p);
                received.push_back(m);
                if (wanted(m)) return m;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::optional<ReceivedMessage> waitForId(uint8_t id, std::chrono::milliseconds timeout) {
        return waitFor([id](const ReceivedMessage& m) { return m.id() == id; }, timeout);
    }
    // Everything that arrives within `duration`.
    void collectFor(std::chrono::milliseconds duration) {
        waitFor([](const ReceivedMessage&) { return false; }, duration);
    }

    void send(const std::vector<uint8_t>& bytes, const RakNet::SystemAddress& to) {
        peer->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), HIGH_PRIORITY,
                   RELIABLE_ORDERED, 0, RakNet::AddressOrGUID(to), false);
    }
    void sendRecord(const MatchState& rec, const RakNet::SystemAddress& to) {
        const auto* b = reinterpret_cast<const uint8_t*>(&rec);
        send(std::vector<uint8_t>(b, b + sizeof rec), to);
    }

    RakNet::RakPeerInterface* peer;
    bool started = false;
    unsigned short port = 0;
    std::vector<ReceivedMessage> received;
};

// A match as the server lays it out before its first start.
inline MatchState initialMatch(uint8_t messageId) {
    MatchState rec;
    std::memset(&rec, 0, sizeof rec);
    rec.messageId = messageId;
    PlayerState* players[] = {&rec.player1, &rec.player2};
    for (int p = 0; p < 2; ++p) {
        PlayerState& player = *players[p];
        player.paddleX = p == 0 ? 200.0f : 804.0f;
        player.paddleY = 334.0f;
        std::memset(player.brickAlive, 1, sizeof player.brickAlive);
        for (int k = 0; k < BRICK_COUNT; ++k) {
            float column = float(k / BRICK_ROWS);
            player.brickPos[k] = {p == 0 ? 10 + 40 * column : 994 - 40 * column, 34 + 125 * float(k % BRICK_ROWS)};
        }
    }
    rec.ball = {502.0f, 374.0f, 5.0f, 0.0f, 0, {0, 0, 0}};
    return rec;
}

inline bool isPaddlePosition(const ReceivedMessage& m) {
    return m.id() == ID_PADDLE_POSITION && m.bytes.size() == PADDLE_POSITION_LENGTH;
}
inline float paddleXOf(const ReceivedMessage& m) {
    float v;
    std::memcpy(&v, &m.bytes[1], 4);
    return v;
}
inline float paddleYOf(const ReceivedMessage& m) {
    float v;
    std::memcpy(&v, &m.bytes[5], 4);
    return v;
}

// Waits for the client to play: a seated client sends its paddle at its seat's x (200 for
// player 1, 804 for player 2), before the seat it sends the zero-filled record's 0.
inline bool waitUntilPlaying(TestServer& server, float seatX, std::chrono::milliseconds timeout) {
    return server
        .waitFor([seatX](const ReceivedMessage& m) { return isPaddlePosition(m) && paddleXOf(m) == seatX; }, timeout)
        .has_value();
}
