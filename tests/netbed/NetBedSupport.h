#pragma once

// The programs on hosts of a NetBed: a headless server and headless bots, each started in its
// host's namespace and read line by line as in the loopback end-to-end tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "NetBed.h"
#include "TextMatch.h"

namespace netbed {

using namespace e2e;

// Every host has a namespace of its own, so one port serves every bed.
constexpr uint16_t GAME_PORT = 5200;
// A headless bot ends a match quickly with these seeds (about 45 s of play on loopback).
constexpr uint64_t QUICK_SEED_A = 1;
constexpr uint64_t QUICK_SEED_B = 2;
// The client's connection time-out (the peer's default), after which a silent connection is
// reported lost, and the server's (GameServer::CONNECTION_TIMEOUT_MS).
constexpr auto CONNECTION_TIMEOUT = 10s;
constexpr auto SERVER_TIMEOUT = 30s;
// Time-outs are checked on the peers' own timers; a few seconds past one is still "at" it.
constexpr auto TIMEOUT_SLACK = 10s;
// Seating takes well under a second on every link the bed makes; this is far beyond it.
constexpr auto SEAT_DEADLINE = 20s;

// Skips the test, in one line, where the bed cannot be made.
class NetBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NetBed::unavailableReason()) GTEST_SKIP() << *reason;
    }
};

inline ChildProcess::Options withPassword(std::optional<std::string> password) {
    ChildProcess::Options o;
    if (password) o.environment = {{"TRAMBOLIX_PASSWORD", *password}};
    return o;
}

inline std::unique_ptr<ChildProcess> startServerOn(const NetBed::Host& host,
                                                   std::optional<std::string> password = std::nullopt) {
    return std::make_unique<ChildProcess>(
        NetBed::inHost(host, {SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", std::to_string(GAME_PORT)}),
        withPassword(std::move(password)));
}

inline std::unique_ptr<ChildProcess> startBotOn(const NetBed::Host& host, const std::string& serverAddress,
                                                uint64_t seed, int matches = 1) {
    return std::make_unique<ChildProcess>(NetBed::inHost(
        host, {CLIENT_PROGRAM, serverAddress, "--port", std::to_string(GAME_PORT), "--bot", "--headless",
               "--matches", std::to_string(matches), "--seed", std::to_string(seed)}));
}

// The addresses the server lists under its heading (the lines that follow it, one each).
inline std::vector<std::string> headingAddresses(ChildProcess& server) {
    std::vector<std::string> addresses;
    if (!server.waitForLine("IP address for client to connect", 10s)) return addresses;
    while (auto line = server.readLine(500ms)) {
        if (!matchWhole(*line, R"(\d+\.\d+\.\d+\.\d+)")) break;
        addresses.push_back(*line);
    }
    return addresses;
}

// Drains the others until the bot has printed `count` score lines (the record changing).
inline bool waitForScoreLines(ChildProcess& bot, int count, const std::vector<ChildProcess*>& others,
                              Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && bot.running()) {
        drain(others);
        bot.readLine(20ms);
        if (reportOf(bot).scoreLines >= count) return true;
    }
    return reportOf(bot).scoreLines >= count;
}

inline void expectNoConnectionLost(const std::vector<ChildProcess*>& children) {
    for (ChildProcess* child : children) EXPECT_FALSE(printed(*child, "ID_CONNECTION_LOST")) << transcript(*child);
}

struct PlayedMatch {
    std::unique_ptr<ChildProcess> server, first, second;
};

// The server on `serverHost` and a bot on each of `a` and `b` play one whole match: seated
// in order, both bots done and agreeing on the result, no connection lost on any side. Call
// it inside ASSERT_NO_FATAL_FAILURE; the server is left running in `match`.
inline void playOneAgreedMatch(const NetBed::Host& serverHost, const NetBed::Host& a, const NetBed::Host& b,
                               PlayedMatch& match) {
    match.server = startServerOn(serverHost);
    ChildProcess& server = *match.server;
    ASSERT_FALSE(headingAddresses(server).empty()) << transcript(server);
    match.first = startBotOn(a, serverHost.address, QUICK_SEED_A);
    ASSERT_TRUE(waitForLine(*match.first, "Seated as player 1", {&server}, SEAT_DEADLINE)) << transcript(*match.first);
    match.second = startBotOn(b, serverHost.address, QUICK_SEED_B);
    ASSERT_TRUE(waitForExits({match.first.get(), match.second.get()}, {&server}, MATCH_DEADLINE))
        << transcript(*match.first) << transcript(*match.second);
    expectOneAgreedMatch(*match.first, *match.second);
    expectNoConnectionLost({match.first.get(), match.second.get(), &server});
}

}  // namespace netbed
