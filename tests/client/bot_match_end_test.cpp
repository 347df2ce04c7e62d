// How the headless bot tells that a match has finished and how it names the result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePeer.h"
#include "BotDriver.h"
#include "Settings.h"

namespace {

// All other fields are zero, the bricks included, so both walls count as fully broken unless a
// test sets them up.
MatchState record(bool inPlay, bool gameOver, int score1 = 0, int score2 = 0) {
    MatchState r{};
    r.inPlay = inPlay;
    r.gameOver = gameOver;
    r.player1.score = score1;
    r.player2.score = score2;
    return r;
}

TEST(MatchResultLine, NamesPlayer1OnlyWhenItsScoreIsHigherAndPutsTheWinnerFirst) {
    EXPECT_EQ(matchResultLine(record(false, true, 52, 30)), "P1 WINS 52-30");
    EXPECT_EQ(matchResultLine(record(false, true, 37, 50)), "P2 WINS 50-37");
    // Equal scores are not higher for player 1, so a tie is named as player 2's win.
    EXPECT_EQ(matchResultLine(record(false, true, 50, 50)), "P2 WINS 50-50");
}

struct WatchCase {
    const char* name;
    std::vector<MatchState> records;  // as the client holds them, frame after frame
    int finished;
};

TEST(MatchEndWatch, CountsAMatchOnlyWhenItGoesFromInPlayToGameOver) {
    const MatchState waiting = record(false, false);
    const MatchState running = record(true, false, 10, 20);
    const MatchState over = record(false, true, 30, 50);
    // Player 2 asked for the next match: inPlay set locally while the server's last record says over.
    const MatchState askedAfterOver = record(true, true, 30, 50);
    // In the fifth case running to over counts once. The next record has both flags set, and the
    // step from it back to over must not count again, so the total stays 1. The second case of
    // repeated play needs a plain in-play record between the two ends to reach 2.
    const WatchCase cases[] = {
        {"one whole match", {waiting, running, running, over, over}, 1},
        {"never started", {waiting, waiting}, 0},
        {"joined a match that had already ended", {over, over, waiting}, 0},
        {"still running", {waiting, running, running}, 0},
        {"the next start does not end the match again", {running, over, askedAfterOver, over, running, running}, 1},
        {"two matches", {running, over, waiting, running, over}, 2},
    };
    for (const WatchCase& c : cases) {
        // A watch remembers earlier records, so each case starts with a new one.
        MatchEndWatch watch;
        for (const MatchState& r : c.records) watch.observe(r);
        EXPECT_EQ(watch.finished, c.finished) << c.name;
    }
}

TEST(MatchEndWatch, GivesTheResultLineOnTheFrameTheMatchEnds) {
    MatchEndWatch watch;
    EXPECT_FALSE(watch.observe(record(true, false, 40, 48)));
    std::optional<std::string> line = watch.observe(record(false, true, 40, 51));
    // Stops the test here when there is no line, because the next check dereferences it.
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "P2 WINS 51-40");
    // The same record again gives nothing: the line comes once per match, not on every frame that
    // shows game over.
    EXPECT_FALSE(watch.observe(record(false, true, 40, 51)));
}

TEST(BackColumnLines, NameEachPlayerWhoseBackColumnIsAllBroken) {
    MatchState r = record(false, true, 40, 31);
    // record() leaves every brick at 0, which would report both columns as down, so the walls are
    // built up first.
    for (auto* player : {&r.player1, &r.player2})
        for (auto& row : player->brickAlive)
            for (uint8_t& brick : row) brick = 1;
    EXPECT_TRUE(backColumnLines(r).empty());
    for (auto& row : r.player2.brickAlive) row[0] = 0;
    EXPECT_EQ(backColumnLines(r), std::vector<std::string>{"Player 2's back column is down"});
    // Row 3 keeps column 0 standing while all of column 1 is broken. No line may come from a
    // partly broken back column or from a fully broken column beside it.
    r.player2.brickAlive[3][0] = 1;  // one brick of the column still stands
    for (auto& row : r.player2.brickAlive) row[1] = 0;
    EXPECT_TRUE(backColumnLines(r).empty());
}

// The driver's verdict after each frame, on a client whose peer the test controls.
class BotDriverVerdict : public ::testing::Test {
protected:
    // Declared before the client, which is given its address: members are destroyed in reverse
    // order, so the peer outlives the client.
    FakePeer peer;
    GameClient client{"0", "localhost", "200", DEFAULT_PASSWORD, &peer};
};

TEST_F(BotDriverVerdict, EndsWithStatus0OnceItsMatchesAreFinished) {
    // The second argument is the number of matches to finish. The frames below end one of two, so
    // each must still give no verdict.
    BotDriver bot(1, 2);
    const MatchState frames[] = {record(true, false), record(false, true, 50, 3), record(true, false),
                                 record(true, false, 20, 10)};
    for (const MatchState& r : frames) {
        client.state = r;
        EXPECT_EQ(bot.afterFrame(client), std::nullopt);
    }
    client.state = record(false, true, 20, 51);
    // An empty optional does not equal 0, so this also proves that a verdict was given.
    EXPECT_EQ(bot.afterFrame(client), 0);
}

TEST_F(BotDriverVerdict, PlaysOnWithoutALimit) {
    // A limit of 0 means no limit.
    BotDriver bot(1, 0);
    for (int match = 0; match < 5; ++match) {
        client.state = record(true, false);
        EXPECT_EQ(bot.afterFrame(client), std::nullopt);
        client.state = record(false, true, 50, 0);
        EXPECT_EQ(bot.afterFrame(client), std::nullopt);
    }
    // Shows that the five ends were noticed, so the missing verdicts above do not come from missed
    // matches.
    EXPECT_EQ(bot.watch.finished, 5);
}

TEST_F(BotDriverVerdict, EndsWithStatus1WhenTheConnectionIsGone) {
    for (uint8_t id : {uint8_t(ID_CONNECTION_LOST), uint8_t(ID_DISCONNECTION_NOTIFICATION)}) {
        BotDriver bot(1, 1);
        // The match is still in play and none has finished, so the status can only come from the
        // packet identifier.
        client.state = record(true, false);
        client.packetIdentifier = id;
        EXPECT_EQ(bot.afterFrame(client), 1) << int(id);
    }
}

}  // namespace
