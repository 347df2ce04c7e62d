#pragma once

// The bot's program: the client's frame without a window (no SFML window or text is made,
// so it runs where there is no display), at 60 frames a second, with the bot at the keys.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BotPlayer.h"
#include "GameClient.h"
#include "OwnPaddle.h"
#include "Settings.h"

struct BotOptions {
    std::string host = "localhost";
    unsigned short serverPort = DEFAULT_SERVER_PORT;
    uint64_t seed = 1;
    int matches = 0;  // end after this many finished matches; 0: play until stopped
};

// Watches the records a client sees for finished matches: a match has finished when its
// record goes from in play to gameOver set.
class MatchEndWatch {
public:
    // The result line ("P2 WINS 50-37", the winner's score first) when this record ends a match.
    std::optional<std::string> observe(const MatchState& record);

    int finished = 0;
    bool playing = false;
    bool lastGameOver = false;
};

// The winner as the client names it: player 1 when player 1's score is higher, else player 2;
// then the winner's score and the loser's.
std::string matchResultLine(const MatchState& record);

// "Score P1 12 P2 7", printed whenever a score changes so a watcher can see play advance.
std::string scoreLine(const MatchState& record);

// The server also ends a match when a player's back column of bricks is all broken, whatever
// the scores: "Player 1's back column is down" for each such player, else nothing.
std::vector<std::string> backColumnLines(const MatchState& record);

// The bot at a client's keys, for the headless loop and the windowed one alike: it decides
// before each frame (reacting to the frame it last saw, as a player reacts to the screen)
// and reports after it.
class BotDriver : public ClientKeys {
public:
    BotDriver(uint64_t seed, int matches);

    bool upHeld() override { return keys.up; }
    bool downHeld() override { return keys.down; }
    bool spaceHeld() override { return keys.start; }

    // "Seated as player N".
    void announceSeat(const GameClient& client);
    void beforeFrame(const GameClient& client, const OwnPaddle& ownPaddle);
    // Prints score changes and finished matches; the exit status once the bot is done: 0
    // when its matches are played, 1 when the connection is lost.
    std::optional<int> afterFrame(const GameClient& client);

    BotPlayer player;
    BotKeys keys;
    MatchEndWatch watch;
    int matches;  // 0: play until stopped
    int32_t shownScores[2] = {-1, -1};
};

// Sleeps to the next frame deadline on the steady clock. A frame that overran starts the
// count afresh instead of rushing through the missed frames.
class FramePacer {
public:
    explicit FramePacer(std::chrono::nanoseconds period = std::chrono::nanoseconds(1'000'000'000 / 60));
    void waitForNextFrame();

    std::chrono::nanoseconds period;
    std::chrono::steady_clock::time_point next;
};

// Connects to the server, plays with the bot until `matches` matches have finished (status 0)
// or the connection fails or is lost (status 1). Prints one line per event on standard output.
int runBot(const BotOptions& options);
