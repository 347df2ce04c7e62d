#pragma once

// Finding servers on the local network: an unconnected ping on the server port to the
// broadcast address of every IPv4 interface and to 255.255.255.255, then a second of
// listening for the answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PeerOwner.h"
#include "RakNetTypes.h"
#include "ServerList.h"

// How long answers are waited for: a pong on a local network takes milliseconds.
constexpr std::chrono::milliseconds FIND_WAIT{1000};
// Servers listed at most: more answers than a person would read are not kept.
constexpr size_t MAX_FOUND_SERVERS = 64;
// Bytes of a server's answer shown at most (ours are 32 or fewer).
constexpr size_t MAX_SHOWN_ANSWER_BYTES = 64;

constexpr const char* NO_SERVER_FOUND_LINE = "No TRAMBOLIX server found on the local network.";

struct FoundServer {
    RakNet::SystemAddress address;
    RakNet::RakNetGUID guid;
    std::string answer;  // the server's ping answer, escaped for the console
};

// Where the pings go, in host byte order: each IPv4 interface's broadcast address, then
// 255.255.255.255; each once.
std::vector<uint32_t> broadcastAddresses();

// A TRAMBOLIX server's pong as the peer hands it over (identifier, 4 time bytes, the answer);
// nothing for anything else, including a RakNet server of another game.
std::optional<FoundServer> serverFromPong(const uint8_t* data, size_t length, const RakNet::SystemAddress& from,
                                          const RakNet::RakNetGUID& guid);

// "198.18.0.1 5200 TRAMBOLIX, 3 of 8 seats free"
std::string foundServerLine(const FoundServer& server);

// A search of the local network that can be repeated: a peer of its own that pings the
// broadcast addresses and hands over each server's answers.
class LanServerSearch {
public:
    explicit LanServerSearch(unsigned short serverPort);

    // False when no UDP socket could be opened: nothing will be found.
    bool ready() const { return peer != nullptr; }
    void ping();
    // The answers that have come since the last call, each server once per call.
    std::vector<FoundServer> collect();

    unsigned short serverPort;
    OwnedPeer peer;
};

// How often the start screen asks again, and how long a server that stopped answering stays
// listed: a missed answer or two does not make it flicker out.
constexpr std::chrono::seconds LAN_REFRESH{3};
constexpr std::chrono::seconds LAN_FORGET_AFTER{7};

// The start screen's source of the servers on the local network.
class LanServers : public ServerSource {
public:
    explicit LanServers(unsigned short serverPort) : search(serverPort) {}

    std::string heading() const override { return "ON YOUR NETWORK"; }
    void refresh(std::chrono::steady_clock::time_point now) override;
    std::vector<ServerEntry> entries() const override;

    struct Seen {
        FoundServer server;
        std::chrono::steady_clock::time_point at;
    };
    LanServerSearch search;
    std::vector<Seen> seen;  // in the order they first answered
    std::optional<std::chrono::steady_clock::time_point> lastPing;
};

// A found server as the start screen lists it: its address, port and free seats.
ServerEntry entryOf(const FoundServer& server);

// Pings, listens for FIND_WAIT and prints one line per server found, or NO_SERVER_FOUND_LINE.
// Status 0 when a server answered, 1 when none did.
int findServers(unsigned short serverPort);
