#include "ClientOptions.h"

unsigned short parsePortNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + unsigned(c - '0');
    }
    return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

bool parseClientOptions(int argc, const char* const* argv, ClientOptions& options, std::string& error) {
    bool hostGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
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
    return true;
}

std::string clientUsage(const std::string& programName) {
    return "Usage: " + programName + " [HOST] [--port N]\n"
           "\n"
           "Connects to a TRAMBOLIX server and plays in a 1024x768 window.\n"
           "Keys: Up and Down move your paddle; Space (player 2) starts the match.\n"
           "\n"
           "  HOST        the server's IP address or host name; asked on the console when not given\n"
           "  --port N    the server's UDP port (default 200)\n"
           "  --help      this text\n"
           "\n"
           "Setting:\n"
           "  TRAMBOLIX_PASSWORD   the connection password, 0 to 255 bytes (default \"tulip\");\n"
           "                       must be the server's\n";
}
