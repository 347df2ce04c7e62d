/*
 * Runs the client's side of the connection: it starts a peer, drains its messages and keeps a
 * local copy of the match that the frame logic moves on between records. The constructor calls
 * start(), which creates the peer and timer that update() relies on. An assignment copies the
 * whole record and fixes the seat, while later state records correct positions only through the
 * smoothers. Failures are kept in fields for the program to read, those before a seat apart from
 * those after it.
 */
#include "GameClient.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ConsoleText.h"
#include "Messages.h"

// Reading stops at the first character that is not a digit, so "12ab" gives 12. "70000" wraps to
// 4464 (70000 - 65536), and "-1" gives 65535.
unsigned short portFromText(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Only the low 16 bits matter, so the number is gathered modulo 65536 and cannot overflow.
    uint32_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) value = (value * 10 + uint32_t(*p++ - '0')) & 0xFFFF;
    // The mask matters for "-0": 0x10000 - 0 does not fit in 16 bits and must come back as 0.
    if (negative) value = (0x10000 - value) & 0xFFFF;
    return static_cast<unsigned short>(value);
}

GameClient::GameClient(const char* localPort, const char* serverHost, const char* serverPort,
                       const std::string& password, RakNet::RakPeerInterface* usePeer)
    : peer(usePeer) {
    start(localPort, serverHost, serverPort, password);
}

void GameClient::start(const char* localPort, const char* serverHost, const char* serverPort,
                       const std::string& password) {
    connected = false;
    // A peer created here belongs to ownedPeer; one handed in is only borrowed and is not released
    // by this class.
    if (peer == nullptr) {
        ownedPeer.reset(RakNet::RakPeerInterface::GetInstance());
        peer = ownedPeer.get();
    }
    peer->AllowConnectionResponseIPMigration(false);
    socketDescriptor = RakNet::SocketDescriptor(portFromText(localPort), "");
    RakNet::StartupResult started = peer->Startup(8, &socketDescriptor, 1);
    // A peer that is already running counts as started and keeps its socket. With port 0 there is
    // nothing to retry, as that already asked for any port.
    if (started != RakNet::RAKNET_STARTED && started != RakNet::RAKNET_ALREADY_STARTED &&
        socketDescriptor.port != 0) {
        // Ports below 1024 need root on Linux, and the drawn port may be taken: any port serves.
        socketDescriptor.port = 0;
        peer->Startup(8, &socketDescriptor, 1);
    }
    // Read back from the peer, because with port 0 the number is known only once the socket is
    // bound.
    boundPort = peer->GetMyBoundAddress().GetPort();
    peer->SetOccasionalPing(true);
    // Up to 12 requests go out 500 ms apart, so an unanswered attempt lasts about 6 seconds. The
    // password goes with its length, so it may contain zero bytes.
    connectResult = peer->Connect(serverHost, portFromText(serverPort), password.data(),
                                  static_cast<int>(password.size()), nullptr, 0, 12, 500, 0);
    // A name that does not resolve, or a port of 0: no attempt is under way, so no answer comes.
    if (connectResult != RakNet::CONNECTION_ATTEMPT_STARTED) connectionFailed = true;
    startRequested = false;
    timer = std::make_unique<TickTimer>();
}

// Messages are read on every call, but sending waits for the timer. Space held over several frames
// therefore gives at most one start message per due tick.
void GameClient::update() {
    receiveMessages();
    if (!timer->isDue()) return;
    const PlayerState& own = ownBlock();
    sendPaddlePosition(own.paddleX, own.paddleY);
    if (startRequested) {
        sendStartMatch();
        startRequested = false;
    }
}

// The packet's memory goes back to the peer right after handling, so handlers must copy whatever
// they want to keep.
void GameClient::receiveMessages() {
    for (packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        handleMessage(packet->data, packet->length, packet->systemAddress, packet->guid);
        peer->DeallocatePacket(packet);
    }
}

