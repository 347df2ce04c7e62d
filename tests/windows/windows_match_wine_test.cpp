// Whole bot matches across the two systems: a Windows bot against the Linux server, and the
// Windows server hosting a Linux bot; both bots must see the same end.

#include <gtest/gtest.h>


#include "E2eSupport.h"
#include "TextMatch.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

struct MixedMatch {
    const char* name;
    bool serverOnWindows;
    bool player1OnWindows;
    bool player2OnWindows;
};

// The seat and the result line a bot printed, read past Windows' CR LF line ends.
struct Outcome {
    std::optional<int> seat;
    std::optional<std::string> result;
};

Outcome outcomeOf(const ChildProcess& bot) {
    Outcome outcome;
    for (const std::string& raw : bot.outputLines()) {
        const std::string line = wine::withoutCarriageReturns(raw);
        if (auto m = matchWhole(line, R"(Seated as player ([12]))")) outcome.seat = std::stoi((*m)[1]);
        if (matchWhole(line, R"(P[12] WINS \d+-\d+)")) outcome.result = line;
    }
    return outcome;
}

// Both matches at once, in one Wine prefix: a whole match takes about a minute and a half, and the two
// side by side take no longer than one.
const MixedMatch MATCHES[] = {
    {"a Windows bot against the Linux server", false, true, false},
    {"a Linux bot on the Windows server", true, false, true},
};

// The matches' own wait for the end, a little inside the 600 s that CTest gives the test, so that a
// failure still prints every program's transcript.
constexpr auto WINE_MATCH_DEADLINE = 560s;

struct RunningMatch {
    const MixedMatch* match;
    std::unique_ptr<ChildProcess> server, first, second;
};

TEST(MixedMatches, BothBotsOfEachMatchSeeTheSameEndOfAWholeMatch) {
    SKIP_WITHOUT_WINE();
    wine::Prefix prefix;
    prefix.prepare();
    auto start = [&](bool onWindows, const std::string& linuxProgram, const std::string& windowsProgram,
                     std::vector<std::string> args) {
        if (!onWindows) {
            args.insert(args.begin(), linuxProgram);
            return std::make_unique<ChildProcess>(args);
        }
        return std::make_unique<ChildProcess>(prefix.command(windowsProgram, args), prefix.options());
    };
    auto bot = [&](bool onWindows, const std::string& port, int seed) {
        return start(onWindows, CLIENT_PROGRAM, wine::CLIENT,
                     {"localhost", "--port", port, "--bot", "--headless", "--matches", "1", "--seed", std::to_string(seed)});
    };

    std::vector<RunningMatch> running;
    std::vector<ChildProcess*> all, bots;
    for (const MixedMatch& c : MATCHES) {
        RunningMatch r{&c, nullptr, nullptr, nullptr};
        const std::string port = std::to_string(freeUdpPort());
        r.server = start(c.serverOnWindows, SERVER_PROGRAM, wine::SERVER, {"--headless", "--no-port-mapping", "--port", port});
        ASSERT_TRUE(waitForLine(*r.server, "IP address for client to connect", all, 30s)) << c.name << transcript(*r.server);
        all.push_back(r.server.get());
        // The second starts once the first is seated, so the seats are known.
        r.first = bot(c.player1OnWindows, port, 101);
        ASSERT_TRUE(waitForLine(*r.first, "Seated as player", all, 30s)) << c.name << transcript(*r.first);
        r.second = bot(c.player2OnWindows, port, 202);
        all.push_back(r.first.get());
        all.push_back(r.second.get());
        bots.push_back(r.first.get());
        bots.push_back(r.second.get());
        running.push_back(std::move(r));
    }
    std::vector<ChildProcess*> servers;
    for (const RunningMatch& r : running) servers.push_back(r.server.get());
    // A whole match takes two minutes here on an idle machine; under Wine among a full test run
    // the Windows programs' frames come late and it has been seen to take over five.
    const bool ended = waitForExits(bots, servers, WINE_MATCH_DEADLINE);
    std::string transcripts;
    for (ChildProcess* child : all) transcripts += transcript(*child);
    ASSERT_TRUE(ended) << transcripts;

    for (const RunningMatch& r : running) {
        SCOPED_TRACE(r.match->name);
        const Outcome a = outcomeOf(*r.first);
        const Outcome b = outcomeOf(*r.second);
        EXPECT_EQ(a.seat, 1) << transcript(*r.first);
        EXPECT_EQ(b.seat, 2) << transcript(*r.second);
        ASSERT_TRUE(a.result && b.result) << transcript(*r.first) << transcript(*r.second);
        EXPECT_EQ(*a.result, *b.result);
        const std::optional<ExitStatus> firstStatus = r.first->waitForExit(5s);
        const std::optional<ExitStatus> secondStatus = r.second->waitForExit(5s);
        ASSERT_TRUE(firstStatus && secondStatus);
        EXPECT_TRUE(firstStatus->exitedWith(0)) << firstStatus->describe();
        EXPECT_TRUE(secondStatus->exitedWith(0)) << secondStatus->describe();
        EXPECT_TRUE(r.server->running()) << transcript(*r.server);
    }
}

}  // namespace
