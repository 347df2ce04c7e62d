#pragma once

// The server program's command line.

#include <string>

#include "Settings.h"

// Connections and seats one IPv4 address may hold by default: two players behind one home
// router, and two to spare; someone who opens many connections from one address gets no more.
constexpr int DEFAULT_MAX_PER_ADDRESS = 4;
// At most every connection the server accepts.
constexpr int MAX_PER_ADDRESS = 16;

struct ServerOptions {
    unsigned short port = DEFAULT_SERVER_PORT;
    bool headless = false;
    bool reuseSeats = false;  // free a seat when its player's connection ends
    // Connections and seats one IPv4 address may hold; more for a LAN party behind one router.
    int maxPerAddress = DEFAULT_MAX_PER_ADDRESS;
    bool help = false;
    // Not empty when the command line is wrong: the one line that tells the user why.
    std::string error;
};

ServerOptions parseServerOptions(int argc, const char* const* argv);

// What --help prints.
std::string serverHelpText();
