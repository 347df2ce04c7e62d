#pragma once

// What the frame loop plays the game's sounds through. The Linux build plays them through
// SFML's audio module (SoundPlayer); a build without it (Windows, for now) has none.

#include <chrono>
#include <memory>
#include <string>

#include "SoundEvents.h"

class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Starts the sound of each event; `recordTime` is when the record behind them arrived.
    virtual void play(SoundEventSet events, std::chrono::steady_clock::time_point recordTime) = 0;
};

// The sounds, ready to play; null when they cannot play here, and then NO_SOUND_LINE says
// why. With `logPath` set, each played sound is written there (a test hook).
std::unique_ptr<SoundOutput> openSoundOutput(const std::string& logPath);
extern const char* const NO_SOUND_LINE;
