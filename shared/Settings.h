#pragma once

// Settings shared by both programs.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "RakNetTypes.h"

// The connection password both sides must present; the delivered value is "tulip".
// Overridden by the environment variable TRAMBOLIX_PASSWORD (0 to 255 bytes; may be empty).
constexpr const char* PASSWORD_VARIABLE = "TRAMBOLIX_PASSWORD";
constexpr const char* DEFAULT_PASSWORD = "tulip";
using RakNet::MAX_PASSWORD_LENGTH;  // the protocol's limit

// The password setting, or empty when the variable holds more than 255 bytes.
inline std::optional<std::string> passwordSetting() {
    const char* value = std::getenv(PASSWORD_VARIABLE);
    std::string password = value ? value : DEFAULT_PASSWORD;
    if (password.size() > MAX_PASSWORD_LENGTH) return std::nullopt;
    return password;
}

constexpr unsigned short DEFAULT_SERVER_PORT = 200;

// The game's version: servers tell the directory, and its list shows it.
constexpr const char* GAME_VERSION = "1.0";