void GameClient::handleMessage(const uint8_t* data, size_t length, const RakNet::SystemAddress& sender,
                               const RakNet::RakNetGUID& senderGuid) {
    // With the length forced to 0, the fallback below cannot read data[0] through a null pointer.
    if (data == nullptr) length = 0;
    std::optional<uint8_t> id = identifyMessage(data, length);
    // A time-stamp marker with nothing behind it has no identifier: it is shown like an unknown one.
    packetIdentifier = id ? *id : (length > 0 ? data[0] : 0);
    if (!id) {
        printLine(messageAsConsoleText(data, length));
        return;
    }
    // Before a seat arrives these mean no seat will come; afterwards they are only reported.
    auto failBeforeSeat = [this] {
        // The first failure wins: a later message does not replace the identifier in failedWith.
        if (connected || connectionFailed) return;
        connectionFailed = true;
        failedWith = packetIdentifier;
    };
    auto endAfterSeat = [this](uint8_t id) {
        if (connected && connectionEnd == 0) connectionEnd = id;
    };
    switch (packetIdentifier) {
    // An accepted connection is not yet a seat; `connected` turns true only when an assignment
    // arrives.
    case ID_CONNECTED_PING:
    case ID_CONNECTION_REQUEST_ACCEPTED:
        break;
    case ID_UNCONNECTED_PING:
        printLine("Ping from " + sender.toStdString(true, '|'));
        break;
    case ID_CONNECTION_ATTEMPT_FAILED:
        printLine("Connection attempt failed");
        failBeforeSeat();
        break;
    case ID_ALREADY_CONNECTED: {
        // The text takes 31 characters and a 64-bit number at most 20, so with the final zero 52
        // of the 64 bytes are used.
        char line[64];
        std::snprintf(line, sizeof line, "ID_ALREADY_CONNECTED with guid %" PRIu64, senderGuid.g);
        printLine(line);
        break;
    }
    case ID_NO_FREE_INCOMING_CONNECTIONS:
        printLine("ID_NO_FREE_INCOMING_CONNECTIONS");
        failBeforeSeat();
        break;
    case ID_DISCONNECTION_NOTIFICATION:
        printLine("ID_DISCONNECTION_NOTIFICATION");
        // Both are called, but only one can act: the first needs `connected` false, the second
        // needs it true.
        failBeforeSeat();
        endAfterSeat(ID_DISCONNECTION_NOTIFICATION);
        break;
    case ID_CONNECTION_LOST:
        printLine("ID_CONNECTION_LOST");
        failBeforeSeat();
        endAfterSeat(ID_CONNECTION_LOST);
        break;
    case ID_CONNECTION_BANNED:
        printLine("We are banned from this server.");
        failBeforeSeat();
        break;
    case ID_INVALID_PASSWORD:
        printLine("ID_INVALID_PASSWORD");
        failBeforeSeat();
        break;
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
        printLine("ID_INCOMPATIBLE_PROTOCOL_VERSION");
        failBeforeSeat();
        break;
    // The three remote notices concern other systems, not this client's own connection, so they
    // are printed and change no state.
    case ID_REMOTE_DISCONNECTION_NOTIFICATION:
        printLine("ID_REMOTE_DISCONNECTION_NOTIFICATION");
        break;
    case ID_REMOTE_CONNECTION_LOST:
        printLine("ID_REMOTE_CONNECTION_LOST");
        break;
    case ID_REMOTE_NEW_INCOMING_CONNECTION:
        printLine("ID_REMOTE_NEW_INCOMING_CONNECTION");
        break;
    case ID_ASSIGN_PLAYER1:
    case ID_ASSIGN_PLAYER2:
        // A record too short to be one is dropped unread.
        if (length >= MATCH_STATE_LENGTH) handleAssignment(data, packetIdentifier == ID_ASSIGN_PLAYER1);
        break;
    case ID_MATCH_STATE:
        if (length >= MATCH_STATE_LENGTH) handleMatchState(data);
        break;
    default:
        printLine(messageAsConsoleText(data, length));
        break;
    }
}

// The caller has checked the length. This is the one place where the client takes over every
// position, its own paddle's included. isPlayer1 must be set before opponentBlock() is called, or
// the smoother would start from the wrong paddle.
void GameClient::handleAssignment(const uint8_t* record, bool asPlayer1) {
    std::memcpy(&lastReceived, record, sizeof lastReceived);
    ++recordsReceived;
    connected = true;
    isPlayer1 = asPlayer1;
    std::memcpy(&state, record, sizeof state);
    ballSmoother.reset(Position{state.ball.x, state.ball.y});
    const PlayerState& opponent = opponentBlock();
    paddleSmoother.reset(Position{opponent.paddleX, opponent.paddleY});
}

