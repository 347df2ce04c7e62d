#include "MatchReport.h"

#include "MatchGeometry.h"

std::string matchResultLine(const MatchState& record) {
    int32_t p1 = record.player1.score;
    int32_t p2 = record.player2.score;
    if (p1 > p2) return "P1 WINS " + std::to_string(p1) + "-" + std::to_string(p2);
    return "P2 WINS " + std::to_string(p2) + "-" + std::to_string(p1);
}

std::string scoreLine(const MatchState& record) {
    return "Score P1 " + std::to_string(record.player1.score) + " P2 " + std::to_string(record.player2.score);
}

std::vector<std::string> backColumnLines(const MatchState& record) {
    std::vector<std::string> lines;
    if (backColumnGone(record.player1)) lines.push_back("Player 1's back column is down");
    if (backColumnGone(record.player2)) lines.push_back("Player 2's back column is down");
    return lines;
}

std::optional<std::string> MatchEndWatch::observe(const MatchState& record) {
    bool over = record.gameOver != 0;
    if (record.inPlay && !over) playing = true;
    // gameOver is written only by the server's records, so its rising edge marks the end
    // even when player 2 has already set inPlay locally to ask for the next match.
    bool ended = over && !lastGameOver && playing;
    lastGameOver = over;
    if (!ended) return std::nullopt;
    playing = false;
    ++finished;
    return matchResultLine(record);
}
