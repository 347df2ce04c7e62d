/*
 * Turns the command line into DirectoryOptions and supplies the help text. The numeric options
 * share one table of names, ranges and wording: an argument is matched against it, its value is
 * taken from behind '=' or from the next argument, checked by parseNumber and stored in the
 * config. The first wrong argument ends the parse with `error` set while earlier settings stay in
 * place, so `error` has to be looked at before the config is used.
 */
#include "DirectoryOptions.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "ConsoleText.h"

namespace {

// Both bounds are inclusive. from_chars takes no leading space or sign and reports overflow as an
// error; comparing `stop` with the end refuses trailing text, so "5300" passes and "53a" does not.
std::optional<unsigned long> parseNumber(std::string_view text, unsigned long minValue, unsigned long maxValue) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || problem != std::errc() || stop != end || value < minValue || value > maxValue)
        return std::nullopt;
    return value;
}

}  // namespace

DirectoryOptions parseDirectoryOptions(int argc, const char* const* argv) {
    DirectoryOptions options;
    struct Numeric {
        const char* name;
        unsigned long minValue, maxValue;
        const char* what;
    };
    // The limits keep the later casts to 16 bits lossless. The wording repeats them by hand, so a
    // changed constant needs its text changed too.
    const Numeric numerics[] = {
        {"--port", 0, 65535, "a port number from 0 to 65535"},
        {"--max-servers", 1, MAX_SERVERS_SETTING, "a number of servers from 1 to 60000"},
        {"--heartbeat", 1, MAX_HEARTBEAT_SECONDS, "a number of seconds from 1 to 3600"},
        {"--relay-kbps", 1, MAX_RELAY_KILOBYTES_PER_SECOND, "kilobytes a second from 1 to 10000000"},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a wrong argument after --help still sets the error beside the
            // help flag.
            options.help = true;
            continue;
        }
        const Numeric* numeric = nullptr;
        std::string_view value;
        for (const Numeric& n : numerics) {
            const std::string_view name = n.name;
            if (arg == name) {
                if (i + 1 >= argc) {
                    options.error = std::string(name) + " needs " + n.what + ".";
                    return options;
                }
                numeric = &n;
                // The next argument is taken whatever it looks like: "--port --help" is refused as
                // a bad port number and does not show the help.
                value = argv[++i];
            } else if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
                // For "--port=80" the '=' is at index 6 and the value starts at 7. "--ports=80"
                // has an 's' there and does not match; "--port=" gives an empty value, which
                // parseNumber refuses.
                numeric = &n;
                value = arg.substr(name.size() + 1);
            }
        }
        if (numeric == nullptr) {
            options.error = (arg.starts_with("-") ? "Unknown option " : "Unexpected argument ") + quotedForConsole(arg) +
                            " (see --help).";
            return options;
        }
        const std::optional<unsigned long> number = parseNumber(value, numeric->minValue, numeric->maxValue);
        if (!number) {
            options.error = std::string(numeric->name) + " takes " + numeric->what + ", not " + quotedForConsole(value) + ".";
            return options;
        }
        const std::string_view name = numeric->name;
        // An option given twice keeps its last value.
        if (name == "--port") options.config.port = static_cast<unsigned short>(*number);
        if (name == "--max-servers") options.config.maxServers = *number;
        if (name == "--heartbeat") options.config.heartbeatSeconds = static_cast<uint16_t>(*number);
        // Widened before multiplying: the largest setting gives 10,000,000,000 bytes, too much for
        // an unsigned long of 32 bits.
        if (name == "--relay-kbps") options.config.relayBytesPerSecond = uint64_t(*number) * 1000;
    }
    return options;
}

std::string directoryHelpText() {
    // The defaults named here are typed by hand and have to follow DirectoryConfig; its 10,000,000
    // bytes a second appear as 10000 kilobytes.
    return "Usage: trambolix-directory [--port N] [--max-servers N] [--heartbeat SECONDS] [--relay-kbps N]\n"
           "                          [--help]\n"
           "\n"
           "The TRAMBOLIX directory: game servers register with it (server --directory HOST), and players\n"
           "find them by invite code or in its list (client CODE, client --list). It introduces players\n"
           "to servers behind NAT, and relays between them when their routers defeat that. It keeps\n"
           "everything in memory; servers register again on their next heartbeat after a restart.\n"
           "\n"
           "Options:\n"
           "  --port N             UDP port to listen on (default 5300); reachability pings leave from a\n"
           "                       second port the system picks\n"
           "  --max-servers N      servers listed at most, the oldest heartbeat giving way (default 10000)\n"
           "  --heartbeat SECONDS  how often servers repeat their registration (default 30); a server that\n"
           "                       misses two is unlisted\n"
           "  --relay-kbps N       what the relay forwards in all, in kilobytes a second (default 10000);\n"
           "                       each relayed match takes about 16\n"
           "  --help               show this text and exit\n"
           "\n"
           "Stop it with Ctrl+C (SIGINT) or SIGTERM.\n";
}