// Positions from the record are not copied into `state`; they only become smoother targets, so the
// shown objects glide instead of jumping. The own paddle's position is left alone, since the
// client itself decides it.
void GameClient::handleMatchState(const uint8_t* record) {
    std::memcpy(&lastReceived, record, sizeof lastReceived);
    ++recordsReceived;
    const MatchState& rec = lastReceived;

    // The target lies one velocity step ahead of the record: x 100 with vx 4 aims at 104.
    Position ballTarget{rec.ball.x + rec.ball.vx, rec.ball.y + rec.ball.vy};
    // Smoothing starts where the client has the ball now, not where the server had it.
    ballSmoother.reset(Position{state.ball.x, state.ball.y});
    if (state.ball.x != rec.ball.x && state.ball.y != rec.ball.y) ballSmoother.push(ballTarget);

    state.ball.vx = rec.ball.vx;
    state.ball.vy = rec.ball.vy;
    // Bricks, scores and flags have no in-between values, so they are taken over as they are.
    std::memcpy(state.player1.brickAlive, rec.player1.brickAlive, sizeof state.player1.brickAlive);
    std::memcpy(state.player2.brickAlive, rec.player2.brickAlive, sizeof state.player2.brickAlive);
    state.player1.score = rec.player1.score;
    state.player2.score = rec.player2.score;
    state.ball.hitLatch = rec.ball.hitLatch;
    state.inPlay = rec.inPlay;
    state.gameOver = rec.gameOver;
    state.player1.seatFree = rec.player1.seatFree;
    state.player2.seatFree = rec.player2.seatFree;

    // The seat decides which half of the record is the opponent's: player 1 reads player2, and the
    // other way round.
    const PlayerState& received = isPlayer1 ? rec.player2 : rec.player1;
    PlayerState& opponent = opponentBlock();
    Position paddleTarget{received.paddleX, received.paddleY + received.paddleVelocity};
    paddleSmoother.reset(Position{opponent.paddleX, opponent.paddleY});
    if (opponent.paddleY != received.paddleY) paddleSmoother.push(paddleTarget);

    // moveOpponentPaddle() moves by this velocity whenever the smoother has no target.
    state.player1.paddleVelocity = rec.player1.paddleVelocity;
    state.player2.paddleVelocity = rec.player2.paddleVelocity;
}

void GameClient::disconnect() { peer->Shutdown(GOODBYE_WAIT_MS); }

// Nine bytes are filled: the identifier at 0, x at 1 to 4 and y at 5 to 8. The floats start at odd
// offsets, hence memcpy.
void GameClient::sendPaddlePosition(float x, float y) {
    char message[PADDLE_POSITION_LENGTH];
    message[0] = static_cast<char>(ID_PADDLE_POSITION);
    std::memcpy(message + 1, &x, sizeof x);
    std::memcpy(message + 5, &y, sizeof y);
    // An unassigned address with broadcast on sends to every system the peer is connected to, so
    // no server address has to be kept.
    peer->Send(message, sizeof message, HIGH_PRIORITY, RELIABLE_ORDERED, 0, RakNet::UNASSIGNED_SYSTEM_ADDRESS,
               true, 0);
}

void GameClient::sendStartMatch() {
    // The int 140 in little-endian order: 8C 00 00 00.
    int32_t value = ID_START_MATCH;
    char message[START_MATCH_LENGTH];
    std::memcpy(message, &value, sizeof value);
    // This uses the same ordered channel 0 as the paddle position, so the server gets the start
    // after the position sent just before it in update().
    peer->Send(message, sizeof message, HIGH_PRIORITY, RELIABLE_ORDERED, 0, RakNet::UNASSIGNED_SYSTEM_ADDRESS,
               true, 0);
}

// Plain assignments: the record is packed, and the compiler writes its unaligned floats safely.
void GameClient::setOwnPaddle(const float& x, const float& y) {
    PlayerState& own = ownBlock();
    own.paddleX = x;
    own.paddleY = y;
}

void GameClient::setOpponentPaddle(const float& x, const float& y) {
    PlayerState& opponent = opponentBlock();
    opponent.paddleX = x;
    opponent.paddleY = y;
}

// The position set here is where handleMatchState() starts the ball's smoothing at the next
// record.
void GameClient::setBallPosition(const float& x, const float& y) {
    state.ball.x = x;
    state.ball.y = y;
}

// This value lasts only until the next match record, which overwrites both paddles' velocities.
void GameClient::setOwnVelocity(const float& v) { ownBlock().paddleVelocity = v; }
