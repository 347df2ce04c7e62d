#pragma once

// The server program's command line.

#include <string>

#include "Settings.h"

struct ServerOptions {
    unsigned short port = DEFAULT_SERVER_PORT;
    bool headless = false;
    bool reuseSeats = false;  // free a seat when its player's connection ends
    bool portMapping = true;  // ask the home router to forward the port
    bool help = false;
    // Not empty when the command line is wrong: the one line that tells the user why.
    std::string error;
};

ServerOptions parseServerOptions(int argc, const char* const* argv);

// What --help prints.
std::string serverHelpText();
