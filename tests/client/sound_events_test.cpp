// Sounds read off successive match records: contacts, bricks, edges, starts and ends, also
// across records that skip simulation steps.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "SoundEvents.h"

namespace {

using E = SoundEvent;

// A match in play: the ball mid-field going right, every brick standing, scores 10 and 12.
MatchState inPlayRecord() {
    MatchState rec;
    // Clears what is not set below, so gameOver and the hit latch start at 0 and two records built
    // here differ only where a case changes them.
    std::memset(&rec, 0, sizeof rec);
    rec.messageId = 138;
    rec.inPlay = 1;
    rec.player1.paddleX = 200;
    rec.player1.paddleY = 334;
    rec.player2.paddleX = 804;
    rec.player2.paddleY = 334;
    std::memset(rec.player1.brickAlive, 1, sizeof rec.player1.brickAlive);
    std::memset(rec.player2.brickAlive, 1, sizeof rec.player2.brickAlive);
    rec.player1.score = 10;
    rec.player2.score = 12;
    rec.ball = {502, 374, 7, 0, 0, {}};
    return rec;
}

// Lets the table name its expected events in one expression; cases that should stay silent use {}
// instead.
SoundEventSet setOf(std::initializer_list<E> events) {
    SoundEventSet set;
    for (E e : events) set.add(e);
    return set;
}

std::string describe(SoundEventSet set) {
    std::string text;
    // Turns each index back into an event, which relies on the enumerators running from 0 to
    // SOUND_EVENT_COUNT - 1 without gaps.
    for (int e = 0; e < SOUND_EVENT_COUNT; ++e)
        if (set.has(E(e))) text += std::string(text.empty() ? "" : ",") + soundEventName(E(e));
    return text.empty() ? "(none)" : text;
}

// Sets only the horizontal place and speed. The vertical ones keep the values of inPlayRecord(),
// so a case about angles has to set vy itself.
void ball(MatchState& r, float x, float vx) {
    r.ball.x = x;
    r.ball.vx = vx;
}

// One pair of records and the sounds it should give. The change function receives two identical
// in-play records and edits them into the earlier and the later one; whatever it leaves alone is
// equal in both. The seat matters for the end of a match, where the same pair is a win for one
// player and a loss for the other.
struct Case {
    const char* what;
    std::function<void(MatchState& before, MatchState& after)> change;
    bool isPlayer1;
    SoundEventSet expected;
};

TEST(SoundEvents, FromRecordPairs) {
    const Case cases[] = {
        {"the ball flies on", [](MatchState& b, MatchState& a) { ball(b, 500, 7); ball(a, 514, 7); }, true, {}},
        {"turned at player 2's paddle",
         [](MatchState& b, MatchState& a) { ball(b, 778, 7); ball(a, 781, -7.2f); }, true, setOf({E::PaddleContact})},
        {"turned at player 1's paddle, seen two steps later",
         [](MatchState& b, MatchState& a) { ball(b, 236, -9); ball(a, 227, 9.2f); }, false, setOf({E::PaddleContact})},
        {"turned at a paddle at top speed, three steps later",
         [](MatchState& b, MatchState& a) { ball(b, 230, -12); ball(a, 256, 12); }, true, setOf({E::PaddleContact})},
        {"bounced twice off one paddle within a pair: still going left, at a new angle",
         [](MatchState& b, MatchState& a) {
             // The horizontal direction never flips between these records, so a sign check on vx
             // would miss the contact. What shows it is the new angle, with vy going from 0.17 to
             // 4.51, and the total speed, which rises from about 6.45 to 6.85, while the ball is
             // near player 1's paddle at x 200.
             ball(b, 234, -6.45f); b.ball.vy = 0.17f;
             ball(a, 220, -5.15f); a.ball.vy = 4.51f;
         }, true, setOf({E::PaddleContact})},
        {"off the top edge beside a paddle: only the vertical direction turned",
         [](MatchState& b, MatchState& a) { ball(b, 240, -7); b.ball.vy = -3; ball(a, 233, -7); a.ball.vy = 3; },
         true, {}},
        {"turned mid-field is no contact",
         [](MatchState& b, MatchState& a) { ball(b, 500, 7); ball(a, 495, -7); }, true, {}},
        {"player 2's brick broken: a point for player 1",
         [](MatchState& b, MatchState& a) {
             // The ball turns here as well, but at x 925 to 940, well behind player 2's paddle at
             // 804, so the turn must not be reported as a paddle contact.
             ball(b, 940, 8); ball(a, 925, -8.2f);
             a.player2.brickAlive[2][1] = 0;
             a.player1.score += 1;
         }, true, setOf({E::BrickBroken})},
        {"player 1's brick broken, two steps later",
         [](MatchState& b, MatchState& a) {
             ball(b, 80, -8); ball(a, 104, 8.2f);
             a.player1.brickAlive[5][2] = 0;
             a.player2.score += 1;
         }, false, setOf({E::BrickBroken})},
        {"a flag from 1 to another value hides the brick too",
         [](MatchState&, MatchState& a) { a.player1.brickAlive[0][0] = 7; a.player2.score += 1; }, true,
         setOf({E::BrickBroken})},
        {"two bricks in one pair are no edge",
         [](MatchState&, MatchState& a) {
             // The score rises by 2 and two flags drop, so the bricks account for all of it.
             // Several bricks in one pair still give a single BrickBroken, as the result is a set.
             a.player2.brickAlive[0][2] = 0;
             a.player2.brickAlive[1][2] = 0;
             a.player1.score += 2;
         }, true, setOf({E::BrickBroken})},
        {"three bricks in one pair are no edge either",
         [](MatchState&, MatchState& a) {
             // A rise of 3 is also what an edge gives, so the score alone cannot tell the two
             // apart. Three dropped flags explain all 3 points and leave nothing for an edge.
             a.player2.brickAlive[0][2] = 0;
             a.player2.brickAlive[1][2] = 0;
             a.player2.brickAlive[2][2] = 0;
             a.player1.score += 3;
         }, true, setOf({E::BrickBroken})},
        {"three bricks of player 1's wall are no edge",
         [](MatchState&, MatchState& a) {
             // The mirror of the case above: player 1's wall pays player 2, so each wall has to be
             // matched with the other player's score.
             a.player1.brickAlive[0][1] = 0;
             a.player1.brickAlive[1][1] = 0;
             a.player1.brickAlive[2][1] = 0;
             a.player2.score += 3;
         }, false, setOf({E::BrickBroken})},
        {"the right edge: 3 for player 1, the ball turned",
         [](MatchState& b, MatchState& a) { ball(b, 998, 9); ball(a, 1007, -9); a.player1.score += 3; }, true,
         setOf({E::EdgeReached})},
        {"the left edge and a brick within one pair",
         [](MatchState& b, MatchState& a) {
             // Four points and one dropped flag: 4 - 1 = 3 remain, which is the edge. Both sounds
             // are due from the one pair.
             ball(b, 12, -9); ball(a, 3, 9.2f);
             a.player1.brickAlive[3][0] = 0;
             a.player2.score += 4;
         }, true, setOf({E::BrickBroken, E::EdgeReached})},
        {"the match starts",
         [](MatchState& b, MatchState& a) { b.inPlay = 0; b.player1.score = b.player2.score = 0;
                                            // The scores are 0 in both records, so the change of
                                            // inPlay from 0 to 1 is the only sign of the start.
                                            a.player1.score = a.player2.score = 0; }, true,
         setOf({E::MatchStart})},
        {"restarted while running: scores and bricks back, the ball served again",
         [](MatchState& b, MatchState& a) {
             // Both records are in play, so the start has to be read from scores that fall and a
             // brick that returns. The ball also goes from leftward at 230 to rightward at 509,
             // which is a new serve and must not sound like a contact.
             b.player1.score = 20; b.player2.score = 14;
             b.player2.brickAlive[4][2] = 0;
             ball(b, 230, -9);
             a.player1.score = a.player2.score = 0;
             ball(a, 509, 7);
         }, true, setOf({E::MatchStart})},
        {"restarted at 0 to 0: only the bricks show it",
         [](MatchState& b, MatchState& a) {
             // With all scores at 0 nothing falls; the one flag going from 0 back to 1 has to be
             // enough.
             b.player1.score = b.player2.score = a.player1.score = a.player2.score = 0;
             b.player1.brickAlive[2][2] = 0;
         }, false, setOf({E::MatchStart})},
        {"player 1 wins with a brick, heard by player 1",
         [](MatchState& b, MatchState& a) {
             // The later record is no longer in play, yet the brick that brought the score from 49
             // to 50 must still be heard along with the win.
             b.player1.score = 49; b.player2.score = 30;
             a.player1.score = 50; a.player2.score = 30;
             a.player2.brickAlive[0][2] = 0;
             a.inPlay = 0; a.gameOver = 1;
         }, true, setOf({E::BrickBroken, E::MatchWon})},
        {"the same end heard by player 2",
         [](MatchState& b, MatchState& a) {
             // The same pair of records as in the case before; only the seat differs, which turns
             // MatchWon into MatchLost.
             b.player1.score = 49; b.player2.score = 30;
             a.player1.score = 50; a.player2.score = 30;
             a.player2.brickAlive[0][2] = 0;
             a.inPlay = 0; a.gameOver = 1;
         }, false, setOf({E::BrickBroken, E::MatchLost})},
        {"player 2 wins at the edge",
         [](MatchState& b, MatchState& a) {
             // From 48 to 51 with no flag dropped is the edge's 3 points, in the same pair that
             // ends the match.
             b.player1.score = 30; b.player2.score = 48;
             a.player1.score = 30; a.player2.score = 51;
             ball(b, 4, -9); ball(a, -5, 9);
             a.inPlay = 0; a.gameOver = 1;
         }, false, setOf({E::EdgeReached, E::MatchWon})},
        {"equal scores at the end are player 2's win",
         [](MatchState& b, MatchState& a) {
             // Player 1's broken brick lifts player 2 from 19 to 20, level with player 1. A tie
             // goes to player 2, so player 1's seat hears a loss.
             b.player1.score = a.player1.score = 20;
             b.player2.score = 19; a.player2.score = 20;
             a.player1.brickAlive[0][0] = 0;
             a.inPlay = 0; a.gameOver = 1;
         }, true, setOf({E::BrickBroken, E::MatchLost})},
        {"an ended match stays ended",
         [](MatchState& b, MatchState& a) {
             // gameOver is set in both records, so there is no change to report; otherwise the end
             // would sound again with each further record.
             b.inPlay = a.inPlay = 0;
             b.gameOver = a.gameOver = 1;
             b.player1.score = a.player1.score = 50;
         }, true, {}},
        {"a new match after an end, the old flag still set",
         [](MatchState& b, MatchState& a) {
             // gameOver stays 1 in both records while inPlay goes from 0 to 1, so the start cannot
             // depend on that flag being cleared, nor may the leftover flag bring a win or loss.
             b.inPlay = 0; b.gameOver = a.gameOver = 1;
             b.player1.score = 50;
             a.player1.score = a.player2.score = 0;
         }, true, setOf({E::MatchStart})},
        {"while waiting nothing counts, not even a turned ball",
         [](MatchState& b, MatchState& a) { b.inPlay = a.inPlay = 0; ball(b, 785, 7); ball(a, 785, -7); }, true, {}},
    };
    for (const Case& c : cases) {
        // Both records are built anew for each case, so no edit carries over into the next one.
        MatchState before = inPlayRecord();
        MatchState after = inPlayRecord();
        c.change(before, after);
        SoundEventSet got = soundEventsBetween(before, after, c.isPlayer1);
        EXPECT_EQ(got, c.expected) << c.what << ": got " << describe(got) << ", want " << describe(c.expected);
    }
}

// The second argument of observe() numbers the record. A number already seen must give nothing,
// and a new one is compared with the last record observed, even when numbers in between were
// skipped.
TEST(SoundEvents, CuesHandEachNewRecordsEventsOutOnce) {
    SoundCues cues;
    MatchState waiting = inPlayRecord();
    waiting.inPlay = 0;
    MatchState started = inPlayRecord();

    EXPECT_TRUE(cues.observe(waiting, 1, true).empty()) << "the first record has nothing to compare with";
    EXPECT_TRUE(cues.observe(waiting, 1, true).empty());
    EXPECT_EQ(cues.observe(started, 2, true), setOf({E::MatchStart}));
    EXPECT_TRUE(cues.observe(started, 2, true).empty()) << "the same record again";
    EXPECT_TRUE(cues.observe(started, 3, true).empty()) << "a new record that changed nothing";
    // Two records in one frame: the frame sees the last one, compared with the one before them.
    MatchState ended = inPlayRecord();
    // Passed as number 5 after number 3, so the end has to be found against record 3; number 4
    // never reaches the cues.
    ended.inPlay = 0;
    ended.gameOver = 1;  // at 10 to 12: player 2's win
    EXPECT_EQ(cues.observe(ended, 5, true), setOf({E::MatchLost}));
}

}  // namespace
