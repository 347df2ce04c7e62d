// The Windows server computes the same match as the Linux rules, to the bit: two real
// RakNet 4.081 clients hold their paddles still and start a match, and every state the
// server sends must be one of the states this build's rules step through, in order. The
// bounces use cos and sin, whose last bits MinGW's library and glibc's do not always agree on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "E2eSupport.h"
#include "MatchRules.h"
#include "Messages.h"
#include "RakNetNative.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

const std::string SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/windows/interop/fixed_paddles.js";
using raknetnative::ADDON;

// Off the paddles' middle, so the ball leaves them at an angle; 334 is where they start.
constexpr float PLAYER1_Y = 300.0f;
constexpr float PLAYER2_Y = 360.0f;
// States the clients record (30 a second): several bounces off both paddles.
constexpr int RECORDED_STATES = 240;
// Steps of the reference run: more than the recorded states can span.
constexpr int REFERENCE_STEPS = 2 * RECORDED_STATES + 120;
// Enough of the records lie after the paddles are in place to cover the bounces.
constexpr size_t LEAST_MATCHED = RECORDED_STATES / 2;

std::vector<MatchState> referenceSteps() {
    MatchState match;
    std::memset(static_cast<void*>(&match), 0, sizeof match);
    float speed = 0;
    layOutMatch(match, speed, FieldSize{1024.0f, 512.0f, 384.0f});
    match.inPlay = 1;
    match.player1.paddleY = PLAYER1_Y;
    match.player2.paddleY = PLAYER2_Y;
    const double pi = 4.0 * std::atan(1.0);
    std::vector<MatchState> steps;
    for (int i = 0; i < REFERENCE_STEPS; ++i) {
        stepMatch(match, speed, pi);
        steps.push_back(match);
    }
    return steps;
}

std::optional<MatchState> recordFromHex(const std::string& hex) {
    if (hex.size() != 2 * sizeof(MatchState)) return std::nullopt;
    MatchState record;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return record;
}

struct ServerKind {
    const char* name;
    bool onWindows;
};

void PrintTo(const ServerKind& c, std::ostream* out) { *out << c.name; }

class FixedPaddleStatesTest : public testing::TestWithParam<ServerKind> {};

TEST_P(FixedPaddleStatesTest, EveryStateIsAStepOfThisBuildsRules) {
    if (GetParam().onWindows) SKIP_WITHOUT_WINE();
    SKIP_WITHOUT_RAKNET_NATIVE();
    std::optional<wine::Prefix> prefix;
    const std::string port = std::to_string(freeUdpPort());
    std::unique_ptr<ChildProcess> server;
    // raknet-native's client presents an empty password.
    if (GetParam().onWindows) {
        prefix.emplace();
        prefix->prepare();
        server = std::make_unique<ChildProcess>(prefix->command(wine::SERVER, {"--headless", "--no-port-mapping", "--port", port}),
                                                prefix->options({{"TRAMBOLIX_PASSWORD", ""}}));
    } else {
        ChildProcess::Options options;
        options.environment = {{"TRAMBOLIX_PASSWORD", ""}};
        server = std::make_unique<ChildProcess>(std::vector<std::string>{SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", port},
                                                options);
    }
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 30s)) << transcript(*server);

    const ChildProcess::Result run =
        ChildProcess::run({"node", SCRIPT, ADDON, "127.0.0.1", port, std::to_string(PLAYER1_Y), std::to_string(PLAYER2_Y),
                           std::to_string(RECORDED_STATES)}, 60s);
    ASSERT_TRUE(run.status && run.status->exitedWith(0)) << run.output.substr(0, 2000) << run.errors;

    const std::vector<MatchState> reference = referenceSteps();
    std::istringstream lines(run.output);
    size_t at = 0, matched = 0, record = 0;
    bool sawAngle = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("state=", 0) != 0) continue;
        ++record;
        const std::optional<MatchState> state = recordFromHex(line.substr(6));
        ASSERT_TRUE(state) << "record " << record << " is not " << sizeof(MatchState) << " bytes";
        ASSERT_EQ(state->messageId, ID_MATCH_STATE);
        // Before both paddles are in place the match is not yet the fixed one.
        if (matched == 0 && (state->player1.paddleY != PLAYER1_Y || state->player2.paddleY != PLAYER2_Y)) continue;
        size_t found = at;
        while (found < reference.size() && std::memcmp(&reference[found], &*state, sizeof(MatchState)) != 0) ++found;
        ASSERT_LT(found, reference.size()) << "record " << record << " (ball " << state->ball.x << ", " << state->ball.y
                                           << ", speed " << state->ball.vx << ", " << state->ball.vy
                                           << ") is no step of the rules at or after step " << at + 1;
        at = found;
        ++matched;
        sawAngle = sawAngle || state->ball.vy != 0.0f;
    }
    EXPECT_GE(matched, LEAST_MATCHED) << record << " records";
    EXPECT_TRUE(sawAngle) << "the ball never left a paddle at an angle: cos and sin were not exercised";
}

INSTANTIATE_TEST_SUITE_P(Servers, FixedPaddleStatesTest,
                         testing::Values(ServerKind{"Linux", false}, ServerKind{"Windows", true}),
                         [](const testing::TestParamInfo<ServerKind>& info) { return std::string(info.param.name); });

}  // namespace
