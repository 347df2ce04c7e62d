#pragma once

// The game's sounds, made at start-up from tones and noise with envelopes: 16-bit mono
// samples that the sound player hands to SFML. Plain numbers, so they are tested without audio.

#include <cstdint>
#include <vector>

#include "SoundEvents.h"

constexpr unsigned SOUND_SAMPLE_RATE = 44100;
// The loudest a sound gets, as a share of full scale: leaves headroom when sounds overlap.
constexpr float SOUND_PEAK_LEVEL = 0.5f;
// Every sound rises from and falls back to silence over at least this long, so it never clicks.
constexpr float SOUND_FADE_MS = 4;

// The samples of one event's sound; the same every time.
std::vector<int16_t> synthesiseSound(SoundEvent event);
