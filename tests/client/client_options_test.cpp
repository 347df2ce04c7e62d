// The client's command line.

#include <gtest/gtest.h>

#include <vector>

#include "ClientOptions.h"

namespace {

// The arguments after the program's name, as main would pass them.
bool parse(const std::vector<const char*>& args, ClientOptions& options, std::string& error) {
    // The first element stands in for the program's name, so {"--port", "5200"} becomes a
    // three-element argv and the parser gets argc 3. With no arguments argc is 1. The vector ends
    // with this function, but the pointers in it lead to string literals, which live as long as
    // the program.
    std::vector<const char*> argv = {"trambolix-client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parseClientOptions(int(argv.size()), argv.data(), options, error);
}

// One command line and what it should give. The host, port and help fields are compared only when
// ok is true, so in a refused row they are filler: the 0 beside "--port 0" is not a claim about
// the options left behind.
struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* host;
    unsigned short port;
    bool help;
    // A piece of the expected message, looked for anywhere in it. An empty piece is found in every
    // string, so accepted rows put no condition on the text.
    const char* errorPart;
};

TEST(ClientOptions, ParsesHostPortAndHelp) {
    // Rows without a port expect 200, and the host may come before or after the options. The
    // port's upper edge is tested from both sides: 65535 is accepted, 65536 refused. An empty host
    // argument is an error, unlike no host at all, which is accepted and leaves the host empty.
    const Case cases[] = {
        {{}, true, "", 200, false, ""},
        {{"10.0.0.7"}, true, "10.0.0.7", 200, false, ""},
        {{"localhost", "--port", "5200"}, true, "localhost", 5200, false, ""},
        {{"--port=65535", "example.org"}, true, "example.org", 65535, false, ""},
        {{"--help"}, true, "", 200, true, ""},
        {{"-h", "--port", "1"}, true, "", 1, true, ""},
        {{"--port"}, false, "", 200, false, "--port needs a port number"},
        {{"--port", "0"}, false, "", 0, false, "not '0'"},
        {{"--port", "65536"}, false, "", 0, false, "not '65536'"},
        {{"--port", "12x"}, false, "", 0, false, "not '12x'"},
        {{"--port", "-5"}, false, "", 0, false, "not '-5'"},
        {{"--port="}, false, "", 0, false, "not ''"},
        {{"--bogus"}, false, "", 200, false, "unknown option '--bogus'"},
        {{"-x"}, false, "", 200, false, "unknown option '-x'"},
        {{"a", "b"}, false, "a", 200, false, "only one server address"},
        {{""}, false, "", 200, false, "empty"},
    };
    for (const Case& c : cases) {
        // Fresh options and a fresh error for each row, so that a port or flag set by one row
        // cannot make the next one pass.
        ClientOptions options;
        std::string error;
        bool ok = parse(c.args, options, error);
        // The first row has no arguments, so reading args[0] there would be out of bounds.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(ok, c.ok) << label << " " << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << label << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        if (ok) {
            EXPECT_EQ(options.host, c.host) << label;
            EXPECT_EQ(options.serverPort, c.port) << label;
            EXPECT_EQ(options.showHelp, c.help) << label;
        }
    }
}

// As with Case, the four option values count only in rows that parse; a refused row is judged by
// its result and its message.
struct BotCase {
    std::vector<const char*> args;
    bool ok;
    bool bot;
    bool headless;
    uint64_t seed;
    int matches;
    const char* errorPart;
};

TEST(ClientOptions, ParsesTheBotsOptions) {
    // Seed 1 and 0 matches are the values without options. "--matches 0" without "--bot" is still
    // refused although 0 is the default, so the parser has to notice that the option was given and
    // not just compare its value. The largest 64-bit seed, 18446744073709551615, is accepted; the
    // twenty nines exceed it and must be refused, not wrapped round.
    const BotCase cases[] = {
        {{"--bot"}, true, true, false, 1, 0, ""},
        {{"--bot", "--headless", "--seed", "42", "--matches", "3"}, true, true, true, 42, 3, ""},
        {{"--matches=1", "--seed=18446744073709551615", "--bot"}, true, true, false, UINT64_MAX, 1, ""},
        {{"--headless"}, false, false, true, 1, 0, "--headless is for the bot"},
        {{"--matches", "2"}, false, false, false, 1, 2, "--matches is for the bot"},
        {{"--bot", "--matches", "0"}, true, true, false, 1, 0, ""},
        {{"--matches", "0"}, false, false, false, 1, 0, "--matches is for the bot"},
        {{"--seed", "3"}, false, false, false, 3, 0, "--seed is for the bot"},
        {{"localhost", "--seed=7"}, false, false, false, 7, 0, "--seed is for the bot"},
        {{"--bot", "--matches", "1000000"}, false, true, false, 1, 0, "not '1000000'"},
        {{"--bot", "--matches"}, false, true, false, 1, 0, "--matches needs"},
        {{"--bot", "--seed", "-1"}, false, true, false, 1, 0, "not '-1'"},
        {{"--bot", "--seed", "99999999999999999999"}, false, true, false, 1, 0, "--seed needs"},
    };
    for (const BotCase& c : cases) {
        ClientOptions options;
        std::string error;
        bool ok = parse(c.args, options, error);
        // The last argument names the row; back() needs a non-empty list, so a row without
        // arguments cannot be added here.
        std::string label = c.args.back();
        EXPECT_EQ(ok, c.ok) << label << " " << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << label << ": " << error;
        if (ok) {
            EXPECT_EQ(options.bot, c.bot) << label;
            EXPECT_EQ(options.headless, c.headless) << label;
            EXPECT_EQ(options.seed, c.seed) << label;
            EXPECT_EQ(options.matches, c.matches) << label;
        }
    }
}

