#pragma once

// A GameServer on a loopback port with real peers from net/ as its players, for the
// loopback tests and the benchmarks (so no GoogleTest here). Every wait has a deadline.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GameServer.h"
#include "Messages.h"
#include "RakPeerInterface.h"
#include "TestPorts.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes recordBytes(const MatchState& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

// A record as a message with the given first byte.
inline Bytes asMessage(const MatchState& record, uint8_t id) {
    Bytes bytes = recordBytes(record);
    bytes[0] = id;
    return bytes;
}

inline Bytes positionMessage(float x, float y) {
    Bytes bytes(PADDLE_POSITION_LENGTH);
    bytes[0] = ID_PADDLE_POSITION;
    std::memcpy(&bytes[1], &x, 4);
    std::memcpy(&bytes[5], &y, 4);
    return bytes;
}

inline const Bytes START_MESSAGE = {0x8C, 0x00, 0x00, 0x00};

// One player: a peer of our own library on 127.0.0.1 and every message it has received.
struct LoopbackPlayer {
    RakNet::RakPeerInterface* peer = nullptr;
    std::vector<Bytes> messages;

    LoopbackPlayer() {
        peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
        if (peer->Startup(1, &descriptor, 1) != RakNet::RAKNET_STARTED) throw std::runtime_error("client start-up");
    }
    ~LoopbackPlayer() { RakNet::RakPeerInterface::DestroyInstance(peer); }
    LoopbackPlayer(const LoopbackPlayer&) = delete;
    LoopbackPlayer& operator=(const LoopbackPlayer&) = delete;

    // How the server sees this player.
    RakNet::SystemAddress address() const {
        return RakNet::SystemAddress("127.0.0.1", peer->GetMyBoundAddress().GetPort());
    }
    std::string addressText() const { return address().toStdString(true); }

    bool connect(unsigned short serverPort, const std::string& password) {
        return peer->Connect("127.0.0.1", serverPort, password.data(), static_cast<int>(password.size())) ==
               RakNet::CONNECTION_ATTEMPT_STARTED;
    }

    void drain() {
        for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
            messages.emplace_back(p->data, p->data + p->length);
            peer->DeallocatePacket(p);
        }
    }

    // Sent the way the game client sends: reliable, ordered, to its one connection.
    void send(const Bytes& bytes) {
        peer->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), HIGH_PRIORITY,
                   RELIABLE_ORDERED, 0, RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
    }

    std::vector<Bytes> received(uint8_t id) const {
        std::vector<Bytes> found;
        for (const Bytes& m : messages) {
            if (!m.empty() && m[0] == id) found.push_back(m);
        }
        return found;
    }
    size_t count(uint8_t id) const { return received(id).size(); }
    // The game's messages only (identifiers from 134 up), in order.
    std::vector<Bytes> gameMessages() const {
        std::vector<Bytes> found;
        for (const Bytes& m : messages) {
            if (!m.empty() && m[0] >= ID_USER_PACKET_ENUM) found.push_back(m);
        }
        return found;
    }
};

// The server and its players, all driven from the test's thread.
class ServerWithPlayers {
public:
    static constexpr const char* PASSWORD = "tulip";

    ServerWithPlayers() : port(freeUdpPort()) {
        server = std::make_unique<GameServer>(std::to_string(port).c_str(), PASSWORD, &console);
        server->setMaxPerAddress(MAX_PER_ADDRESS);  // every player is on 127.0.0.1
    }
    ~ServerWithPlayers() { clients.clear(); }

    // Runs the server's receiving (or its whole update) and drains every client until
    // `done` holds; false at the deadline.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s,
                   bool wholeUpdate = false) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (wholeUpdate) {
                server->update();
            } else {
                server->receiveMessages();
            }
            for (auto& c : clients) c->drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Connects one more player and waits for its assignment (or, with `expectSeat` false,
    // for the server to close the connection).
    LoopbackPlayer& connectPlayer(bool expectSeat = true) {
        clients.push_back(std::make_unique<LoopbackPlayer>());
        LoopbackPlayer& client = *clients.back();
        if (!client.connect(port, PASSWORD)) throw std::runtime_error("Connect did not start");
        const bool done = pumpUntil([&] {
            if (expectSeat) return client.count(ID_ASSIGN_PLAYER1) + client.count(ID_ASSIGN_PLAYER2) > 0;
            return client.count(ID_DISCONNECTION_NOTIFICATION) + client.count(ID_CONNECTION_LOST) > 0;
        });
        if (!done) {
            throw std::runtime_error("player " + std::to_string(clients.size()) +
                                     (expectSeat ? " was not seated" : " was not refused"));
        }
        return client;
    }

    // Sends a line-producing marker from `client` and waits for the server to print it: the
    // client's earlier messages (same ordered channel) have then all been handled.
    bool settle(LoopbackPlayer& client) {
        const std::string marker = "settled-" + std::to_string(++markers);
        Bytes bytes(marker.begin(), marker.end());
        client.send(bytes);
        return pumpUntil([&] { return console.str().find(marker + "\n") != std::string::npos; });
    }

    std::vector<std::string> consoleLines() const {
        std::vector<std::string> lines;
        std::istringstream in(console.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool printed(const std::string& line) const {
        for (const std::string& l : consoleLines()) {
            if (l == line) return true;
        }
        return false;
    }

    unsigned short port;
    std::ostringstream console;
    std::unique_ptr<GameServer> server;
    std::vector<std::unique_ptr<LoopbackPlayer>> clients;
    int markers = 0;
};

// Addresses in test failures as text.
namespace RakNet {
inline void PrintTo(const SystemAddress& address, std::ostream* out) { *out << address.toStdString(true); }
}  // namespace RakNet
