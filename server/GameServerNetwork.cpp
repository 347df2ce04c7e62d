// GameServer's network side: start-up, receiving, seating, the players' messages and the
// state broadcast.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ConsoleText.h"
#include "GameServer.h"
#include "MatchRules.h"
#include "Messages.h"

using RakNet::SystemAddress;
using RakNet::UNASSIGNED_SYSTEM_ADDRESS;

namespace {

constexpr unsigned long MAX_PORT = 65535;
// A pong should never be much bigger than its ping (33 bytes), so the server cannot be used
// to amplify traffic toward a forged source address.
constexpr size_t MAX_PING_RESPONSE_BYTES = 32;
constexpr const char* GAME_NAME = "TRAMBOLIX";

// The lowest port a normal user may bind: Linux's setting, 1024 unless changed.
// Windows has no privileged ports; on Linux root may bind any.
bool mayBindPrivilegedPorts() {
#ifdef _WIN32
    return true;
#else
    return geteuid() == 0;
#endif
}

unsigned long firstUnprivilegedPort() {
    std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    unsigned long port = 1024;
    if (!(setting >> port)) port = 1024;
    return port;
}

// The port text's leading digits as a number; anything above MAX_PORT stays above it, so
// start-up can refuse it instead of binding a wrapped-around port.
unsigned long leadingPortNumber(const char* portText) {
    unsigned long value = 0;
    for (const char* p = portText; p != nullptr && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > MAX_PORT) return MAX_PORT + 1;
    }
    return value;
}

uint64_t monotonicMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Why Startup failed on `port`, in the user's words.
std::string startProblemText(RakNet::StartupResult result, unsigned long port) {
    if (port > MAX_PORT) return "the port must be a number from 0 to " + std::to_string(MAX_PORT);
    const unsigned long unprivileged = firstUnprivilegedPort();
    if (port != 0 && port < unprivileged && !mayBindPrivilegedPorts()) {
        return "port " + std::to_string(port) + " is below " + std::to_string(unprivileged) +
               ", which only root may use; choose a port above " + std::to_string(unprivileged - 1) + " (--port 5200)";
    }
    if (result == RakNet::SOCKET_PORT_ALREADY_IN_USE) {
        return "UDP port " + std::to_string(port) +
               " is already in use (another server running?); stop it or choose another port with --port";
    }
    return "the network could not be started on UDP port " + std::to_string(port) + " (start-up result " +
           std::to_string(static_cast<int>(result)) + ")";
}

}  // namespace

GameServer::GameServer(const char* portText, const std::string& password, std::ostream* console)
    : password(password), console(console) {
    clearSeats();
    initMatchMembers();
    started = start(portText);
}

bool GameServer::start(const char* portText) {
    for (float& speed : ballSpeed) speed = START_BALL_SPEED;
    ownedPeer.reset(RakNet::RakPeerInterface::GetInstance());
    peer = ownedPeer.get();
    peer->SetTimeoutTime(CONNECTION_TIMEOUT_MS, UNASSIGNED_SYSTEM_ADDRESS);
    // Any bytes, compared exactly; the length says where the password ends, not a zero byte.
    peer->SetIncomingPassword(password.data(), static_cast<int>(password.size()));

    const unsigned long port = leadingPortNumber(portText);
    RakNet::SocketDescriptor descriptor;
    descriptor.port = static_cast<unsigned short>(port <= MAX_PORT ? port : 0);
    RakNet::StartupResult result = RakNet::STARTUP_OTHER_FAILURE;
    if (port <= MAX_PORT) result = peer->Startup(MAX_CONNECTIONS, &descriptor, 1);
    peer->SetMaximumIncomingConnections(MAX_CONNECTIONS);
    if (result != RakNet::RAKNET_STARTED) {
        startProblem = startProblemText(result, port);
        return false;
    }
    peer->SetOccasionalPing(true);
    peer->SetUnreliableTimeout(UNRELIABLE_TIMEOUT_MS);
    peer->SetMaximumConnectionsPerAddress(static_cast<unsigned>(maxPerAddress));

    printLine("\nIP address for client to connect:");
    for (unsigned int i = 0; i < peer->GetNumberOfAddresses(); ++i) {
        printLine(peer->GetInternalID(UNASSIGNED_SYSTEM_ADDRESS, static_cast<int>(i)).ToString(false));
    }
    printLine("Listening on UDP port " + std::to_string(peer->GetMyBoundAddress().GetPort()) + ".");

    clearSeats();
    resetAllMatches();
    nextSeat = 0;
    updatePingResponse();
    timer = std::make_unique<TickTimer>();
    return true;
}

