#pragma once

// The match record: 383 bytes, the same in memory and on the wire (little-endian,
// IEEE 754 floats). It travels as the payload of ID_ASSIGN_PLAYER1/2 and ID_MATCH_STATE.
//
// All three structs are packed to alignment 1 so that a MatchState can sit at any address
// (its player1 block starts at offset 3). The player and ball blocks are naturally aligned
// inside themselves and carry their padding as explicit bytes.

#include <cstddef>
#include <cstdint>

constexpr int BRICK_ROWS = 6;
constexpr int BRICK_COLUMNS = 3;
constexpr int BRICK_COUNT = BRICK_ROWS * BRICK_COLUMNS;

struct __attribute__((packed)) BrickPosition {
    float x;
    float y;
};

struct __attribute__((packed)) PlayerState {
    float paddleX;
    float paddleY;
    uint8_t brickAlive[BRICK_ROWS][BRICK_COLUMNS];  // [row][column]: 1 standing, 0 broken
    // 1 when this player's seat holds nobody, in what a server with --reuse-seats sends;
    // 0 otherwise, so it reads as padding to any other peer.
    uint8_t seatFree;
    uint8_t padding[1];
    BrickPosition brickPos[BRICK_COUNT];  // entry column * 6 + row
    float paddleVelocity;
    int32_t score;
};

struct __attribute__((packed)) BallState {
    float x;
    float y;
    float vx;
    float vy;
    uint8_t hitLatch;
    uint8_t padding[3];
};

struct __attribute__((packed)) MatchState {
    uint8_t messageId;
    uint8_t inPlay;
    uint8_t gameOver;
    PlayerState player1;
    PlayerState player2;
    BallState ball;
};

static_assert(sizeof(BrickPosition) == 8);
static_assert(sizeof(PlayerState) == 180);
static_assert(offsetof(PlayerState, paddleX) == 0);
static_assert(offsetof(PlayerState, paddleY) == 4);
static_assert(offsetof(PlayerState, brickAlive) == 8);
static_assert(offsetof(PlayerState, seatFree) == 26);
static_assert(offsetof(PlayerState, padding) == 27);
static_assert(offsetof(PlayerState, brickPos) == 28);
static_assert(offsetof(PlayerState, paddleVelocity) == 172);
static_assert(offsetof(PlayerState, score) == 176);

static_assert(sizeof(BallState) == 20);
static_assert(offsetof(BallState, x) == 0);
static_assert(offsetof(BallState, y) == 4);
static_assert(offsetof(BallState, vx) == 8);
static_assert(offsetof(BallState, vy) == 12);
static_assert(offsetof(BallState, hitLatch) == 16);
static_assert(offsetof(BallState, padding) == 17);

static_assert(sizeof(MatchState) == 383);
static_assert(offsetof(MatchState, messageId) == 0);
static_assert(offsetof(MatchState, inPlay) == 1);
static_assert(offsetof(MatchState, gameOver) == 2);
static_assert(offsetof(MatchState, player1) == 3);
static_assert(offsetof(MatchState, player2) == 183);
static_assert(offsetof(MatchState, ball) == 363);

// The record is copied to and from messages byte for byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the match record is little-endian on the wire");
