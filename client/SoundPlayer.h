#pragma once

// Plays the game's sounds through SFML's audio module (OpenAL). Opening finds out whether
// there is an audio device at all; without one nothing is created and nothing plays.

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <SFML/Audio.hpp>

#include "SoundEvents.h"

class SoundPlayer {
public:
    // Synthesises every sound and opens the audio device. Null when there is no device; the
    // audio library's own complaints are kept off the console. With `logPath` set, each
    // played sound is written there with the steady-clock time of its record (a test hook).
    static std::unique_ptr<SoundPlayer> open(const std::string& logPath = "");

    ~SoundPlayer();

    // Starts the sound of each event; an event whose sound still plays starts it again.
    // `recordTime` is when the record behind them arrived (for the log).
    void play(SoundEventSet events, std::chrono::steady_clock::time_point recordTime);

    std::array<sf::SoundBuffer, SOUND_EVENT_COUNT> buffers;
    std::array<sf::Sound, SOUND_EVENT_COUNT> voices;  // one each, so sounds of different events overlap
    std::FILE* log = nullptr;

private:
    SoundPlayer() = default;
};

// What the client says when open() finds no audio device.
constexpr const char* NO_SOUND_LINE = "no audio device; playing without sound";

// Microseconds of the steady clock, as the sound log writes them.
long long steadyMicros(std::chrono::steady_clock::time_point t);