void GameServer::clearSeats() {
    for (SeatPair& pair : seats) {
        pair.player1Address = UNASSIGNED_SYSTEM_ADDRESS;
        pair.player2Address = UNASSIGNED_SYSTEM_ADDRESS;
    }
}

void GameServer::update() {
    receiveMessages();
    if (directory) directory->update(registration(), monotonicMs());
    stepMatches();
    if (timer->isDue()) broadcastStates();
    printConsoleSummary();
}

void GameServer::receiveMessages() {
    for (packet = peer->Receive(); packet != nullptr; packet = peer->Receive()) {
        const std::optional<uint8_t> id = identifyMessage(packet->data, packet->length);
        // Too short to hold an identifier (empty, or a time stamp with nothing behind it).
        if (!id) {
            peer->DeallocatePacket(packet);
            continue;
        }
        if (directory && directory->handle(*packet, registration(), monotonicMs())) {
            peer->DeallocatePacket(packet);
            continue;
        }
        const SystemAddress sender = packet->systemAddress;
        // A payload starts right behind the identifier, also behind a time stamp.
        const size_t idOffset = packet->data[0] == TIMESTAMP_MARKER ? TIMESTAMPED_ID_OFFSET : 0;
        switch (*id) {
        case ID_CONNECTED_PING:
        case ID_UNCONNECTED_PING:
            if (consoleAllows(LineKind::Ping)) printLine(std::string("Ping from ") + sender.ToString(true));
            break;
        case ID_NEW_INCOMING_CONNECTION:
            if (consoleAllows(LineKind::Connection)) printLine(std::string("New connection from ") + sender.ToString(true));
            if (directory) directory->playerArrived(sender);
            seatPlayer(sender);
            break;
        case ID_DISCONNECTION_NOTIFICATION:
            if (consoleAllows(LineKind::Disconnection))
                printLine(std::string("ID_DISCONNECTION_NOTIFICATION from ") + sender.ToString(true));
            if (reuseSeats) freeSeatsOf(sender);
            if (directory) directory->playerGone(sender);
            break;
        case ID_CONNECTION_LOST:
            if (consoleAllows(LineKind::Disconnection))
                printLine(std::string("ID_CONNECTION_LOST from ") + sender.ToString(true));
            if (reuseSeats) freeSeatsOf(sender);
            if (directory) directory->playerGone(sender);
            break;
        case ID_UNCONNECTED_PONG:
            break;  // the answers to the pings that open the router toward an introduced player
        case ID_INCOMPATIBLE_PROTOCOL_VERSION:
            if (consoleAllows(LineKind::IncompatibleProtocol)) printLine("ID_INCOMPATIBLE_PROTOCOL_VERSION");
            break;
        case ID_CONNECTION_BANNED:
            // The peer's own report (see SetIncomingPassword): an address blocked after wrong
            // passwords. A remote system cannot send it: it is not an application identifier.
            if (packet->wasGeneratedLocally && packet->length >= 1 + 2 * sizeof(uint32_t)) {
                uint32_t seconds = 0, failures = 0;
                std::memcpy(&seconds, packet->data + 1, sizeof seconds);
                std::memcpy(&failures, packet->data + 1 + sizeof seconds, sizeof failures);
                if (consoleAllows(LineKind::BlockedAddress))
                    printLine(std::string("Blocked address ") + sender.ToString(false) + " for " +
                              std::to_string(seconds) + " s after " + std::to_string(failures) + " wrong passwords");
            }
            break;
        case ID_PADDLE_POSITION:
            applyPaddlePosition(sender, packet->data + idOffset + 1, packet->length - idOffset - 1);
            break;
        case ID_START_MATCH:
            restartMatchesOf(sender);
            break;
        default:
            if (consoleAllows(LineKind::UnknownMessage)) printLine(messageAsConsoleText(packet->data, packet->length));
            break;
        }
        peer->DeallocatePacket(packet);
    }
}

