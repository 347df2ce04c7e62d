#pragma once

// The server's console lines that a remote system can cause, by what causes them, each with
// an allowance of its own in the console's limiter (ConsoleLimiter.h).

#include <cstdint>
#include <string>
#include <vector>

enum class LineKind : uint8_t {
    Ping,                  // "Ping from ..."
    Connection,            // "New connection from ...", "No free seat ...", "No more seats ...", a seat freed
    Disconnection,         // "ID_DISCONNECTION_NOTIFICATION from ...", "ID_CONNECTION_LOST from ..."
    IncompatibleProtocol,  // "ID_INCOMPATIBLE_PROTOCOL_VERSION"
    UnknownMessage,        // a message of an identifier the server does not handle, as text
    BlockedAddress,        // "Blocked address ... after N wrong passwords"
};

// What the limiter's summary calls each kind, in the order above.
inline std::vector<std::string> lineKindNames() {
    return {"ping", "connection", "disconnection", "incompatible protocol", "unknown message", "blocked address"};
}
