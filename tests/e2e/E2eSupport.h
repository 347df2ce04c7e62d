#pragma once

// Whole programs on loopback: the headless server, headless bots, the fault-injecting relay
// and the attack tool, started from the build tree, read line by line, killed when the test ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "ProcessStats.h"
#include "TestPorts.h"
#include "TextMatch.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string SERVER_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/server/trambolix-server";
inline const std::string CLIENT_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/client/trambolix-client";
inline const std::string RELAY_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/tools/relay/trambolix-relay";
inline const std::string ATTACK_PROGRAM = std::string(TRAMBOLIX_BINARY_DIR) + "/tools/attack/trambolix-attack";

// A whole bot match takes one to three minutes, and once a little over five while other
// tests ran beside it (the match was at 49-42 of 50): this is beyond any that works, and
// inside the 600 s that CTest gives a test, so that a failure still prints its transcripts.
constexpr auto MATCH_DEADLINE = 450s;

// Every line any of the children has printed so far is read into its outputLines().
inline void drain(const std::vector<ChildProcess*>& children) {
    for (ChildProcess* child : children)
        while (child->readLine(std::chrono::milliseconds(0))) {
        }
}

// Drains all the children for `duration`.
inline void drainFor(const std::vector<ChildProcess*>& children, Clock::duration duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        drain(children);
        std::this_thread::sleep_for(20ms);
    }
}

// Drains all the children until every one of `waitFor` has ended or the deadline passes.
inline bool waitForExits(const std::vector<ChildProcess*>& waitFor, const std::vector<ChildProcess*>& others,
                         Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<ChildProcess*> all = waitFor;
    all.insert(all.end(), others.begin(), others.end());
    while (Clock::now() < deadline) {
        drain(all);
        bool allEnded = true;
        for (ChildProcess* child : waitFor) allEnded = allEnded && !child->running();
        if (allEnded) {
            drain(all);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads `child`'s lines (draining the others meanwhile) until one contains `text`.
inline std::optional<std::string> waitForLine(ChildProcess& child, const std::string& text,
                                              const std::vector<ChildProcess*>& others, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    size_t seen = 0;
    while (Clock::now() < deadline) {
        drain(others);
        child.readLine(std::chrono::milliseconds(20));
        const auto& lines = child.outputLines();
        for (; seen < lines.size(); ++seen)
            if (lines[seen].find(text) != std::string::npos) return lines[seen];
        if (!child.running() && !child.readLine(std::chrono::milliseconds(0))) break;
    }
    return std::nullopt;
}

// The groups (TextMatch.h) of every line with a match of `pattern`.
inline std::vector<std::vector<std::string>> linesMatching(const ChildProcess& child, const std::string& pattern) {
    std::vector<std::vector<std::string>> found;
    for (const std::string& line : child.outputLines())
        if (auto groups = searchFor(line, pattern)) found.push_back(std::move(*groups));
    return found;
}

inline bool printed(const ChildProcess& child, const std::string& text) {
    for (const std::string& line : child.outputLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

inline std::string transcript(const ChildProcess& child, size_t lastLines = 40) {
    const auto& lines = child.outputLines();
    std::string text;
    for (size_t i = lines.size() > lastLines ? lines.size() - lastLines : 0; i < lines.size(); ++i)
        text += "  | " + lines[i] + "\n";
    return text;
}

// extra: further options of the server's.
inline std::unique_ptr<ChildProcess> startServer(uint16_t port, const std::vector<std::string>& extra = {},
                                                 ChildProcess::Options options = {}) {
    std::vector<std::string> argv = {SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, std::move(options));
}

inline std::unique_ptr<ChildProcess> startBot(uint16_t serverPort, uint64_t seed, int matches = 1) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        CLIENT_PROGRAM, "localhost", "--port", std::to_string(serverPort), "--bot", "--headless", "--matches",
        std::to_string(matches), "--seed", std::to_string(seed)});
}

// The server's next status line (it prints one on SIGUSR1); empty when none comes.
inline std::string statusOf(ChildProcess& server) {
    server.sendSignal(SIGUSR1);
    return server.waitForLine("Status: ", 5000ms).value_or("");
}

// What one bot reported of its one match.
struct BotReport {
    std::optional<int> seat;              // from "Seated as player N"
    std::optional<std::string> result;    // "P2 WINS 50-37"
    int winnerScore = -1;
    bool backColumnDown = false;          // the match ended by the bricks rule
    int scoreLines = 0;                   // "Score P1 a P2 b" lines: the record advancing
    std::optional<uint16_t> localPort;    // from "Bot on local port N"
};

inline BotReport reportOf(const ChildProcess& bot) {
    BotReport report;
    for (const std::string& line : bot.outputLines()) {
        if (auto m = matchWhole(line, R"(Seated as player ([12]))")) report.seat = std::stoi((*m)[1]);
        if (auto m = matchWhole(line, R"(Bot on local port (\d+))"))
            report.localPort = static_cast<uint16_t>(std::stoi((*m)[1]));
        if (auto m = matchWhole(line, R"(P[12] WINS (\d+)-(\d+))")) {
            report.result = line;
            report.winnerScore = std::stoi((*m)[1]);
        }
        if (line.find("back column is down") != std::string::npos) report.backColumnDown = true;
        if (line.rfind("Score P1 ", 0) == 0) ++report.scoreLines;
    }
    return report;
}

// Both bots finished their one match normally and report the same result.
inline void expectOneAgreedMatch(ChildProcess& first, ChildProcess& second) {
    const BotReport a = reportOf(first);
    const BotReport b = reportOf(second);
    ASSERT_TRUE(a.seat && b.seat) << transcript(first) << transcript(second);
    EXPECT_NE(*a.seat, *b.seat);
    ASSERT_TRUE(a.result) << transcript(first);
    ASSERT_TRUE(b.result) << transcript(second);
    EXPECT_EQ(*a.result, *b.result);
    EXPECT_GT(a.scoreLines, 1);
    for (ChildProcess* bot : {&first, &second}) {
        const std::optional<ExitStatus> status = bot->waitForExit(5s);
        ASSERT_TRUE(status) << transcript(*bot);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe() << "\n" << transcript(*bot);
    }
}

}  // namespace e2e
