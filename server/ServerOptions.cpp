#include "ServerOptions.h"

#include <string_view>

#include "ConsoleText.h"

namespace {

constexpr unsigned long MAX_PORT = 65535;

// A port is 1 to 5 decimal digits with a value up to 65535; nothing else is accepted.
bool parsePort(std::string_view text, unsigned short& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > MAX_PORT) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// A whole number from 1 to max, in decimal digits only.
bool parseCount(std::string_view text, int max, int& count) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > max) return false;
    count = value;
    return true;
}

std::string quoted(std::string_view text) {
    std::string result(1, '\'');
    result.append(escapeForConsole(text));
    result.push_back('\'');
    return result;
}

}  // namespace

ServerOptions parseServerOptions(int argc, const char* const* argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--reuse-seats") {
            options.reuseSeats = true;
        } else if (arg == "--max-per-address" || arg.starts_with("--max-per-address=")) {
            std::string_view value;
            if (arg == "--max-per-address") {
                if (i + 1 >= argc) {
                    options.error = "--max-per-address needs a number from 1 to " + std::to_string(MAX_PER_ADDRESS) + ".";
                    return options;
                }
                value = argv[++i];
            } else {
                value = arg.substr(18);
            }
            if (!parseCount(value, MAX_PER_ADDRESS, options.maxPerAddress)) {
                options.error = "--max-per-address takes a number from 1 to " + std::to_string(MAX_PER_ADDRESS) +
                                ", not " + quoted(value) + ".";
                return options;
            }
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            std::string_view value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    options.error = "--port needs a port number from 0 to 65535.";
                    return options;
                }
                value = argv[++i];
            } else {
                value = arg.substr(7);
            }
            if (!parsePort(value, options.port)) {
                options.error = "--port takes a port number from 0 to 65535, not " + quoted(value) + ".";
                return options;
            }
        } else if (arg.starts_with("-")) {
            options.error = "Unknown option " + quoted(arg) + " (see --help).";
            return options;
        } else {
            options.error = "Unexpected argument " + quoted(arg) + " (see --help).";
            return options;
        }
    }
    return options;
}

std::string serverHelpText() {
    return "Usage: trambolix-server [--port N] [--headless] [--reuse-seats] [--max-per-address N] [--help]\n"
           "\n"
           "The TRAMBOLIX game server: up to four matches, players seated two by two as they connect.\n"
           "\n"
           "Options:\n"
           "  --port N       UDP port to listen on, 0 to 65535 (default 200; ports below 1024 need root)\n"
           "  --headless     run without a window (also chosen by itself when there is no X display)\n"
           "  --reuse-seats  free a player's seat when the connection ends, so a newcomer can take it\n"
           "                 (without it, at most eight players are seated over the server's whole run)\n"
           "  --max-per-address N\n"
           "                 connections and seats one IP address may hold, 1 to 16 (default 4; more for\n"
           "                 a LAN party whose players share one address)\n"
           "  --help         show this text and exit\n"
           "\n"
           "Setting:\n"
           "  TRAMBOLIX_PASSWORD   the connection password clients must present, 0 to 255 bytes\n"
           "                       (default: tulip)\n"
           "\n"
           "Stop the server with Escape or by closing its window, or with Ctrl+C (SIGINT) or SIGTERM;\n"
           "every player is told. SIGUSR1 prints one status line (players, matches, traffic).\n";
}
