// The synthesised sounds: how long, how loud, and silent at both ends so they never click.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "SoundSynth.h"

namespace {

// Measures the generated samples directly, without playing them. For each event the first test
// compares duration, peak and the level at both ends with limits, using peakOf() on the whole
// sound and on a short stretch at each end. The second generates each sound twice to see that it
// repeats exactly, and collects them all to see that no two are alike.
int peakOf(const std::vector<int16_t>& s, size_t from, size_t to) {
    int peak = 0;
    for (size_t i = from; i < to && i < s.size(); ++i) peak = std::max(peak, std::abs(int(s[i])));
    return peak;
}

struct Case {
    SoundEvent event;
    double minMs, maxMs;  // a short cue; the match's end may be longer
};

TEST(SoundSynth, EachSoundIsShortLoudEnoughAndSilentAtTheEnds) {
    const Case cases[] = {
        {SoundEvent::PaddleContact, 40, 120},  {SoundEvent::BrickBroken, 60, 200},
        {SoundEvent::EdgeReached, 150, 400},   {SoundEvent::MatchStart, 150, 400},
        {SoundEvent::MatchWon, 400, 1000},     {SoundEvent::MatchLost, 400, 1000},
    };
    const int fullScale = 32767;
    // The conversion to int cuts off the fraction, so 1 is added to keep a peak that was rounded
    // up within the limit.
    const int ceiling = int(SOUND_PEAK_LEVEL * fullScale) + 1;
    const size_t edge = SOUND_SAMPLE_RATE / 2000;  // half a millisecond
    for (const Case& c : cases) {
        std::vector<int16_t> s = synthesiseSound(c.event);
        const char* name = soundEventName(c.event);
        double ms = 1000.0 * double(s.size()) / SOUND_SAMPLE_RATE;
        EXPECT_GE(ms, c.minMs) << name;
        EXPECT_LE(ms, c.maxMs) << name;
        // Shorter sounds have already failed the length check; going on would make the two end
        // stretches overlap, or call front() on an empty vector.
        if (s.size() < 2 * edge) continue;
        int peak = peakOf(s, 0, s.size());
        EXPECT_GE(peak, ceiling / 2) << name << ": too quiet";
        EXPECT_LE(peak, ceiling) << name << ": louder than the headroom allows";
        EXPECT_LE(std::abs(int(s.front())), fullScale / 100) << name << " starts with a click";
        EXPECT_LE(std::abs(int(s.back())), fullScale / 100) << name << " ends with a click";
        // Measured against the sound's own peak: one that peaks at 20000 may reach 4000 in its
        // first half millisecond.
        EXPECT_LE(peakOf(s, 0, edge), peak / 5) << name << ": no fade in";
        EXPECT_LE(peakOf(s, s.size() - edge, s.size()), peak / 5) << name << ": no fade out";
    }
}

TEST(SoundSynth, SoundsAreTheSameOnEveryStartAndDifferFromEachOther) {
    std::set<std::vector<int16_t>> distinct;
    for (int e = 0; e < SOUND_EVENT_COUNT; ++e) {
        std::vector<int16_t> s = synthesiseSound(SoundEvent(e));
        // Any randomness or state kept between calls would make the second result differ.
        EXPECT_EQ(s, synthesiseSound(SoundEvent(e))) << soundEventName(SoundEvent(e));
        distinct.insert(s);
    }
    EXPECT_EQ(distinct.size(), size_t(SOUND_EVENT_COUNT)) << "the winner's sound differs from the loser's, and so on";
}

}  // namespace
