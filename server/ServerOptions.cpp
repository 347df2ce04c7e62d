/*
 * Turns the command line and a table of environment variables into one ServerOptions, and holds
 * the help text. The overload that takes an environment rewrites each variable that is set as an
 * option string, puts those strings ahead of the real arguments and hands the whole list to the
 * plain overload. That one reads from left to right, so a later value replaces an earlier one, and
 * it returns at the first mistake with error filled in. Callers must look at error first, since
 * the other fields then hold only what was read up to that point.
 */
#include "ServerOptions.h"

#include <string_view>
#include <vector>

#include "ConsoleText.h"
#include "DirectoryMessages.h"
#include "DirectorySettings.h"

namespace {

constexpr unsigned long MAX_PORT = 65535;

}  // namespace

// Writes port only on success, so a refused text leaves the caller's value as it was.
bool parsePort(std::string_view text, unsigned short& port) {
    // Five digits keep value at 99999 or less, so the sum below cannot overflow. Leading zeros
    // count as digits: 00080 is read as 80, while 000080 is refused.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        // Testing each character also refuses signs, spaces and a 0x prefix, which the standard
        // conversion functions may accept.
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // 65536 to 99999 pass the length test and would wrap in the cast below; 65536 would become
    // port 0.
    if (value > MAX_PORT) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

namespace {

// A whole number from 1 to max, in decimal digits only.
bool parseCount(std::string_view text, int max, int& count) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // The range is tested before count is written, so a refused number leaves the option at its
    // earlier value. Zero gets this far as a valid digit and is turned away here.
    if (value < 1 || value > max) return false;
    count = value;
    return true;
}

}  // namespace

ServerOptions parseServerOptions(int argc, const char* const* argv) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this flag, so a mistake further along the line still fills
            // error.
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
                // Moving i on consumes the value, so the loop does not read it again as an
                // argument. Whatever comes next is taken: --max-per-address --headless complains
                // about the number --headless.
                value = argv[++i];
            } else {
                // 18 is the length of --max-per-address= with its equals sign. With nothing after
                // the sign the view is empty, and parseCount refuses it.
                value = arg.substr(18);
            }
            if (!parseCount(value, MAX_PER_ADDRESS, options.maxPerAddress)) {
                options.error = "--max-per-address takes a number from 1 to " + std::to_string(MAX_PER_ADDRESS) +
                                ", not " + quotedForConsole(value) + ".";
                return options;
            }
        } else if (arg == "--no-port-mapping") {
            // The one switch that clears a field, since portMapping starts out true.
            options.portMapping = false;
        } else if (arg == "--agones") {
            options.agones = true;
        } else if (arg == "--exit-when-empty") {
            options.exitWhenEmpty = true;
        } else if (arg == "--health-check") {
            options.healthCheck = true;
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            std::string_view value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    options.error = "--port needs a port number from 0 to 65535.";
                    return options;
                }
                value = argv[++i];
            } else {
                // 7 is the length of --port= with its equals sign, so --port=5200 leaves 5200.
                value = arg.substr(7);
            }
            if (!parsePort(value, options.port)) {
                options.error = "--port takes a port number from 0 to 65535, not " + quotedForConsole(value) + ".";
                return options;
            }
        } else if (arg == "--directory" || arg.starts_with("--directory=") || arg == "--name" ||
                   arg.starts_with("--name=")) {
            // The prefix is enough to tell the two apart, because the branch condition has let in
            // only the exact option or the option followed by an equals sign; --names never gets
            // here.
            const bool isName = arg.starts_with("--name");
            const std::string_view option = isName ? "--name" : "--directory";
            std::string_view value;
            if (arg == option) {
                if (i + 1 >= argc) {
                    options.error = std::string(option) + (isName ? " needs a name." : " needs HOST or HOST:PORT.");
                    return options;
                }
                value = argv[++i];
            } else {
                // The extra 1 skips the equals sign: for --name=Den, 6 + 1 leaves Den.
                value = arg.substr(option.size() + 1);
            }
            if (isName && !isShowableText(std::string(value), MAX_SERVER_NAME_LENGTH)) {
                options.error = "--name takes 1 to 32 printable ASCII characters, not " + quotedForConsole(value) + ".";
                return options;
            }
            if (!isName && !parseDirectoryAddress(value)) {
                options.error = "--directory takes HOST or HOST:PORT, not " + quotedForConsole(value) + ".";
                return options;
            }
            (isName ? options.name : options.directory) = std::string(value);
        } else if (arg.starts_with("-")) {
            // Also catches a switch that was given a value: --headless=yes equals none of the
            // names above and ends here.
            options.error = "Unknown option " + quotedForConsole(arg) + " (see --help).";
            return options;
        } else {
            options.error = "Unexpected argument " + quotedForConsole(arg) + " (see --help).";
            return options;
        }
    }
    return options;
}

namespace {

enum class Switch { on, off, neither };

// The comparison is exact, so YES or a value with a trailing space is neither, which the caller
// reports as an error.
Switch switchValue(std::string_view text) {
    for (std::string_view on : {"yes", "true", "on", "1"})
        if (text == on) return Switch::on;
    for (std::string_view off : {"no", "false", "off", "0", ""})
        if (text == off) return Switch::off;
    return Switch::neither;
}

}  // namespace

