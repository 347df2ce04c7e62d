#pragma once

// The bot's program: the client's frame without a window (no SFML window or text is made,
// so it runs where there is no display), at 60 frames a second, with the bot at the keys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "RakPeerInterface.h"
#include "Settings.h"

struct BotOptions {
    std::string host = "localhost";
    unsigned short serverPort = DEFAULT_SERVER_PORT;
    uint64_t seed = 1;
    int matches = 0;  // end after this many finished matches; 0: play until stopped
    RakNet::RakPeerInterface* peer = nullptr;  // a started peer to play through; null: a new one
    std::string wayLine;  // printed once connected: how the server was reached
    // The directory the server was looked up at (see GameClient::directoryAddress).
    RakNet::SystemAddress directoryAddress = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
};

// Sleeps to the next frame deadline on the steady clock. A frame that overran starts the
// count afresh instead of rushing through the missed frames.
class FramePacer {
public:
    explicit FramePacer(std::chrono::nanoseconds period = std::chrono::nanoseconds(1'000'000'000 / 60));
    void waitForNextFrame();

    std::chrono::nanoseconds period;
    std::chrono::steady_clock::time_point next;
};

// Connects to the server, plays with the bot until `matches` matches have finished (status 0),
// the connection fails or is lost (status 1), or `stop` is set (status 0). The connection is
// closed with a notification before it returns. Prints one line per event on standard output.
int runBot(const BotOptions& options, const std::atomic<bool>& stop);
