#pragma once

// The game's sounds, read off two successive match records: nothing on the wire says "a
// contact happened", so the client compares what it received. Records come 30 times a second
// while the server steps 60 times, so one pair may span two or more steps.

#include <cstdint>

#include "MatchState.h"

enum class SoundEvent : uint8_t { PaddleContact, BrickBroken, EdgeReached, MatchStart, MatchWon, MatchLost };
constexpr int SOUND_EVENT_COUNT = 6;

// A name for logs and test output.
const char* soundEventName(SoundEvent event);

// The events of one record pair: a small set, no allocation.
struct SoundEventSet {
    uint8_t bits = 0;
    void add(SoundEvent e) { bits = uint8_t(bits | (1u << unsigned(e))); }
    bool has(SoundEvent e) const { return (bits >> unsigned(e)) & 1u; }
    bool empty() const { return bits == 0; }
    bool operator==(const SoundEventSet&) const = default;
};

// Points the server gives for the ball reaching the far edge; a score rising by this much
// more than the bricks explain is an edge.
constexpr int32_t EDGE_SCORE_POINTS = 3;
// Steps of the ball a record pair may span and still count a flip as a paddle contact:
// records come every second step, one may be late or lost.
constexpr float CONTACT_REACH_STEPS = 3;

// What happened between `before` and `after`, as seen by the player on the given seat
// (the winner's sound is the own player's win).
SoundEventSet soundEventsBetween(const MatchState& before, const MatchState& after, bool isPlayer1);

// Follows the client's received records and hands out each new pair's events once.
class SoundCues {
public:
    // `latest` is the last record received and `count` how many have come so far; the first
    // record seen only becomes the one to compare with.
    SoundEventSet observe(const MatchState& latest, uint32_t count, bool isPlayer1);

    MatchState previous{};
    uint32_t seenCount = 0;
    bool primed = false;
};
