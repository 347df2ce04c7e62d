#pragma once

// The bot at a client's keys, for the headless loop and the windowed one alike: it decides
// before each frame (reacting to the frame it last saw, as a player reacts to the screen)
// and reports after it.

#include <cstdint>
#include <optional>
#include <string>

#include "BotPlayer.h"
#include "GameClient.h"
#include "MatchReport.h"
#include "OwnPaddle.h"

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
