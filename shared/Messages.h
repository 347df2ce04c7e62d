#pragma once

// The game's messages (RakNet user messages, from ID_USER_PACKET_ENUM = 134 upwards)
// and the rule that identifies a received message.

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr uint8_t ID_PADDLE_POSITION = 134;  // client to server, 9 bytes: id, float x, float y
constexpr uint8_t ID_ASSIGN_PLAYER1 = 136;   // server to client, a MatchState with byte 0 = 136
constexpr uint8_t ID_ASSIGN_PLAYER2 = 137;   // server to client, a MatchState with byte 0 = 137
constexpr uint8_t ID_MATCH_STATE = 138;      // server to client, a MatchState with byte 0 = 138
constexpr uint8_t ID_START_MATCH = 140;      // client to server, the int 140: 8C 00 00 00

constexpr size_t PADDLE_POSITION_LENGTH = 9;
constexpr size_t START_MATCH_LENGTH = 4;
constexpr size_t MATCH_STATE_LENGTH = 383;

// RakNet's ID_TIMESTAMP: a 1-byte marker and an 8-byte time come before the identifier.
constexpr uint8_t TIMESTAMP_MARKER = 27;
constexpr size_t TIMESTAMPED_ID_OFFSET = 9;

// The identifier of a message: byte 0, or byte 9 when byte 0 is the time-stamp marker.
// Empty when the message is too short to hold it; never reads past `length`.
inline std::optional<uint8_t> identifyMessage(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return std::nullopt;
    if (data[0] != TIMESTAMP_MARKER) return data[0];
    if (length <= TIMESTAMPED_ID_OFFSET) return std::nullopt;
    return data[TIMESTAMPED_ID_OFFSET];
}
