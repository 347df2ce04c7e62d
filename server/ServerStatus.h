#pragma once

// The status line an operator asks for with SIGUSR1: players, matches in play with their
// scores and the peer's counters. Nothing in it comes from a message's contents, and the
// password is not part of it.

#include <cstdint>
#include <string>
#include <vector>

struct MatchScore {
    int match = 0;
    int32_t player1 = 0;
    int32_t player2 = 0;
};

// What the peer counts for the whole run.
struct PeerCounters {
    uint64_t datagramsSent = 0;
    uint64_t bytesSent = 0;
    uint64_t datagramsReceived = 0;
    uint64_t bytesReceived = 0;
    // What was thrown away, by reason: "none", or for instance "stranger 3, queue full 1".
    std::string drops = "none";
};

struct ServerStatus {
    int connected = 0;
    int seated = 0;
    int seats = 0;
    std::vector<MatchScore> inPlay;
    PeerCounters peer;
    // The port mapping on the home router, as the server program's PortMapper says it:
    // "198.18.0.3 port 5200 through UPnP", "none (no router answered)", "off"; empty: not shown.
    std::string portMapping;
};

// "Status: 3 connected, 3 of 8 seats taken; in play: match 0 12-7; peer: ...; port mapping: ..."
// on one line.
std::string formatStatusLine(const ServerStatus& status);
