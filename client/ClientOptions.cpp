/*
 * Turns the command line into a ClientOptions, or into one error line for the user.
 * parseClientOptions walks argv once: plain switches set a flag, options with a number go through
 * isOption, optionValue and parseCount, and the port has its own parser, which also rejects 0. The
 * first mistake ends the walk, and fields filled before it keep their new values. Which options
 * may stand together is judged only after the walk, so the order in which they are typed does not
 * matter.
 */
#include "ClientOptions.h"

#include <charconv>
#include <optional>

// 0 doubles as the failure result, so port 0 itself cannot be told from bad text. At most five
// digits are taken, which keeps the value within 99999 and far from overflow: "65536" passes the
// loop and fails the last test, while "00080" gives 80.
unsigned short parsePortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

namespace {

// A whole decimal number from 0 to `maxValue` (digits only), or nothing.
std::optional<uint64_t> parseCount(const std::string& text, uint64_t maxValue) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, problem] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is not a digit, so "12x" leaves `stop` short of
    // `end` and is rejected; a minus sign or a number beyond 64 bits comes back as a problem. The
    // emptiness test has to stand before text[0] is read.
    if (text.empty() || text[0] == '+' || problem != std::errc() || stop != end || value > maxValue)
        return std::nullopt;
    return value;
}

// The value of "--name VALUE" or "--name=VALUE" at argv[i]; false when it is missing.
bool optionValue(const std::string& name, int argc, const char* const* argv, int& i, std::string& value) {
    // The caller has matched the argument with isOption, so it is the name alone or the name
    // followed by '='. `i` is a reference: in the separate form it moves on to the value, which
    // the caller's loop then does not read as an argument of its own. "--seed=" yields an empty
    // value, which parseCount refuses.
    std::string arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
    } else {
        value = arg.substr(name.size() + 1);
    }
    return true;
}

// rfind from position 0 can match only at the start, so this is a prefix test. The '=' belongs to
// the prefix: "--seeds" is not taken for "--seed".
bool isOption(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

}  // namespace

bool parseClientOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error) {
    // These record that an option was typed, which its value cannot show: "--matches 0" equals the
    // default and must still be refused without --bot.
    bool hostGiven = false;
    bool matchesGiven = false;
    bool seedGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
        } else if (arg == "--find") {
            options.find = true;
        } else if (arg == "--bot") {
            options.bot = true;
        } else if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--mute") {
            options.mute = true;
        } else if (arg == "--fullscreen") {
            options.fullscreen = true;
        } else if (arg == "--no-gamepad") {
            options.noGamepad = true;
        } else if (isOption(arg, "--seed")) {
            std::optional<uint64_t> seed;
            if (optionValue("--seed", argc, argv, i, value)) seed = parseCount(value, UINT64_MAX);
            if (!seed) {
                error = "--seed needs a whole number, not '" + value + "'";
                return false;
            }
            options.seed = *seed;
            seedGiven = true;
        } else if (isOption(arg, "--matches")) {
            std::optional<uint64_t> matches;
            // The limit keeps the later cast to int lossless.
            if (optionValue("--matches", argc, argv, i, value)) matches = parseCount(value, 999999);
            if (!matches) {
                error = "--matches needs a number of matches from 0 to 999999, not '" + value + "'";
                return false;
            }
            options.matches = static_cast<int>(*matches);
            matchesGiven = true;
        } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
            std::string value;
            if (arg == "--port") {
                if (i + 1 >= argc) {
                    error = "--port needs a port number (1 to 65535)";
                    return false;
                }
                value = argv[++i];
            } else {
                value = arg.substr(7);
            }
            options.serverPort = parsePortNumber(value);
            if (options.serverPort == 0) {
                error = "--port needs a port number (1 to 65535), not '" + value + "'";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Known options are tried first, so what still begins with '-' is a mistake. A lone
            // "-" is too short for this test and goes on to be the server address.
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        } else if (hostGiven) {
            error = "only one server address may be given, not also '" + arg + "' (see --help)";
            return false;
        } else if (arg.empty()) {
            error = "the server address is empty (see --help)";
            return false;
        } else {
            options.host = arg;
            hostGiven = true;
        }
    }
    if (options.find && (hostGiven || options.bot)) {
        error = std::string("--find looks for servers on the local network; it takes no ") +
                (options.bot ? "--bot" : "server address") + " (see --help)";
        return false;
    }
    if (options.headless && !options.bot) {
        error = "--headless is for the bot (--bot): a player needs the window";
        return false;
    }
    if (options.headless && options.fullscreen) {
        error = "--fullscreen needs the window; --headless has none";
        return false;
    }
    if (matchesGiven && !options.bot) {
        error = "--matches is for the bot (--bot)";
        return false;
    }
    if (seedGiven && !options.bot) {
        error = "--seed is for the bot (--bot)";
        return false;
    }
    return true;
}

// The defaults in this text are written out by hand: a change to DEFAULT_SERVER_PORT or to a
// default in ClientOptions has to be repeated here.
std::string clientUsage(const std::string& programName) {
    return "Usage: " + programName + " [HOST] [--port N] [--mute] [--fullscreen] [--no-gamepad]\n"
           "       [--bot [--headless] [--seed N] [--matches N]]\n"
           "       " + programName + " --find [--port N]\n"
           "\n"
           "Connects to a TRAMBOLIX server and plays in a 1024x768 window (smaller on a small screen;\n"
           "it can be resized, the field keeps its shape).\n"
           "Keys: Up and Down move your paddle; Space (player 2) starts the match. A gamepad's stick\n"
           "or D-pad and its first button do the same.\n"
           "\n"
           "  HOST          the server's IP address or host name; when not given, the window lists the\n"
           "                servers on the local network and the console asks for an address\n"
           "  --port N      the server's UDP port (default 200), also where the list looks\n"
           "  --mute        no sounds\n"
           "  --fullscreen  play on the whole screen\n"
           "  --no-gamepad  ignore gamepads; only the keyboard plays\n"
           "  --bot         the computer plays (HOST defaults to localhost; no prompt)\n"
           "  --headless    with --bot: no window, so it runs without a display\n"
           "  --seed N      with --bot: varies the bot's misjudgements (default 1)\n"
           "  --matches N   with --bot: end after N finished matches, one result line each (0: never)\n"
           "  --find        list the servers on the local network that answer on the port, and exit\n"
           "  --help        this text\n"
           "\n"
           "Setting:\n"
           "  TRAMBOLIX_PASSWORD   the connection password, 0 to 255 bytes (default \"tulip\");\n"
           "                       must be the server's\n";
}
