#pragma once

// What a client really plays, for the Linux client and the Windows one under Wine alike:
// OpenAL Soft's wave back end writes the client's audio output to a file in real time, sox
// turns it into plain samples, and each sound must begin within 50 ms of the record that
// caused it. The client logs (TRAMBOLIX_SOUND_LOG) when its audio output started and when each
// sound's record arrived, on its own steady clock, so the file's sample offsets convert to
// those times.
//
//     std::ofstream(conf) << sound::waveBackEndConfig(wav);  // the client's ALSOFT_CONF
//     ... the client connects; the stand-in server seats it as player 2 ...
//     sound::playStartAndBrick(server, to);
//     sound::expectEachSoundOnTime(sound::readLog(logPath), sound::recordedSamples(wav));

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"
#include "TestServer.h"

namespace sound {

using namespace std::chrono_literals;

constexpr int RATE = 44100;                   // set below: 1.19's default output rate, not 1.24's
constexpr int SILENCE_LEVEL = 100;            // of 32767: OpenAL writes exact zeros when nothing plays
constexpr double QUIET_BEFORE_ONSET_MS = 15;  // a sound starts after at least this much silence
constexpr double ALLOWED_DELAY_MS = 50;
// The back end mixes in periods (set to 256 samples, 5.8 ms, in its configuration), each
// written once its time has passed, so a sound can land up to a period or two before the moment
// it was started, and more when its mixer thread wakes late and catches up (seen: up to 24 ms
// under Wine on a busy machine, 67 ms among a full test run beside builds; 100 is allowed).
// Earlier than that it is not this record's sound.
constexpr int PERIOD_SAMPLES = 256;
constexpr double PERIOD_MS = PERIOD_SAMPLES * 1000.0 / RATE;
constexpr double LATE_MIXER_WAKE_MS = 100;
constexpr double EARLIEST_ONSET_MS = -(2 * PERIOD_MS + LATE_MIXER_WAKE_MS);

// OpenAL Soft's configuration (the file ALSOFT_CONF names) that sends the output to `wavFile`,
// as the client's system spells the path.
inline std::string waveBackEndConfig(const std::string& wavFile) {
    return "[general]\ndrivers = wave\nfrequency = " + std::to_string(RATE) + "\nperiod_size = " +
           std::to_string(PERIOD_SAMPLES) + "\n[wave]\nfile = " + wavFile + "\n";
}

struct LoggedSound {
    std::string name;
    long long recordMicros;
};

struct SoundLog {
    long long audioStartMicros = -1;
    std::vector<LoggedSound> sounds;
};

inline SoundLog readLog(const std::string& path) {
    SoundLog log;
    std::ifstream in(path);
    std::string name;
    long long micros;
    while (in >> name >> micros) {
        if (name == "audio-start") log.audioStartMicros = micros;
        else log.sounds.push_back({name, micros});
    }
    return log;
}

// The wave file's samples, mixed to 16-bit mono (the back end writes 32-bit float stereo,
// which sox converts); nothing when sox fails, and then the test has failed.
inline std::vector<int16_t> recordedSamples(const std::string& wav) {
    const std::string raw = wav + ".raw";
    auto converted = ChildProcess::run(
        {"sox", "-V1", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", raw}, 20s);
    EXPECT_TRUE(converted.status && converted.status->exitedWith(0)) << "sox: " << converted.errors;
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    std::remove(raw.c_str());
    return samples;
}

// Sample indices where a sound begins after silence.
inline std::vector<size_t> onsets(const std::vector<int16_t>& samples) {
    std::vector<size_t> found;
    const size_t quiet = size_t(QUIET_BEFORE_ONSET_MS / 1000 * RATE);
    size_t silentRun = quiet;  // the file starts in silence
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) <= SILENCE_LEVEL) {
            ++silentRun;
            continue;
        }
        if (silentRun >= quiet) found.push_back(i);
        silentRun = 0;
    }
    return found;
}

inline long long steadyNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the two records with a sound left the stand-in server, on this process's steady clock.
struct SentRecords {
    long long startMicros;
    long long brickMicros;
};

// A seated player 2 (`to`) is shown 400 ms of silence, then the match's start, and 600 ms later
// a brick of its own wall breaks (a point for player 1); then half a second to let that sound
// play out.
inline SentRecords playStartAndBrick(TestServer& server, const RakNet::SystemAddress& to) {
    MatchState record = initialMatch(ID_ASSIGN_PLAYER2);
    server.sendRecord(record, to);
    server.collectFor(400ms);
    record.messageId = ID_MATCH_STATE;
    record.inPlay = 1;
    SentRecords sent{steadyNowMicros(), 0};
    server.sendRecord(record, to);
    server.collectFor(600ms);
    record.player2.brickAlive[0][0] = 0;
    record.player1.score = 1;
    sent.brickMicros = steadyNowMicros();
    server.sendRecord(record, to);
    server.collectFor(500ms);
    return sent;
}

// The start's sound and the brick's were logged, and each was heard within ALLOWED_DELAY_MS of
// its record, and nothing else was heard.
inline void expectEachSoundOnTime(const SoundLog& log, const std::vector<int16_t>& samples) {
    ASSERT_GE(log.audioStartMicros, 0) << "no audio-start line: did the wave back end open?";
    ASSERT_EQ(log.sounds.size(), 2u) << "one sound for the start and one for the brick";
    EXPECT_EQ(log.sounds[0].name, "start");
    EXPECT_EQ(log.sounds[1].name, "brick");
    ASSERT_GT(samples.size(), size_t(RATE)) << "the recording is shorter than a second";

    std::vector<size_t> heard = onsets(samples);
    ASSERT_EQ(heard.size(), log.sounds.size()) << "every sound played, and nothing else";
    for (size_t i = 0; i < heard.size(); ++i) {
        double recordMs = double(log.sounds[i].recordMicros - log.audioStartMicros) / 1000;
        double onsetMs = double(heard[i]) * 1000 / RATE;
        double delayMs = onsetMs - recordMs;
        testing::Test::RecordProperty(log.sounds[i].name + "_delay_ms", std::to_string(delayMs));
        EXPECT_LE(delayMs, ALLOWED_DELAY_MS) << log.sounds[i].name << " began " << delayMs << " ms after its record";
        EXPECT_GE(delayMs, EARLIEST_ONSET_MS)
            << log.sounds[i].name << " began before its record (" << delayMs << " ms)";
    }
}

}  // namespace sound