void GameServer::seatPlayer(const SystemAddress& sender) {
    int k = nextSeat;
    bool asPlayer1 = k < MATCH_COUNT && seats[k].player1Address == UNASSIGNED_SYSTEM_ADDRESS &&
                     seats[k].player2Address == UNASSIGNED_SYSTEM_ADDRESS;
    if (reuseSeats) {
        // A connection holds one seat: one left behind by an earlier connection from this
        // address (its end not reported yet) is given up first.
        freeSeatsOf(sender);
        k = MATCH_COUNT;
        for (int pair = 0; pair < MATCH_COUNT && k == MATCH_COUNT; ++pair) {
            if (seats[pair].player1Address == UNASSIGNED_SYSTEM_ADDRESS) {
                k = pair;
                asPlayer1 = true;
            } else if (seats[pair].player2Address == UNASSIGNED_SYSTEM_ADDRESS) {
                k = pair;
                asPlayer1 = false;
            }
        }
    }
    if (seatsHeldBy(sender) >= maxPerAddress) {
        if (consoleAllows(LineKind::Connection))
            printLine(std::string("No more seats for address ") + sender.ToString(false) + "; connection from " +
                      sender.ToString(true) + " closed.");
        peer->CloseConnection(sender, true);
        return;
    }
    if (k >= MATCH_COUNT) {
        // Every match has its two players; the client learns at once instead of waiting forever.
        if (consoleAllows(LineKind::Connection))
            printLine(std::string("No free seat for ") + sender.ToString(true) + "; connection closed.");
        peer->CloseConnection(sender, true);
        return;
    }
    SeatPair& pair = seats[k];
    (asPlayer1 ? pair.player1Address : pair.player2Address) = sender;
    if (!reuseSeats && !asPlayer1) nextSeat = k + 1;
    // A newcomer starts its pair's match afresh; the partner sees the waiting message.
    if (reuseSeats) resetMatch(k);
    sendRecord(copyForSending(k, asPlayer1 ? ID_ASSIGN_PLAYER1 : ID_ASSIGN_PLAYER2), sender);
    updatePingResponse();
}

void GameServer::freeSeatsOf(const SystemAddress& player) {
    if (player == UNASSIGNED_SYSTEM_ADDRESS) return;
    bool freed = false;
    for (int k = 0; k < MATCH_COUNT; ++k) {
        for (SystemAddress* seat : {&seats[k].player1Address, &seats[k].player2Address}) {
            if (*seat != player) continue;
            *seat = UNASSIGNED_SYSTEM_ADDRESS;
            freed = true;
            // No match is played against an empty seat: the partner waits for a newcomer.
            resetMatch(k);
            if (consoleAllows(LineKind::Connection))
                printLine("Seat of player " + std::string(seat == &seats[k].player1Address ? "1" : "2") +
                          " in match " + std::to_string(k) + " is free");
        }
    }
    if (freed) updatePingResponse();
}

void GameServer::applyPaddlePosition(const SystemAddress& sender, const unsigned char* payload,
                                     size_t payloadLength) {
    // Empty seats hold the unassigned address: a sender without an address must not match them.
    if (payloadLength < 2 * sizeof(float) || sender == UNASSIGNED_SYSTEM_ADDRESS) return;
    float x;
    float y;
    std::memcpy(&x, payload, sizeof x);
    std::memcpy(&y, payload + sizeof x, sizeof y);
    // NaN or infinity would spread through the simulation into every later state; finite
    // values are taken as they come, however far off the field.
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    // Every pair: one address may hold seats in two matches after reconnecting.
    for (int k = 0; k < MATCH_COUNT; ++k) {
        if (seats[k].player1Address == sender) {
            matches[k].player1.paddleX = x;
            matches[k].player1.paddleY = y;
        } else if (seats[k].player2Address == sender) {
            matches[k].player2.paddleX = x;
            matches[k].player2.paddleY = y;
        }
    }
}

void GameServer::restartMatchesOf(const SystemAddress& sender) {
    if (sender == UNASSIGNED_SYSTEM_ADDRESS) return;
    for (int k = 0; k < MATCH_COUNT; ++k) {
        if (seats[k].player1Address != sender && seats[k].player2Address != sender) continue;
        // With reuseSeats a match waits for both players; without, either may start it alone.
        if (reuseSeats && !pairComplete(k)) continue;
        restartMatch(k);
    }
}

bool GameServer::pairComplete(int k) const {
    return seats[k].player1Address != UNASSIGNED_SYSTEM_ADDRESS && seats[k].player2Address != UNASSIGNED_SYSTEM_ADDRESS;
}

MatchState GameServer::copyForSending(int k, uint8_t id) const {
    MatchState copy = matches[k];
    copy.messageId = id;
    if (reuseSeats) {
        copy.player1.seatFree = seats[k].player1Address == UNASSIGNED_SYSTEM_ADDRESS;
        copy.player2.seatFree = seats[k].player2Address == UNASSIGNED_SYSTEM_ADDRESS;
    }
    return copy;
}

void GameServer::broadcastStates() {
    // The frame ends with the broadcast: its datagrams leave together, in one system call.
    peer->BeginSendBatch();
    for (int k = 0; k < MATCH_COUNT; ++k) {
        const MatchState copy = copyForSending(k, ID_MATCH_STATE);
        sendRecord(copy, seats[k].player1Address);
        sendRecord(copy, seats[k].player2Address);
    }
    peer->EndSendBatch();
}

