#pragma once

// The server's one object: the network peer, the seats and the four matches.
// Network side: GameServerNetwork.cpp. Match members and rules: GameServerMatches.cpp.

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>

#include "ConsoleLimiter.h"
#include "ConsoleLineKinds.h"
#include "ConsoleWriter.h"
#include "DirectoryLink.h"
#include "MatchState.h"
#include "PeerOwner.h"
#include "RakPeerInterface.h"
#include "ServerOptions.h"
#include "ServerStatus.h"
#include "Settings.h"
#include "TickTimer.h"

constexpr int MATCH_COUNT = 4;

// What the program prints, and ends with status 1, when the peer cannot start.
constexpr const char* START_FAILURE_LINE = "Server failed to start.  Terminating.";

struct SeatPair {
    RakNet::SystemAddress player1Address;
    RakNet::SystemAddress player2Address;
};

class GameServer {
public:
    // Starts the peer on the port (decimal text) with the given password (0 to 255 bytes).
    // When the peer cannot start, `started` stays false and `startProblem` says why; the
    // program then ends. Console lines go to `console`.
    explicit GameServer(const char* portText, const std::string& password = DEFAULT_SERVER_PASSWORD,
                        std::ostream* console = &std::cout);
    // Only the match members, in their initial layout, with no network: for tests and benchmarks.
    struct WithoutNetwork {};
    explicit GameServer(WithoutNetwork);

    // The match members' construction values (records zeroed, not in play, pi, field size).
    void initMatchMembers();

    // The network start-up; false, with `startProblem` set, when the peer cannot start.
    bool start(const char* portText);
    void update();
    void receiveMessages();
    void broadcastStates();

    void resetAllMatches();
    void restartMatch(int index);
    // The match in its initial layout, not in play.
    void resetMatch(int index);
    void stepMatches();

    // Every seat holds nobody.
    void clearSeats();

    // Parts of receiveMessages, for the message in `packet`.
    void seatPlayer(const RakNet::SystemAddress& sender);
    // With reuseSeats: the seats of a player whose connection ended become free.
    void freeSeatsOf(const RakNet::SystemAddress& player);
    void applyPaddlePosition(const RakNet::SystemAddress& sender, const unsigned char* payload, size_t payloadLength);
    void restartMatchesOf(const RakNet::SystemAddress& sender);
    // A copy of match k to send, with its first byte set to `id` and, with reuseSeats, each
    // player's seatFree flag.
    MatchState copyForSending(int k, uint8_t id) const;
    // Both seats of the pair hold a player.
    bool pairComplete(int k) const;
    // Sends a ready copy of a record (its first byte already set) to one system.
    void sendRecord(const MatchState& copy, const RakNet::SystemAddress& target);
    // Connections and seats one IPv4 address may hold (see ServerOptions).
    void setMaxPerAddress(int n);
    int seatsHeldBy(const RakNet::SystemAddress& player) const;
    // Seats that hold nobody and can still be taken.
    int freeSeats() const;
    // The answer to unconnected pings: the game's name and its free seats.
    std::string pingResponse() const;
    void updatePingResponse();
    // Registers with a directory of servers under `name`, from the next update on.
    void registerWith(const DirectoryAddress& where, const std::string& name);
    // What the directory is told at each heartbeat.
    Registration registration() const;
    // What an operator asks for with SIGUSR1 (see ServerStatus.h).
    ServerStatus status() const;
    // Closes every connection with a notification, waiting at most SHUTDOWN_WAIT_MS for them
    // to be acknowledged; the number of players told.
    int shutDown();
    // "Server stopped: 2 players told, 3 matches played."
    std::string stopLine(int playersTold) const;

    // One console line, flushed at once: the console may be a pipe that someone is reading.
    // Through consoleWriter when there is one, so that a slow console never holds up a frame.
    void printLine(const std::string& line);
    // Whether a line of this kind, which a remote system caused, is to be printed now (see
    // ConsoleLimiter); asked before the line is made.
    bool consoleAllows(LineKind kind);
    // The summary of the lines left out, once it is due; otherwise whatever there is.
    void printConsoleSummary(bool onlyWhenDue = true);

    static constexpr const char* DEFAULT_SERVER_PASSWORD = DEFAULT_PASSWORD;
    static constexpr unsigned int MAX_CONNECTIONS = 16;
    static constexpr RakNet::TimeMS CONNECTION_TIMEOUT_MS = 30000;
    static constexpr RakNet::TimeMS UNRELIABLE_TIMEOUT_MS = 1000;
    // Long enough for the notifications and their acknowledgements on any working path, short
    // enough that stopping the server stays quick.
    static constexpr unsigned SHUTDOWN_WAIT_MS = 300;
    static constexpr int SEAT_COUNT = 2 * MATCH_COUNT;

    // The peer in use: the one start() created (owned by ownedPeer), or one a test hands in.
    RakNet::RakPeerInterface* peer = nullptr;
    OwnedPeer ownedPeer;
    bool started = false;
    std::string startProblem;  // why the peer could not start: one line for the user, or empty
    RakNet::Packet* packet = nullptr;
    SeatPair seats[MATCH_COUNT];
    MatchState matches[MATCH_COUNT];
    float ballSpeed[MATCH_COUNT];
    int nextSeat = 0;  // the pair the next player joins; only without reuseSeats
    // Off: a seat is never freed, so at most eight players are seated over the run. On: a seat
    // is freed when its player's connection ends, and a newcomer takes the first free one.
    bool reuseSeats = false;
    int maxPerAddress = DEFAULT_MAX_PER_ADDRESS;
    std::unique_ptr<TickTimer> timer;
    int matchesPlayed = 0;  // matches that ended by the rules
    double pi;
    float fieldWidth;
    float fieldHeight;
    float centerX;
    float centerY;

    std::string password;
    std::ostream* console = &std::cout;
    // Set once start-up has printed its lines: the lines after that go through its thread.
    ConsoleWriter* consoleWriter = nullptr;
    ConsoleLimiter consoleLimiter{lineKindNames()};
    // The registration with a directory; null without one.
    std::unique_ptr<DirectoryLink> directory;
    std::string listedName;
};
