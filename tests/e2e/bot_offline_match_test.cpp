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
#include "MatchRules.h"
#include "BotDriver.h"
#include "Messages.h"

namespace {

constexpr int64_t NANOSECONDS_PER_FRAME = 1'000'000'000 / 60;
constexpr int STEPS_IN_THREE_MINUTES = 10800;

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
    // Balls that came back from behind player 2's paddle and bounced off its back, towards
    // the edge behind it again; and the most such bounces in one stay of the ball there.
    int backBounces2 = 0;
    int mostBackBouncesInOneStay = 0;
};

// The ball, coming back from behind player 2's paddle, bounced off the paddle's back.
bool bouncedOffTheBackOf2(const BallState& before, const MatchState& after) {
    const float back = after.player2.paddleX + PADDLE_WIDTH;
    return before.vx < 0 && before.x >= back - 1 && after.ball.vx > 0 &&
           ballTouchesBox(after.ball, after.player2.paddleX, after.player2.paddleY, PADDLE_WIDTH, PADDLE_HEIGHT);
}

// Match 0 of a server without network, fed with what the bots send, as the server's
// message handling does: positions into the sender's paddle, a start request restarts.
// With `player1Still`, player 1's paddle never moves from its starting place.
MatchOutcome playOfflineMatch(uint64_t seed1, uint64_t seed2, int stepLimit, bool player1Still = false) {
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
    PlayerState ignored = match.player1;  // where a still player 1's positions go
    int backBouncesThisStay = 0;
    for (int frame = 0; frame < stepLimit + 600; ++frame) {
        applySent(player1, player1Still ? ignored : match.player1);
        applySent(player2, match.player2);
        if (firstStep < 0 && match.inPlay) firstStep = frame;
        const BallState before = match.ball;
        server.stepMatches();
        // One stay behind the paddle lasts until the ball is back in front of it.
        if (match.ball.x < match.player2.paddleX) backBouncesThisStay = 0;
        if (match.inPlay && bouncedOffTheBackOf2(before, match)) {
            ++outcome.backBounces2;
            outcome.mostBackBouncesInOneStay = std::max(outcome.mostBackBouncesInOneStay, ++backBouncesThisStay);
        }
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

TEST(BotOfflineMatch, EveryMatchOfARangeOfSeedsEndsWithinThreeMinutesOfSteps) {
    std::vector<int> lengths;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        MatchOutcome outcome = playOfflineMatch(seed, seed * 7919 + 3, STEPS_IN_THREE_MINUTES);
        SCOPED_TRACE("seeds " + std::to_string(seed) + ", " + std::to_string(seed * 7919 + 3));
        ASSERT_FALSE(outcome.player1Result.empty()) << "no end after " << STEPS_IN_THREE_MINUTES << " steps, score "
                                                    << outcome.score1 << "-" << outcome.score2;
        EXPECT_LT(outcome.steps, STEPS_IN_THREE_MINUTES);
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

// A bot gets out of the way of a ball behind its paddle at once: it never bounces it back
// towards its own edge, and so it beats a player who never moves.
TEST(BotOfflineMatch, ABotAsPlayer2BeatsAPlayerWhoNeverMoves) {
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        MatchOutcome outcome = playOfflineMatch(1, seed, STEPS_IN_THREE_MINUTES, true);
        ASSERT_FALSE(outcome.player2Result.empty()) << "no end, score " << outcome.score1 << "-" << outcome.score2;
        EXPECT_GT(outcome.score2, outcome.score1) << outcome.player2Result;
        EXPECT_EQ(outcome.player2Result.rfind("P2 WINS", 0), 0u) << outcome.player2Result;
        // A ball behind the paddle may touch its back once, on a return no paddle could clear in
        // time; it is never held there.
        EXPECT_LE(outcome.mostBackBouncesInOneStay, 1) << outcome.backBounces2 << " in all";
    }
}

TEST(BotOfflineMatch, TheSameSeedsPlayTheSameMatch) {
    MatchOutcome first = playOfflineMatch(5, 6, STEPS_IN_THREE_MINUTES);
    MatchOutcome second = playOfflineMatch(5, 6, STEPS_IN_THREE_MINUTES);
    EXPECT_EQ(first.steps, second.steps);
    EXPECT_EQ(first.player1Result, second.player1Result);
}

}  // namespace
