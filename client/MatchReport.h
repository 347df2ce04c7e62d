#pragma once

// What the bot reports of the matches it sees: the result line of a finished match, the
// score line, and which back columns are down. Plain functions of the record.

#include <optional>
#include <string>
#include <vector>

#include "MatchState.h"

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
