#pragma once

// The client's command line: [HOST] [--port N] [--help].

#include <string>

#include "Settings.h"

struct ClientOptions {
    std::string host;            // empty: ask on the console
    unsigned short serverPort = DEFAULT_SERVER_PORT;
    bool showHelp = false;
};

// Fills `options` from argv[1..]; on a mistake returns false with one line for the user in `error`.
bool parseClientOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error);

// A whole decimal port number 1 to 65535, or 0 when the text is not one.
unsigned short parsePortNumber(const std::string& text);

// The --help text.
std::string clientUsage(const std::string& programName);