// With TRAMBOLIX_PORT=5200 and the arguments --port 5300, the list parsed at the end is
// --port=5200 --port 5300, and the port becomes 5300. A wrong variable is an error even when the
// command line would have replaced its value.
ServerOptions parseServerOptions(int argc, const char* const* argv, const char* (*environment)(const char*)) {
    std::vector<std::string> fromEnvironment;
    for (const OptionVariable& setting : SERVER_OPTION_VARIABLES) {
        const char* value = environment(setting.variable);
        if (value == nullptr) continue;
        ServerOptions wrong;
        if (setting.takesValue) {
            // Set but empty: as if not set, so a settings file may leave a line blank.
            if (*value == '\0') continue;
            fromEnvironment.push_back(std::string(setting.option) + "=" + value);
            // A wrong value is named by its variable, not by an option nobody typed.
            const char* alone[] = {"trambolix-server", fromEnvironment.back().c_str()};
            // A trial parse of this setting alone, of which only the error text is kept; the
            // setting takes effect in the final parse. The count is 2 because the parser skips the
            // first element as the program name.
            wrong.error = parseServerOptions(2, alone).error;
        } else {
            const Switch state = switchValue(value);
            // Off adds nothing, as a switch acts by being present in the list.
            if (state == Switch::on) fromEnvironment.push_back(setting.option);
            if (state == Switch::neither) wrong.error = "takes yes or no, not " + quotedForConsole(value) + ".";
        }
        if (!wrong.error.empty()) {
            // TRAMBOLIX_PORT=70000 gives a line that starts with TRAMBOLIX_PORT: --port takes a
            // port number.
            wrong.error = std::string(setting.variable) + ": " + wrong.error;
            return wrong;
        }
    }
    // The first slot must be filled even when argc is 0, because the parser starts reading at
    // index 1.
    std::vector<const char*> all{argc > 0 ? argv[0] : "trambolix-server"};
    // These pointers borrow from the strings in fromEnvironment, so nothing may be added to it
    // from here on: growth could move the strings and leave the pointers dangling.
    for (const std::string& arg : fromEnvironment) all.push_back(arg.c_str());
    for (int i = 1; i < argc; ++i) all.push_back(argv[i]);
    return parseServerOptions(static_cast<int>(all.size()), all.data());
}

// The ranges and defaults are typed into the text, not built from the constants, so a change to
// MAX_PER_ADDRESS or DEFAULT_MAX_PER_ADDRESS has to be repeated here.
std::string serverHelpText() {
    return "Usage: trambolix-server [--port N] [--headless] [--reuse-seats] [--max-per-address N]\n"
           "                        [--no-port-mapping]\n"
           "                        [--agones [--exit-when-empty]] [--directory HOST[:PORT]] [--name NAME]\n"
           "       trambolix-server [--port N] --health-check\n"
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
           "  --no-port-mapping\n"
           "                 do not ask the home router to forward the port (UPnP IGD, NAT-PMP, PCP);\n"
           "                 without it the server asks at start and says what came of it\n"
           "  --agones       run as an Agones game server: report Ready, health and the free seats to the\n"
           "                 SDK sidecar on localhost (port AGONES_SDK_HTTP_PORT, default 9358)\n"
           "  --exit-when-empty\n"
           "                 with --agones: once players have come and every one has left, ask Agones\n"
           "                 to shut the server down, and end\n"
           "  --health-check ask the server on this machine's port N whether it answers, and end:\n"
           "                 status 0 when it does within a second, 1 when not (a container's health check)\n"
           "  --directory HOST[:PORT]\n"
           "                 register with a directory of servers (port 5300 by default), which gives\n"
           "                 the server an invite code for players elsewhere on the internet\n"
           "  --name NAME    the name the directory lists (1 to 32 printable characters; default:\n"
           "                 the host name)\n"
           "  --help         show this text and exit\n"
           "\n"
           "Settings:\n"
           "  TRAMBOLIX_PASSWORD   the connection password clients must present, 0 to 255 bytes\n"
           "                       (default: tulip)\n"
           "  TRAMBOLIX_ROUTER_URL the home router's UPnP description URL, for a router that discovery\n"
           "                       does not find (http://192.168.1.1:5000/rootDesc.xml, say)\n"
           "  TRAMBOLIX_PORT, TRAMBOLIX_REUSE_SEATS, TRAMBOLIX_MAX_PER_ADDRESS, TRAMBOLIX_NO_PORT_MAPPING,\n"
           "  TRAMBOLIX_AGONES, TRAMBOLIX_EXIT_WHEN_EMPTY, TRAMBOLIX_DIRECTORY\n"
           "                       the options above (yes or no for those without a value); an option on\n"
           "                       the command line wins over its variable\n"
           "\n"
           "Stop the server with Escape or by closing its window, or with Ctrl+C (SIGINT) or SIGTERM;\n"
           "every player is told. SIGUSR1 prints one status line (players, matches, traffic).\n";
}