void GameServer::sendRecord(const MatchState& copy, const SystemAddress& target) {
    if (target == UNASSIGNED_SYSTEM_ADDRESS) return;
    peer->Send(reinterpret_cast<const char*>(&copy), static_cast<int>(sizeof copy), HIGH_PRIORITY,
               RELIABLE_ORDERED, 0, RakNet::AddressOrGUID(target), false, 0);
}

void GameServer::setMaxPerAddress(int n) {
    maxPerAddress = n;
    peer->SetMaximumConnectionsPerAddress(static_cast<unsigned>(n));
}

int GameServer::seatsHeldBy(const SystemAddress& player) const {
    int held = 0;
    for (const SeatPair& pair : seats) {
        held += pair.player1Address != UNASSIGNED_SYSTEM_ADDRESS && pair.player1Address.address == player.address;
        held += pair.player2Address != UNASSIGNED_SYSTEM_ADDRESS && pair.player2Address.address == player.address;
    }
    return held;
}

int GameServer::freeSeats() const {
    // Without reuseSeats a seat once taken stays taken, so the empty ones are the free ones
    // in both modes.
    int free = 0;
    for (const SeatPair& pair : seats) {
        free += pair.player1Address == UNASSIGNED_SYSTEM_ADDRESS;
        free += pair.player2Address == UNASSIGNED_SYSTEM_ADDRESS;
    }
    return free;
}

std::string GameServer::pingResponse() const {
    std::string text = std::string(GAME_NAME) + ", " + std::to_string(freeSeats()) + " of " +
                       std::to_string(SEAT_COUNT) + " seats free";
    return text.substr(0, MAX_PING_RESPONSE_BYTES);
}

void GameServer::updatePingResponse() {
    const std::string text = pingResponse();
    peer->SetOfflinePingResponse(text.data(), static_cast<unsigned>(text.size()));
}

void GameServer::registerWith(const DirectoryAddress& where, const std::string& name) {
    listedName = name;
    printLine("Registering with the directory " + escapeForConsole(where.text()) + " as \"" + escapeForConsole(name) + "\".");
    directory = std::make_unique<DirectoryLink>(peer, where, [this](const std::string& line) { printLine(line); });
}

Registration GameServer::registration() const {
    Registration r;
    r.version = GAME_VERSION;
    r.freeSeats = static_cast<uint8_t>(freeSeats());
    r.seats = SEAT_COUNT;
    // Every client presents the delivered password unless told otherwise: only another one
    // keeps strangers out.
    r.password = password != DEFAULT_PASSWORD;
    r.name = listedName;
    return r;
}

ServerStatus GameServer::status() const {
    ServerStatus s;
    s.connected = peer->NumberOfConnections();
    s.seats = SEAT_COUNT;
    s.seated = SEAT_COUNT - freeSeats();
    for (int k = 0; k < MATCH_COUNT; ++k)
        if (matches[k].inPlay) s.inPlay.push_back({k, matches[k].player1.score, matches[k].player2.score});
    const RakNet::TrafficCounters traffic = peer->GetTrafficCounters();
    s.peer.datagramsSent = traffic.datagramsSent;
    s.peer.bytesSent = traffic.bytesSent;
    s.peer.datagramsReceived = traffic.datagramsReceived;
    s.peer.bytesReceived = traffic.bytesReceived;
    s.peer.drops = RakNet::dropSummary(peer->GetDropCounters());
    return s;
}

int GameServer::shutDown() {
    const int told = peer->NumberOfConnections();
    peer->Shutdown(SHUTDOWN_WAIT_MS);
    printConsoleSummary(false);
    return told;
}

std::string GameServer::stopLine(int playersTold) const {
    return "Server stopped: " + std::to_string(playersTold) + (playersTold == 1 ? " player" : " players") + " told, " +
           std::to_string(matchesPlayed) + (matchesPlayed == 1 ? " match" : " matches") + " played.";
}

void GameServer::printLine(const std::string& line) {
    if (consoleWriter == nullptr) {
        ::printLine(*console, line);
    } else if (!consoleWriter->write(line)) {
        consoleLimiter.countUnwritten(ConsoleLimiter::Clock::now());
    }
}

bool GameServer::consoleAllows(LineKind kind) { return consoleLimiter.allow(kind, ConsoleLimiter::Clock::now()); }

void GameServer::printConsoleSummary(bool onlyWhenDue) {
    const std::optional<std::string> summary = consoleLimiter.summary(ConsoleLimiter::Clock::now(), onlyWhenDue);
    if (!summary) return;
    // Shown or not, its counts start again: a console without room has the next summary
    // count this one as a line it had no room for.
    consoleLimiter.summaryShown();
    printLine(*summary);
}
