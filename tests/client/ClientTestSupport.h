#pragma once

// Helpers for the client's tests: a clock the test moves, records with telling values.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "GameClient.h"
#include "Messages.h"
#include "TickTimer.h"

// A counter in microseconds that the test advances by hand.
struct ManualClock {
    int64_t micros = 0;
    static int64_t read(void* self) { return static_cast<ManualClock*>(self)->micros; }
    void advanceMs(double ms) { micros += static_cast<int64_t>(ms * 1000.0 + 0.5); }
};

inline void driveTimerBy(GameClient& client, ManualClock& clock) {
    client.timer = std::make_unique<TickTimer>(&ManualClock::read, &clock, 1'000'000);
}

// A record as the server might send it: every field set to a value that tells it apart.
inline MatchState sampleRecord(uint8_t messageId) {
    MatchState rec;
    std::memset(&rec, 0, sizeof rec);
    rec.messageId = messageId;
    rec.inPlay = 1;
    rec.gameOver = 0;
    PlayerState* players[] = {&rec.player1, &rec.player2};
    for (int p = 0; p < 2; ++p) {
        PlayerState& player = *players[p];
        player.paddleX = p == 0 ? 200.0f : 804.0f;
        player.paddleY = p == 0 ? 111.0f : 222.0f;
        for (int r = 0; r < BRICK_ROWS; ++r)
            for (int c = 0; c < BRICK_COLUMNS; ++c) player.brickAlive[r][c] = uint8_t((r + c + p) % 2);
        for (int k = 0; k < BRICK_COUNT; ++k) player.brickPos[k] = {float(1000 * p + k), float(2000 * p + k)};
        player.paddleVelocity = p == 0 ? 0.0f : 5.0f;
        player.score = p == 0 ? 7 : 12;
    }
    rec.ball = {300.0f, 400.0f, 6.0f, -3.0f, 1, {0, 0, 0}};
    return rec;
}

inline std::vector<uint8_t> bytesOf(const MatchState& rec) {
    const auto* b = reinterpret_cast<const uint8_t*>(&rec);
    return std::vector<uint8_t>(b, b + sizeof rec);
}

inline std::vector<uint8_t> paddleBytes(float x, float y) {
    std::vector<uint8_t> bytes(PADDLE_POSITION_LENGTH);
    bytes[0] = ID_PADDLE_POSITION;
    std::memcpy(&bytes[1], &x, 4);
    std::memcpy(&bytes[5], &y, 4);
    return bytes;
}
