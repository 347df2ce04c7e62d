// Two bots play whole matches against each other with no network and no waiting: the
// server's rules step the match, each bot runs the client's own frame logic (GameClient,
// smoothers, own paddle) over a fake peer, and a simulated clock paces both at 60 frames a
// second. This is where the bots' imperfection is tuned: a match must end in time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "FakePeer.h"
#include "FrameLogic.h"
#include "GameServer.h"
#include "BotDriver.h"
#include "Messages.h"

namespace {

constexpr int64_t NANOSECONDS_PER_FRAME = 1'000'000'000 / 60;
constexpr int STEPS_IN_TWO_MINUTES = 7200;

struct SimulatedClock {
    int64_t now = 0;
    static int64_t read(void* context) { return static_cast<SimulatedClock*>(context)->now; }
};

std::vector<uint8_t> recordMessage(const MatchState& record, uint8_t id) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    bytes[0] = id;
    return bytes;
}

// One bot as the headless program runs it, with the peer and the clock replaced.
struct OfflineBot {
    OfflineBot(uint64_t seed, SimulatedClock& clock)
        : client("0", "localhost", "200", DEFAULT_PASSWORD, &peer), bot(seed, 1) {
        client.timer = std::make_unique<TickTimer>(&SimulatedClock::read, &clock, 1'000'000'000);
    }

    void seat(const MatchState& record, bool asPlayer1) {
        peer.deliver(recordMessage(record, asPlayer1 ? ID_ASSIGN_PLAYER1 : ID_ASSIGN_PLAYER2));
        client.receiveMessages();
        shown = initialPositions(client.isPlayer1);
    }

    void frame() {
        bot.beforeFrame(client, ownPaddle);
        runFrameLogic(client, ownPaddle, bot, shown);
        if (std::optional<std::string> line = bot.watch.observe(client.state)) result = *line;
    }

    FakePeer peer;  // before the client, which starts it
    GameClient client;
    BotDriver bot;
    OwnPaddle ownPaddle;
    ShownPositions shown;
    std::string result;
};

struct MatchOutcome {
    int steps = 0;  // server steps from the first start to the end; 0 if it never ended
    std::string player1Result;
    std::string player2Result;
    int32_t score1 = 0;
    int32_t score2 = 0;
    bool backColumnDown = false;
};

// Match 0 of a server without network, fed with what the bots send, as the server's
// message handling does: positions into the sender's paddle, a start request restarts.
MatchOutcome playOfflineMatch(uint64_t seed1, uint64_t seed2, int stepLimit) {
    SimulatedClock clock;
    GameServer server{GameServer::WithoutNetwork{}};
    MatchState& match = server.matches[0];
    OfflineBot player1(seed1, clock);
    OfflineBot player2(seed2, clock);
    player1.seat(match, true);
    player2.seat(match, false);

    auto applySent = [&](OfflineBot& from, PlayerState& paddle) {
        for (const FakePeer::Sent& sent : from.peer.sent) {
            if (sent.bytes.size() == PADDLE_POSITION_LENGTH && sent.bytes[0] == ID_PADDLE_POSITION) {
                std::memcpy(&paddle.paddleX, &sent.bytes[1], 4);
                std::memcpy(&paddle.paddleY, &sent.bytes[5], 4);
            } else if (!sent.bytes.empty() && sent.bytes[0] == ID_START_MATCH) {
                server.restartMatch(0);
            }
        }
        from.peer.sent.clear();
    };

    MatchOutcome outcome;
    int firstStep = -1;
    for (int frame = 0; frame < stepLimit + 600; ++frame) {
        applySent(player1, match.player1);
        applySent(player2, match.player2);
        if (firstStep < 0 && match.inPlay) firstStep = frame;
        server.stepMatches();
        if (frame % 2 == 1) {  // the server's 30 Hz broadcast
            player1.peer.deliver(recordMessage(match, ID_MATCH_STATE));
            player2.peer.deliver(recordMessage(match, ID_MATCH_STATE));
        }
        clock.now += NANOSECONDS_PER_FRAME;
        player1.frame();
        player2.frame();
        if (!player1.result.empty() && !player2.result.empty()) {
            outcome.steps = frame - firstStep;
            break;
        }
        if (firstStep >= 0 && frame - firstStep > stepLimit) break;
    }
    outcome.player1Result = player1.result;
    outcome.player2Result = player2.result;
    outcome.score1 = match.player1.score;
    outcome.score2 = match.player2.score;
    outcome.backColumnDown = backColumnGone(match.player1) || backColumnGone(match.player2);
    return outcome;
}

TEST(BotOfflineMatch, EveryMatchOfARangeOfSeedsEndsWithinTwoMinutesOfSteps) {
    std::vector<int> lengths;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        MatchOutcome outcome = playOfflineMatch(seed, seed * 7919 + 3, STEPS_IN_TWO_MINUTES);
        SCOPED_TRACE("seeds " + std::to_string(seed) + ", " + std::to_string(seed * 7919 + 3));
        ASSERT_FALSE(outcome.player1Result.empty()) << "no end after " << STEPS_IN_TWO_MINUTES << " steps, score "
                                                    << outcome.score1 << "-" << outcome.score2;
        EXPECT_LT(outcome.steps, STEPS_IN_TWO_MINUTES);
        // Both bots name the same winner and score, and the winner has reached 50 unless
        // a back column ended the match.
        EXPECT_EQ(outcome.player1Result, outcome.player2Result);
        if (!outcome.backColumnDown) {
            EXPECT_GE(std::max(outcome.score1, outcome.score2), 50);
        }
        lengths.push_back(outcome.steps);
    }
    std::sort(lengths.begin(), lengths.end());
    std::cout << "offline bot matches: shortest " << lengths.front() << ", median " << lengths[lengths.size() / 2]
              << ", longest " << lengths.back() << " steps\n";
    // Bots that hardly ever return the ball would end a match in a few hundred steps.
    EXPECT_GT(lengths[lengths.size() / 2], 900);
}

TEST(BotOfflineMatch, TheSameSeedsPlayTheSameMatch) {
    MatchOutcome first = playOfflineMatch(5, 6, STEPS_IN_TWO_MINUTES);
    MatchOutcome second = playOfflineMatch(5, 6, STEPS_IN_TWO_MINUTES);
    EXPECT_EQ(first.steps, second.steps);
    EXPECT_EQ(first.player1Result, second.player1Result);
}

}  // namespace
