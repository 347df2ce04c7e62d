/*
 * Puts a bot at a client's keys: beforeFrame picks them from the latest match state, and
 * afterFrame prints what changed and says when to exit.
 */
#include "BotDriver.h"

#include "ConsoleText.h"
#include "Messages.h"

BotDriver::BotDriver(uint64_t seed, int matches) : player(seed), matches(matches) {}

void BotDriver::announceSeat(const GameClient& client) {
    printLine(client.isPlayer1 ? "Seated as player 1" : "Seated as player 2");
}

// Call once per frame: decide() counts its reaction and start delays in calls, and the chosen keys
// stay held until the next call.
void BotDriver::beforeFrame(const GameClient& client, const OwnPaddle& ownPaddle) {
    keys = player.decide(client.state, client.isPlayer1, ownPaddle.y);
}

std::optional<int> BotDriver::afterFrame(const GameClient& client) {
    // GameClient has printed the line already; no record will come after it.
    if (client.connectionEnd != 0 || client.packetIdentifier == ID_CONNECTION_LOST ||
        client.packetIdentifier == ID_DISCONNECTION_NOTIFICATION)
        return 1;
    const MatchState& record = client.state;
    // shownScores starts at -1, so the first record prints its score even at 0 to 0.
    if (record.player1.score != shownScores[0] || record.player2.score != shownScores[1]) {
        shownScores[0] = record.player1.score;
        shownScores[1] = record.player2.score;
        printLine(scoreLine(record));
    }
    std::optional<std::string> result = watch.observe(record);
    if (!result) return std::nullopt;
    printLine(*result);
    for (const std::string& line : backColumnLines(record)) printLine(line);
    // Checked after the prints, so the last match is still reported before status 0 ends the run.
    if (matches > 0 && watch.finished >= matches) return 0;
    return std::nullopt;
}
