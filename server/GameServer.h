#pragma once

// The server's one object: the network peer, the seats and the four matches.
// Network side: GameServerNetwork.cpp. Match members and rules: GameServerMatches.cpp.

#include <string>

#include "MatchState.h"
#include "RakPeerInterface.h"
#include "TickTimer.h"

constexpr int MATCH_COUNT = 4;

struct SeatPair {
    RakNet::SystemAddress player1Address;
    RakNet::SystemAddress player2Address;
};

class GameServer {
public:
    // Starts the peer on the port (decimal text) with the given password; ends the process
    // with status 1 when the peer cannot start.
    explicit GameServer(const char* portText, const std::string& password = DEFAULT_SERVER_PASSWORD);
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

    static constexpr const char* DEFAULT_SERVER_PASSWORD = "tulip";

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
};
