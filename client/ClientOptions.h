#pragma once

// The client's command line: [HOST] [--port N] [--mute] [--fullscreen] [--no-gamepad]
// [--bot [--headless] [--seed N] [--matches N]] [--help], or --find [--port N].

#include <cstdint>
#include <string>

#include "Settings.h"

// The program's name, before its own error lines.
constexpr const char* CLIENT_PROGRAM_NAME = "trambolix-client";

struct ClientOptions {
    std::string host;            // empty: ask on the console
    unsigned short serverPort = DEFAULT_SERVER_PORT;
    bool showHelp = false;
    bool bot = false;            // the bot plays instead of the keys
    bool headless = false;       // with bot: no window at all
    uint64_t seed = 1;           // the bot's misjudgements
    int matches = 0;             // with bot: end after this many finished matches; 0: never
    bool find = false;           // list the servers on the local network instead of playing
    bool mute = false;           // no sounds
    bool fullscreen = false;     // the whole screen, the field letterboxed in it
    bool noGamepad = false;      // only the keyboard moves the paddle
};

// Fills `options` from argv[1..]; on a mistake returns false with one line for the user in `error`.
bool parseClientOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error);

// A whole decimal port number 1 to 65535, or 0 when the text is not one.
unsigned short parsePortNumber(const std::string& text);

// The --help text.
std::string clientUsage(const std::string& programName);
