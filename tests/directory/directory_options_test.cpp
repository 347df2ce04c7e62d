// How the directory program reads its command line.

#include <gtest/gtest.h>

#include <vector>

#include "DirectoryOptions.h"

namespace {

// The vector stands in for argv, so the program's name goes in front; without it the first option
// under test would sit in the slot the parser skips. Taking args by value keeps the insertion away
// from the caller's list.
DirectoryOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "trambolix-directory");
    return parseDirectoryOptions(static_cast<int>(args.size()), args.data());
}

TEST(DirectoryOptions, TakesItsSettingsAndRefusesWrongOnesWithOneLine) {
    const DirectoryOptions defaults = parse({});
    EXPECT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.config.port, DEFAULT_DIRECTORY_PORT);
    EXPECT_EQ(defaults.config.maxServers, 10000u);
    EXPECT_EQ(defaults.config.heartbeatSeconds, 30);
    // Values come both as a separate argument and after an equals sign. Port 0 is a valid setting
    // here, while 0 servers is refused below.
    const DirectoryOptions set = parse({"--port", "0", "--max-servers=5", "--heartbeat", "2", "--relay-kbps", "64"});
    EXPECT_EQ(set.error, "");
    EXPECT_EQ(set.config.port, 0);
    EXPECT_EQ(set.config.maxServers, 5u);
    EXPECT_EQ(set.config.heartbeatSeconds, 2);
    // A kilobyte counts as 1000 bytes: 64 becomes 64000, not 65536.
    EXPECT_EQ(set.config.relayBytesPerSecond, 64000u);

    // Each row is a whole command line with its exact error, so rewording a message in the parser
    // means changing it here too. 65536, 0 and 60001 sit one step outside their ranges.
    const std::pair<std::vector<const char*>, std::string> wrong[] = {
        {{"--port"}, "--port needs a port number from 0 to 65535."},
        {{"--port", "65536"}, "--port takes a port number from 0 to 65535, not '65536'."},
        {{"--max-servers", "0"}, "--max-servers takes a number of servers from 1 to 60000, not '0'."},
        {{"--max-servers=60001"}, "--max-servers takes a number of servers from 1 to 60000, not '60001'."},
        {{"--heartbeat", "-1"}, "--heartbeat takes a number of seconds from 1 to 3600, not '-1'."},
        {{"--relay-kbps", "lots"}, "--relay-kbps takes kilobytes a second from 1 to 10000000, not 'lots'."},
        {{"--bogus"}, "Unknown option '--bogus' (see --help)."},
        {{"extra"}, "Unexpected argument 'extra' (see --help)."},
    };
    for (const auto& [args, error] : wrong) EXPECT_EQ(parse(args).error, error);
    const std::string help = directoryHelpText();
    for (const char* word : {"--port", "--max-servers", "--heartbeat", "--relay-kbps", "--help", "5300"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
