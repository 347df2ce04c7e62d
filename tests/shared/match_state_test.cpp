/*
 * Pins the byte layout of MatchState, which is copied to and from messages as raw memory, so that
 * a changed field order, size or alignment fails here. One test passes a patterned record through
 * a message buffer and back. A parameterized one writes a single field into a zeroed record and
 * compares the offsets of the bytes that changed. The last checks the byte order of an integer and
 * a float.
 */
#include "MatchState.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Messages.h"

namespace {

// A float whose four bytes are all non-zero and distinct.
const float PATTERN = std::bit_cast<float>(0x04030201u);

std::vector<uint8_t> bytesOf(const MatchState& state) {
    const auto* p = reinterpret_cast<const uint8_t*>(&state);
    return {p, p + sizeof state};
}

// Offsets of the non-zero bytes of a record.
std::vector<size_t> nonZeroOffsets(const MatchState& state) {
    std::vector<size_t> offsets;
    const std::vector<uint8_t> bytes = bytesOf(state);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) offsets.push_back(i);
    }
    return offsets;
}

// Both ends are included: range(3, 6) gives 3, 4, 5 and 6, the four bytes of a float.
std::vector<size_t> range(size_t first, size_t last) {
    std::vector<size_t> offsets;
    for (size_t i = first; i <= last; ++i) offsets.push_back(i);
    return offsets;
}

TEST(MatchState, CopyIntoAMessageAndBackKeepsAll383BytesPaddingIncluded) {
    MatchState original;
    auto* raw = reinterpret_cast<uint8_t*>(&original);
    // Neighbouring bytes differ by 7, so a shift by one shows, and values repeat only after 256
    // bytes. Byte 3 holds 22 and byte 30 holds 211.
    for (size_t i = 0; i < sizeof original; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);

    uint8_t message[MATCH_STATE_LENGTH];
    MatchState assigned = original;  // a plain copy must carry the padding bytes too
    std::memcpy(message, &assigned, sizeof message);
    MatchState received;
    std::memcpy(&received, message, sizeof message);

    EXPECT_EQ(bytesOf(received), bytesOf(original));
    EXPECT_EQ(message[3], raw[3]);
    EXPECT_EQ(received.player1.padding[0], raw[30]);
    EXPECT_EQ(received.ball.padding[2], raw[382]);
}

struct FieldCase {
    std::string name;
    std::function<void(MatchState&)> write;
    std::vector<size_t> offsets;
};

class MatchStateField : public testing::TestWithParam<FieldCase> {};

// Each field, written alone into a zeroed record, lands on exactly its wire bytes.
TEST_P(MatchStateField, LandsOnItsWireBytes) {
    MatchState state;
    // Any leftover non-zero byte, padding included, would appear as an extra offset.
    std::memset(&state, 0, sizeof state);
    GetParam().write(state);
    EXPECT_EQ(nonZeroOffsets(state), GetParam().offsets);
}

// A written value must have no zero byte, or that offset would be missing; a score of -1 gives
// four 0xFF bytes. Player 2 begins 180 bytes after player 1, at 183, so its brickAlive[4][2] is at
// 183 + 8 + 4 * 3 + 2 = 205.
INSTANTIATE_TEST_SUITE_P(
    MatchState, MatchStateField,
    testing::Values(
        FieldCase{"Player1BeginsAtByte3", [](MatchState& s) { s.player1.paddleX = PATTERN; }, range(3, 6)},
        FieldCase{"Player1PaddleY", [](MatchState& s) { s.player1.paddleY = PATTERN; }, range(7, 10)},
        FieldCase{"Player2Row4Column2IsByte205", [](MatchState& s) { s.player2.brickAlive[4][2] = 1; }, {205}},
        FieldCase{"Player1Brick17X", [](MatchState& s) { s.player1.brickPos[17].x = PATTERN; },
                  range(167, 170)},
        FieldCase{"Player1Brick17Y", [](MatchState& s) { s.player1.brickPos[17].y = PATTERN; },
                  range(171, 174)},
        FieldCase{"Player2Score", [](MatchState& s) { s.player2.score = -1; }, range(359, 362)},
        FieldCase{"BallBeginsAtByte363", [](MatchState& s) { s.ball.x = PATTERN; },
                  range(363, 366)},
        FieldCase{"HitLatch", [](MatchState& s) { s.ball.hitLatch = 1; }, {379}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

TEST(MatchState, FieldsAreLittleEndian) {
    MatchState state;
    std::memset(&state, 0, sizeof state);
    state.player1.score = 140;
    state.ball.x = 502.0f;  // 0x43FB0000
    const std::vector<uint8_t> bytes = bytesOf(state);
    // The end iterator is exclusive, so this covers bytes 179 to 182.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 179, bytes.begin() + 183), (std::vector<uint8_t>{0x8C, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 363, bytes.begin() + 367),
              (std::vector<uint8_t>{0x00, 0x00, 0xFB, 0x43}));
}

}  // namespace
