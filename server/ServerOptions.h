#pragma once

// The server program's command line.

#include <string>
#include <string_view>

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
    bool portMapping = true;  // ask the home router to forward the port
    bool agones = false;      // report to the Agones SDK sidecar (AgonesReporter.h)
    bool exitWhenEmpty = false;  // end once players came and every one has left
    bool healthCheck = false;    // only ask the server on this port whether it answers
    bool help = false;
    // Not empty when the command line is wrong: the one line that tells the user why.
    std::string error;
};

ServerOptions parseServerOptions(int argc, const char* const* argv);

// A port is 1 to 5 decimal digits with a value up to 65535; nothing else is accepted.
bool parsePort(std::string_view text, unsigned short& port);

// The options set in the environment (SERVER_OPTION_VARIABLES), then the command line's, so
// the command line wins; `environment` looks a variable up (null: not set).
ServerOptions parseServerOptions(int argc, const char* const* argv, const char* (*environment)(const char*));

// The environment variables that stand for options: TRAMBOLIX_PORT=5200 is --port 5200,
// TRAMBOLIX_REUSE_SEATS=yes is --reuse-seats (yes, true, on or 1; no, false, off, 0 or empty
// leave it out). For a service's settings file and a container, where a shell may be missing.
struct OptionVariable {
    const char* variable;
    const char* option;
    bool takesValue;
};
constexpr OptionVariable SERVER_OPTION_VARIABLES[] = {
    {"TRAMBOLIX_PORT", "--port", true},
    {"TRAMBOLIX_REUSE_SEATS", "--reuse-seats", false},
    {"TRAMBOLIX_MAX_PER_ADDRESS", "--max-per-address", true},
    {"TRAMBOLIX_AGONES", "--agones", false},
    {"TRAMBOLIX_EXIT_WHEN_EMPTY", "--exit-when-empty", false},
    {"TRAMBOLIX_NO_PORT_MAPPING", "--no-port-mapping", false},
};

// What --help prints.
std::string serverHelpText();
