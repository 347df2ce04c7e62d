// GameServer's match members: their construction values, the resets and the simulation
// step, all by way of the rules in MatchRules.

#include <cmath>
#include <cstring>

#include "GameServer.h"
#include "MatchRules.h"

GameServer::GameServer(WithoutNetwork) {
    clearSeats();
    initMatchMembers();
    for (float& speed : ballSpeed) speed = START_BALL_SPEED;
    resetAllMatches();
    nextSeat = 0;
}

void GameServer::initMatchMembers() {
    // Zeroed once, so the padding bytes that no reset writes stay 0 for good.
    std::memset(static_cast<void*>(matches), 0, sizeof matches);
    for (MatchState& match : matches) {
        match.inPlay = 0;
        match.gameOver = 0;
    }
    pi = 4.0 * std::atan(1.0);
    fieldWidth = FIELD_WIDTH;
    fieldHeight = FIELD_HEIGHT;
    centerX = FIELD_WIDTH / 2;   // 512
    centerY = FIELD_HEIGHT / 2;  // 384
}

void GameServer::resetAllMatches() {
    const FieldSize field{fieldWidth, centerX, centerY};
    for (int m = 0; m < MATCH_COUNT; ++m) layOutMatch(matches[m], ballSpeed[m], field);
}

void GameServer::restartMatch(int index) {
    if (index < 0 || index >= MATCH_COUNT) return;  // callers pass seat pairs 0 to 3 only
    layOutMatch(matches[index], ballSpeed[index], FieldSize{fieldWidth, centerX, centerY});
    matches[index].inPlay = 1;
    matches[index].gameOver = 0;
}

void GameServer::resetMatch(int index) {
    if (index < 0 || index >= MATCH_COUNT) return;
    layOutMatch(matches[index], ballSpeed[index], FieldSize{fieldWidth, centerX, centerY});
    matches[index].inPlay = 0;
    matches[index].gameOver = 0;
}

void GameServer::stepMatches() {
    for (int m = 0; m < MATCH_COUNT; ++m) {
        const bool wasInPlay = matches[m].inPlay != 0;
        stepMatch(matches[m], ballSpeed[m], pi);
        if (wasInPlay && matches[m].gameOver != 0) ++matchesPlayed;
    }
}
