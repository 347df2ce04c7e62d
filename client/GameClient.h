#pragma once

// The client's one network object: connects to the server, keeps the client's copy of the
// match record, feeds the two smoothers and sends the own paddle and start requests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "MatchState.h"
#include "PeerOwner.h"
#include "PositionSmoother.h"
#include "RakPeerInterface.h"
#include "TickTimer.h"

class GameClient {
public:
    // Texts as typed or built by the program: local port, server host, server port.
    // `password` is the connection password setting (0 to 255 bytes). `usePeer`, when given,
    // is started instead of a new peer (tests hand in a peer they control).
    GameClient(const char* localPort, const char* serverHost, const char* serverPort,
               const std::string& password, RakNet::RakPeerInterface* usePeer = nullptr);

    void start(const char* localPort, const char* serverHost, const char* serverPort,
               const std::string& password);
    void update();
    void receiveMessages();
    // Handles one received message; never reads past data + length.
    void handleMessage(const uint8_t* data, size_t length, const RakNet::SystemAddress& sender,
                       const RakNet::RakNetGUID& senderGuid);
    // Closes the connection with a notification, waiting at most GOODBYE_WAIT_MS for it to be
    // acknowledged; the peer is stopped afterwards.
    void disconnect();
    void sendPaddlePosition(float x, float y);
    void sendStartMatch();

    void setOwnPaddle(const float& x, const float& y);
    void setOpponentPaddle(const float& x, const float& y);
    void setBallPosition(const float& x, const float& y);
    void setOwnVelocity(const float& v);

    PlayerState& ownBlock() { return isPlayer1 ? state.player1 : state.player2; }
    PlayerState& opponentBlock() { return isPlayer1 ? state.player2 : state.player1; }
    const PlayerState& ownBlock() const { return isPlayer1 ? state.player1 : state.player2; }
    const PlayerState& opponentBlock() const { return isPlayer1 ? state.player2 : state.player1; }

    // The peer in use: the one start() created (owned by ownedPeer), or the one handed in.
    RakNet::RakPeerInterface* peer = nullptr;
    OwnedPeer ownedPeer;
    RakNet::Packet* packet = nullptr;
    RakNet::SocketDescriptor socketDescriptor;
    uint8_t packetIdentifier = 0;
    bool connected = false;
    bool isPlayer1 = false;
    bool startRequested = false;
    std::unique_ptr<TickTimer> timer;
    MatchState state{};
    PositionSmoother paddleSmoother;
    PositionSmoother ballSmoother;
    // The last record as the server sent it (assignment or state) and how many have come:
    // what the client's sounds are read from.
    MatchState lastReceived{};
    uint32_t recordsReceived = 0;

    // Set when the attempt failed or was refused, or the server went away before seating us:
    // the program ends instead of waiting for a seat that cannot come. `failedWith` is the
    // identifier that said so; 0 when Connect itself refused (`connectResult`).
    bool connectionFailed = false;
    uint8_t failedWith = 0;
    RakNet::ConnectionAttemptResult connectResult = RakNet::CONNECTION_ATTEMPT_STARTED;
    // After the seat: the identifier that ended the connection (ID_CONNECTION_LOST or
    // ID_DISCONNECTION_NOTIFICATION); 0 while it lasts.
    uint8_t connectionEnd = 0;
    // The port the peer is bound to: the local port asked for, or the system's pick when
    // that one could not be bound.
    unsigned short boundPort = 0;

    // Long enough for the notification and its acknowledgement on any working path, short
    // enough that closing the window stays quick.
    static constexpr unsigned GOODBYE_WAIT_MS = 300;

private:
    void handleAssignment(const uint8_t* record, bool asPlayer1);
    void handleMatchState(const uint8_t* record);
};

// A port text read as a decimal integer (blanks, a sign, then digits; 0 when there is no
// number), taken as a 16-bit port.
unsigned short portFromText(const char* text);
