// The directory's console under a flood: servers registering from many addresses and then
// falling silent. Its messages are handed to it directly, on its own clock; its peers only
// send the reachability pings, which nothing answers.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ConsoleLimiter.h"
#include "Directory.h"

namespace {

constexpr int SERVERS = 200;

int linesStartingWith(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
}

// Each kind of line comes in a burst and then at the limiter's pace, whatever the number of
// senders; one summary later tells how many of each were left out.
TEST(DirectoryConsole, AFloodOfServersFromManyAddressesShowsABurstOfEachKindAndASummary) {
    std::ostringstream console;
    DirectoryConfig config;
    config.port = 0;
    config.heartbeatSeconds = 1;
    Directory directory(config, &console);
    ASSERT_TRUE(directory.start());

    const uint64_t t0 = 1'000'000;
    Registration registration;
    registration.version = "1.0";
    registration.seats = 8;
    registration.name = "flood";
    for (int i = 0; i < SERVERS; ++i) {
        // Port 1 on loopback: the reachability pings find nobody there.
        const std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        const RakNet::SystemAddress from(ip.c_str(), 1);
        directory.admit(from, t0);
        directory.handleMessage(from, encodeRegistration(registration), t0);
        const std::optional<uint64_t> number = directory.challengeFor(from);
        ASSERT_TRUE(number);
        directory.handleMessage(from, encodeProof(*number), t0);
    }
    // Unanswered, every check ends together: each server is listed behind NAT.
    const uint64_t listedAt = t0 + Directory::REACH_WAIT_MS;
    directory.update(listedAt);
    ASSERT_EQ(directory.list.size(), size_t(SERVERS));
    EXPECT_EQ(linesStartingWith(console.str(), "Listed "), ConsoleLimiter::BURST_LINES);

    // None sends a heartbeat: all are unlisted together, which has an allowance of its own.
    directory.update(listedAt + 2100 + Directory::TIMER_INTERVAL_MS);
    EXPECT_EQ(directory.list.size(), 0u);
    EXPECT_EQ(linesStartingWith(console.str(), "Unlisted "), ConsoleLimiter::BURST_LINES);
    EXPECT_EQ(linesStartingWith(console.str(), "Lines not shown"), 0) << "not due yet";

    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(ConsoleLimiter::SUMMARY_INTERVAL);
    const uint64_t summaryAt = listedAt + uint64_t(interval.count());
    directory.update(summaryAt);
    const std::string left = std::to_string(SERVERS - ConsoleLimiter::BURST_LINES);
    EXPECT_NE(console.str().find("Lines not shown in the last 10 s: listed " + left + ", unlisted " + left + "\n"),
              std::string::npos)
        << console.str();
    directory.shutDown();
    EXPECT_EQ(linesStartingWith(console.str(), "Lines not shown"), 1) << "nothing more was left out";
}

}  // namespace
