#pragma once

// The server's one object: the network peer, the seats and the four matches.
// Network side: GameServerNetwork.cpp. Match members and rules: GameServerMatches.cpp.

#include <cstddef>
#include <iostream>
#include <string>

#include "MatchState.h"
#include "RakPeerInterface.h"
#include "Settings.h"
#include "TickTimer.h"

constexpr int MATCH_COUNT = 4;

struct SeatPair {
    RakNet::SystemAddress player1Address;
    RakNet::SystemAddress player2Address;
};

class GameServer {
public:
    // Starts the peer on the port (decimal text) with the given password (0 to 255 bytes);
    // ends the process with status 1 when the peer cannot start. Console lines go to `console`.
    explicit GameServer(const char* portText, const std::string& password = DEFAULT_SERVER_PASSWORD,
                        std::ostream* console = &std::cout);
    // Only the match members, in their initial layout, with no network: for tests and benchmarks.
    struct WithoutNetwork {};
    explicit GameServer(WithoutNetwork);

    // The match members' construction values (records zeroed, not in play, pi, field size).
    void initMatchMembers();

    void start(const char* portText);
    void update();
    void receiveMessages();
    void broadcastStates();

    void resetAllMatches();
    void restartMatch(int index);
    void stepMatches();

    // Parts of receiveMessages, for the message in `packet`.
    void seatPlayer(const RakNet::SystemAddress& sender);
    void applyPaddlePosition(const RakNet::SystemAddress& sender, const unsigned char* payload, size_t payloadLength);
    void restartMatchesOf(const RakNet::SystemAddress& sender);
    // Sends a ready copy of a record (its first byte already set) to one system.
    void sendRecord(const MatchState& copy, const RakNet::SystemAddress& target);
    // One console line, flushed at once: the console may be a pipe that someone is reading.
    void printLine(const std::string& line);

    static constexpr const char* DEFAULT_SERVER_PASSWORD = DEFAULT_PASSWORD;
    static constexpr unsigned int MAX_CONNECTIONS = 16;
    static constexpr RakNet::TimeMS CONNECTION_TIMEOUT_MS = 30000;
    static constexpr RakNet::TimeMS UNRELIABLE_TIMEOUT_MS = 1000;

    RakNet::RakPeerInterface* peer = nullptr;
    RakNet::Packet* packet = nullptr;
    SeatPair seats[MATCH_COUNT];
    MatchState matches[MATCH_COUNT];
    float ballSpeed[MATCH_COUNT];
    int nextSeat = 0;
    TickTimer* timer = nullptr;
    double pi;
    float fieldWidth;
    float fieldHeight;
    float centerX;
    float centerY;

    std::string password;
    std::ostream* console = &std::cout;
};
