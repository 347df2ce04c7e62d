// How the server reads its command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerOptions.h"

namespace {

// Turns lists of arguments and environment variables into a ServerOptions and compares its fields,
// or the exact text of its error, with tables of expected results. The parse() helper puts a
// program name in front, so a table holds just what a user types after it; it works on its own
// copy of the list and passes no environment lookup. The environment test calls
// parseServerOptions() itself with lookUp(), which reads the global environmentValues, so that
// list has to be filled before the parser runs. An empty error means that the arguments were
// accepted.
ServerOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "trambolix-server");
    return parseServerOptions(static_cast<int>(args.size()), args.data());
}

// These rows must parse without an error, and a row that names no port expects 200. The last row
// requires just that --agones and --exit-when-empty are accepted: their own fields are not
// compared here.
TEST(ServerOptions, AcceptsThePortTheHeadlessModeAndHelp) {
    struct Case {
        std::vector<const char*> args;
        unsigned short port;
        bool headless;
        bool help;
        // The default lets a row leave out its last value, so only the rows with --reuse-seats
        // spell it out.
        bool reuseSeats = false;
    };
    // The port rows cover both spellings ("--port N" and "--port=N"), both ends of the range, and
    // leading zeros: "00080" has to be read as decimal 80.
    const Case cases[] = {
        {{}, 200, false, false},
        {{"--port", "5200"}, 5200, false, false},
        {{"--port=0"}, 0, false, false},
        {{"--port", "65535", "--headless"}, 65535, true, false},
        {{"--headless", "--port", "00080"}, 80, true, false},
        {{"--help"}, 200, false, true},
        {{"-h", "--headless"}, 200, true, true},
        {{"--reuse-seats", "--headless"}, 200, true, false, true},
        {{"--port", "5200", "--reuse-seats"}, 5200, false, false, true},
        {{"--agones", "--exit-when-empty"}, 200, false, false},
    };
    for (const Case& c : cases) {
        const ServerOptions o = parse(c.args);
        // Names the row in a failure by its first argument, so the rows that start with "--port"
        // share one label.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.headless, c.headless);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.reuseSeats, c.reuseSeats);
    }
}

TEST(ServerOptions, PortMappingIsOnUnlessTurnedOff) {
    EXPECT_TRUE(parse({}).portMapping);
    // The switch stands between two other options, and the port after it must still be read.
    const ServerOptions off = parse({"--headless", "--no-port-mapping", "--port", "5200"});
    EXPECT_EQ(off.error, "");
    EXPECT_FALSE(off.portMapping);
    EXPECT_EQ(off.port, 5200);
    const std::string help = serverHelpText();
    for (const char* word : {"--no-port-mapping", "TRAMBOLIX_ROUTER_URL"}) EXPECT_NE(help.find(word), std::string::npos) << word;
}

// A refused command line leaves its reason in the error field. Just that text is compared, not the
// other fields.
TEST(ServerOptions, RefusesWrongArgumentsWithOneLine) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    };
    // "--port" at the end of the line and "--port=" give different messages: the first has no
    // value, the second has an empty one. The long run of nines exceeds 64 bits and must be
    // refused instead of wrapping into the range. In the last row the escape byte has to come back
    // as the four characters \x1b, so that printing the error does not send a control code to the
    // terminal.
    const Case cases[] = {
        {{"--port"}, "--port needs a port number from 0 to 65535."},
        {{"--port", "65536"}, "--port takes a port number from 0 to 65535, not '65536'."},
        {{"--port", "-1"}, "--port takes a port number from 0 to 65535, not '-1'."},
        {{"--port", "52x"}, "--port takes a port number from 0 to 65535, not '52x'."},
        {{"--port="}, "--port takes a port number from 0 to 65535, not ''."},
        {{"--port", "9999999999999999999999"},
         "--port takes a port number from 0 to 65535, not '9999999999999999999999'."},
        {{"--bogus"}, "Unknown option '--bogus' (see --help)."},
        {{"--headless", "extra"}, "Unexpected argument 'extra' (see --help)."},
        {{"--\x1b[2J"}, "Unknown option '--\\x1b[2J' (see --help)."},
    };
    for (const Case& c : cases) {
        const ServerOptions o = parse(c.args);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.error.find('\n'), std::string::npos);
    }
}

TEST(ServerOptions, HelpNamesEveryOptionAndThePasswordSetting) {
    const std::string help = serverHelpText();
    for (const char* word : {"--port", "--headless", "--reuse-seats", "--agones", "--exit-when-empty", "--help",
                             "TRAMBOLIX_PASSWORD", "SIGTERM", "SIGUSR1"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

// The variables of a service's settings file or a container: options that the command line
// overrides, flags as yes or no, and a wrong value named by its variable.
std::vector<std::pair<std::string, std::string>> environmentValues;
// Stands in for the process environment. The pointer it returns points into environmentValues and
// holds until that list is next assigned. A null pointer means that the variable is not set, which
// differs from a variable set to an empty string.
const char* lookUp(const char* name) {
    for (const auto& [variable, value] : environmentValues)
        if (variable == name) return value.c_str();
    return nullptr;
}

TEST(ServerOptions, TakesOptionsFromTheEnvironmentBelowTheCommandLine) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<const char*> args;
        unsigned short port;
        bool reuseSeats;
        bool agones;
        std::string error;
    };
    // The order of precedence shows in the third row: 5200 from the environment loses to 6200 from
    // the command line. In the fourth row empty values act as if unset, so the port stays 200. In
    // the fifth "off" in the environment loses to --reuse-seats, while agones, set to "1" there,
    // stays on.
    const Case cases[] = {
        {{}, {}, 200, false, false, ""},
        {{{"TRAMBOLIX_PORT", "5200"}, {"TRAMBOLIX_REUSE_SEATS", "yes"}}, {}, 5200, true, false, ""},
        {{{"TRAMBOLIX_PORT", "5200"}}, {"--port", "6200"}, 6200, false, false, ""},
        {{{"TRAMBOLIX_PORT", ""}, {"TRAMBOLIX_REUSE_SEATS", ""}}, {}, 200, false, false, ""},
        {{{"TRAMBOLIX_AGONES", "1"}, {"TRAMBOLIX_REUSE_SEATS", "off"}}, {"--reuse-seats"}, 200, true, true, ""},
        {{{"TRAMBOLIX_PORT", "70000"}}, {}, 200, false, false,
         "TRAMBOLIX_PORT: --port takes a port number from 0 to 65535, not '70000'."},
        {{{"TRAMBOLIX_REUSE_SEATS", "sometimes"}}, {}, 200, false, false,
         "TRAMBOLIX_REUSE_SEATS: takes yes or no, not 'sometimes'."},
    };
    for (const Case& c : cases) {
        // Replaces the whole list, so no variable of the row before carries over.
        environmentValues = c.environment;
        std::vector<const char*> args = c.args;
        args.insert(args.begin(), "trambolix-server");
        const ServerOptions o = parseServerOptions(static_cast<int>(args.size()), args.data(), lookUp);
        SCOPED_TRACE(c.environment.empty() ? "nothing set" : c.environment[0].first + "=" + c.environment[0].second);
        EXPECT_EQ(o.error, c.error);
        // After an error the fields are not compared, so the 200 and false in the error rows are
        // mere fillers.
        if (!c.error.empty()) continue;
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.reuseSeats, c.reuseSeats);
        EXPECT_EQ(o.agones, c.agones);
    }
}

}  // namespace
