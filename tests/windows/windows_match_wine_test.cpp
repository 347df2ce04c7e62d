// Whole bot matches across the two systems: a Windows bot against the Linux server, and the
// Windows server hosting a Linux bot; both bots must see the same end.

#include <gtest/gtest.h>

#include <regex>

#include "E2eSupport.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

struct MixedMatch {
    const char* name;
    bool serverOnWindows;
    bool player1OnWindows;
    bool player2OnWindows;
};

void PrintTo(const MixedMatch& c, std::ostream* out) { *out << c.name; }

// The seat and the result line a bot printed, read past Windows' CR LF line ends.
struct Outcome {
    std::optional<int> seat;
    std::optional<std::string> result;
};

Outcome outcomeOf(const ChildProcess& bot) {
    static const std::regex seatPattern(R"(^Seated as player ([12])$)");
    static const std::regex resultPattern(R"(^P[12] WINS \d+-\d+$)");
    Outcome outcome;
    for (const std::string& raw : bot.outputLines()) {
        const std::string line = wine::withoutCarriageReturns(raw);
        std::smatch m;
        if (std::regex_match(line, m, seatPattern)) outcome.seat = std::stoi(m[1]);
        if (std::regex_match(line, resultPattern)) outcome.result = line;
    }
    return outcome;
}

class MixedMatchTest : public testing::TestWithParam<MixedMatch> {};

TEST_P(MixedMatchTest, BothBotsSeeTheSameEndOfAWholeMatch) {
    SKIP_WITHOUT_WINE();
    const MixedMatch& c = GetParam();
    wine::Prefix prefix;
    prefix.prepare();
    const std::string port = std::to_string(freeUdpPort());

    auto start = [&](bool onWindows, const std::string& linuxProgram, const std::string& windowsProgram,
                     std::vector<std::string> args) {
        if (!onWindows) {
            args.insert(args.begin(), linuxProgram);
            return std::make_unique<ChildProcess>(args);
        }
        return std::make_unique<ChildProcess>(prefix.command(windowsProgram, args), prefix.options());
    };
    auto bot = [&](bool onWindows, int seed) {
        return start(onWindows, CLIENT_PROGRAM, wine::CLIENT,
                     {"localhost", "--port", port, "--bot", "--headless", "--matches", "1", "--seed", std::to_string(seed)});
    };

    auto server = start(c.serverOnWindows, SERVER_PROGRAM, wine::SERVER, {"--headless", "--port", port});
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 30s)) << transcript(*server);
    auto first = bot(c.player1OnWindows, 101);
    ASSERT_TRUE(waitForLine(*first, "Seated as player", {server.get()}, 30s)) << transcript(*first);
    auto second = bot(c.player2OnWindows, 202);

    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {server.get()}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    const Outcome a = outcomeOf(*first);
    const Outcome b = outcomeOf(*second);
    EXPECT_EQ(a.seat, 1) << transcript(*first);
    EXPECT_EQ(b.seat, 2) << transcript(*second);
    ASSERT_TRUE(a.result && b.result) << transcript(*first) << transcript(*second);
    EXPECT_EQ(*a.result, *b.result);
    const std::optional<ExitStatus> firstStatus = first->waitForExit(5s);
    const std::optional<ExitStatus> secondStatus = second->waitForExit(5s);
    ASSERT_TRUE(firstStatus && secondStatus);
    EXPECT_TRUE(firstStatus->exitedWith(0)) << firstStatus->describe();
    EXPECT_TRUE(secondStatus->exitedWith(0)) << secondStatus->describe();
    EXPECT_TRUE(server->running()) << transcript(*server);
}

INSTANTIATE_TEST_SUITE_P(AcrossSystems, MixedMatchTest,
                         testing::Values(MixedMatch{"WindowsBotAgainstTheLinuxServer", false, true, false},
                                         MixedMatch{"LinuxBotOnTheWindowsServer", true, false, true}),
                         [](const testing::TestParamInfo<MixedMatch>& info) { return std::string(info.param.name); });

}  // namespace