TEST(ClientOptions, FindTakesOnlyAPort) {
    struct FindCase {
        std::vector<const char*> args;
        bool ok;
        unsigned short port;
        const char* errorPart;
    };
    // An address is refused both before and after "--find", so the conflict must be found whatever
    // the order.
    const FindCase cases[] = {
        {{"--find"}, true, 200, ""},
        {{"--find", "--port", "5200"}, true, 5200, ""},
        {{"--port=5201", "--find"}, true, 5201, ""},
        {{"--find", "198.18.0.1"}, false, 0, "takes no server address"},
        {{"198.18.0.1", "--find"}, false, 0, "takes no server address"},
        {{"--find", "--bot"}, false, 0, "takes no --bot"},
        {{"--find", "--port", "0"}, false, 0, "not '0'"},
    };
    for (const FindCase& c : cases) {
        ClientOptions options;
        std::string error;
        bool ok = parse(c.args, options, error);
        EXPECT_EQ(ok, c.ok) << c.args.back() << " " << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        if (ok) {
            // Each row contains "--find", so the expected value needs no column of its own.
            EXPECT_TRUE(options.find);
            EXPECT_EQ(options.serverPort, c.port);
        }
    }
}

// The three flags are compared only in accepted rows, and each is checked in every such row, so a
// switch that also set another one would show.
struct SwitchCase {
    std::vector<const char*> args;
    bool ok;
    bool mute, fullscreen, noGamepad;
    const char* errorPart;
};

TEST(ClientOptions, ParsesTheSoundGamepadAndWindowSwitches) {
    // The headless bot may be muted but not made fullscreen. A switch takes no value: "--mute=yes"
    // is an unknown option, and the message quotes the whole argument.
    const SwitchCase cases[] = {
        {{"localhost"}, true, false, false, false, ""},
        {{"--mute"}, true, true, false, false, ""},
        {{"--fullscreen", "localhost"}, true, false, true, false, ""},
        {{"--no-gamepad"}, true, false, false, true, ""},
        {{"--mute", "--fullscreen", "--no-gamepad", "--bot"}, true, true, true, true, ""},
        {{"--bot", "--headless", "--mute"}, true, true, false, false, ""},
        {{"--bot", "--headless", "--fullscreen"}, false, false, true, false, "--fullscreen needs the window"},
        {{"--mute=yes"}, false, false, false, false, "unknown option '--mute=yes'"},
    };
    for (const SwitchCase& c : cases) {
        ClientOptions options;
        std::string error;
        bool ok = parse(c.args, options, error);
        std::string label = c.args.back();
        EXPECT_EQ(ok, c.ok) << label << " " << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << label << ": " << error;
        if (ok) {
            EXPECT_EQ(options.mute, c.mute) << label;
            EXPECT_EQ(options.fullscreen, c.fullscreen) << label;
            EXPECT_EQ(options.noGamepad, c.noGamepad) << label;
        }
    }
}

TEST(ClientOptions, HelpNamesEveryOptionAndTheSetting) {
    std::string usage = clientUsage("trambolix-client");
    // Each word is searched for by itself, so the help can be reworded or reordered freely; a
    // missing word is named in the failure.
    for (const char* word : {"HOST", "--port", "--help", "--bot", "--headless", "--seed", "--matches", "--find",
                             "--mute", "--fullscreen", "--no-gamepad",
                             "TRAMBOLIX_PASSWORD", "tulip", "200"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
}

}  // namespace
