#include "SoundSynth.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// One piece of a sound: a tone gliding from one pitch to another, or noise, with its own
// length and loudness; pieces follow each other.
struct Piece {
    double startHz;
    double endHz;  // equal to startHz for a steady tone; 0 for noise
    double ms;
    double level;  // 0 to 1, times SOUND_PEAK_LEVEL
    double decay;  // how fast the piece dies away: 0 steady, larger shorter
};

// A tone with a little of its octave for a brighter sound.
double tone(double phase) { return 0.8 * std::sin(phase) + 0.2 * std::sin(2 * phase); }

void appendPiece(std::vector<float>& out, const Piece& piece, uint32_t& noiseState) {
    const size_t n = size_t(piece.ms * SOUND_SAMPLE_RATE / 1000.0);
    const size_t fade = std::min(n / 2, size_t(SOUND_FADE_MS * SOUND_SAMPLE_RATE / 1000.0));
    double phase = 0;
    float lowPassed = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n);
        double value;
        if (piece.endHz == 0) {
            // A fixed generator, so the noise burst is the same on every start.
            noiseState = noiseState * 1664525u + 1013904223u;
            float white = float(noiseState >> 8) / float(1u << 24) * 2.0f - 1.0f;
            lowPassed += 0.35f * (white - lowPassed);  // softens the hiss
            value = lowPassed * 2.2;
        } else {
            const double hz = piece.startHz + (piece.endHz - piece.startHz) * t;
            phase += 2 * PI * hz / SOUND_SAMPLE_RATE;
            value = tone(phase);
        }
        double envelope = std::exp(-piece.decay * t);
        if (i < fade) envelope *= double(i) / double(fade);
        if (n - 1 - i < fade) envelope *= double(n - 1 - i) / double(fade);
        out.push_back(float(std::clamp(value, -1.0, 1.0) * envelope * piece.level));
    }
}

std::vector<Piece> piecesOf(SoundEvent event) {
    switch (event) {
    case SoundEvent::PaddleContact: return {{880, 880, 70, 1.0, 4}};
    case SoundEvent::BrickBroken: return {{0, 0, 110, 1.0, 5}, {1320, 1320, 40, 0.5, 3}};
    case SoundEvent::EdgeReached: return {{520, 180, 260, 1.0, 1.5}};
    case SoundEvent::MatchStart: return {{440, 440, 110, 0.9, 1}, {660, 660, 160, 1.0, 2}};
    case SoundEvent::MatchWon: return {{523, 523, 120, 0.9, 0.5}, {659, 659, 120, 0.9, 0.5},
                                       {784, 784, 120, 0.9, 0.5}, {1047, 1047, 320, 1.0, 2}};
    case SoundEvent::MatchLost: return {{392, 392, 180, 0.9, 0.5}, {330, 330, 180, 0.9, 0.5},
                                        {262, 200, 420, 1.0, 2}};
    }
    return {};
}

}  // namespace

std::vector<int16_t> synthesiseSound(SoundEvent event) {
    std::vector<float> mixed;
    uint32_t noiseState = 12345;
    for (const Piece& piece : piecesOf(event)) appendPiece(mixed, piece, noiseState);
    std::vector<int16_t> samples(mixed.size());
    for (size_t i = 0; i < mixed.size(); ++i)
        samples[i] = int16_t(std::lround(mixed[i] * SOUND_PEAK_LEVEL * 32767.0f));
    return samples;
}
