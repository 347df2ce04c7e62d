// What the client really plays: OpenAL Soft's wave back end writes the client's audio output
// to a file in real time, sox turns it into plain samples, and each sound must begin within
// 50 ms of the record that caused it. The client logs (TRAMBOLIX_SOUND_LOG) when its audio
// output started and when each sound's record arrived, on the steady clock, so the file's
// sample offsets convert to those times.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientProgram.h"
#include "Process.h"
#include "TestServer.h"
#include "Xvfb.h"

namespace {

using namespace std::chrono_literals;

constexpr double RATE = 44100;             // the wave back end's default output rate
constexpr int SILENCE_LEVEL = 100;         // of 32767: OpenAL writes exact zeros when nothing plays
constexpr double QUIET_BEFORE_ONSET_MS = 15;  // a sound starts after at least this much silence
constexpr double ALLOWED_DELAY_MS = 50;
// The back end mixes in periods (set to 256 samples, 5.8 ms, in its configuration below), each
// written once its time has passed, so a sound can land up to a period or two before the moment
// it was started; earlier than that it is not this record's sound.
constexpr int PERIOD_SAMPLES = 256;
constexpr double PERIOD_MS = PERIOD_SAMPLES / RATE * 1000;

std::string scratchDir() {
    std::string dir = testing::TempDir() + "trambolix-sound-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

struct LoggedSound {
    std::string name;
    long long recordMicros;
};

struct SoundLog {
    long long audioStartMicros = -1;
    std::vector<LoggedSound> sounds;
};

SoundLog readLog(const std::string& path) {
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

// Sample indices where a sound begins after silence, in 16-bit mono samples.
std::vector<size_t> onsets(const std::vector<int16_t>& samples) {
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

long long steadyNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(ClientSound, EachSoundStartsWithin50MsOfItsRecord) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    auto sox = ChildProcess::run({"sox", "--version"}, 10s);
    ASSERT_TRUE(sox.status && sox.status->exitedWith(0)) << "sox is needed (Debian package sox)";

    const std::string dir = scratchDir();
    const std::string conf = dir + "/alsoft.conf", wav = dir + "/out.wav", raw = dir + "/out.raw",
                      logPath = dir + "/sounds.log";
    std::ofstream(conf) << "[general]\ndrivers = wave\nperiod_size = " << PERIOD_SAMPLES << "\n[wave]\nfile = " << wav
                        << "\n";

    std::unique_ptr<XvfbDisplay> xvfb;
    try {
        xvfb = std::make_unique<XvfbDisplay>();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    TestServer server;
    ASSERT_TRUE(server.started);
    ChildProcess::Options options = clientOptions(xvfb->display());
    options.environment.push_back({"ALSOFT_CONF", conf});
    options.environment.push_back({"TRAMBOLIX_SOUND_LOG", logPath});
    ChildProcess client({CLIENT, "127.0.0.1", "--port", std::to_string(server.port)}, options);

    auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
    ASSERT_TRUE(incoming) << "the client did not connect";
    const RakNet::SystemAddress to = incoming->sender;
    MatchState record = initialMatch(ID_ASSIGN_PLAYER2);
    server.sendRecord(record, to);
    server.collectFor(400ms);  // seated and drawing, in silence

    // The match starts; later player 2's back brick breaks, a point for player 1.
    record.messageId = ID_MATCH_STATE;
    record.inPlay = 1;
    long long startSent = steadyNowMicros();
    server.sendRecord(record, to);
    server.collectFor(600ms);
    record.player2.brickAlive[0][0] = 0;
    record.player1.score = 1;
    long long brickSent = steadyNowMicros();
    server.sendRecord(record, to);
    server.collectFor(500ms);
    client.sendSignal(SIGTERM);
    client.waitForExit(5s);

    SoundLog log = readLog(logPath);
    ASSERT_GE(log.audioStartMicros, 0) << "no audio-start line: did the wave back end open?";
    ASSERT_EQ(log.sounds.size(), 2u) << "one sound for the start and one for the brick";
    EXPECT_EQ(log.sounds[0].name, "start");
    EXPECT_EQ(log.sounds[1].name, "brick");
    EXPECT_GE(log.sounds[0].recordMicros, startSent) << "the record came after it was sent";
    EXPECT_GE(log.sounds[1].recordMicros, brickSent);

    auto converted = ChildProcess::run({"sox", "-V1", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c",
                                        "1", raw},
                                       20s);
    ASSERT_TRUE(converted.status && converted.status->exitedWith(0)) << "sox: " << converted.errors;
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    ASSERT_GT(samples.size(), size_t(RATE)) << "the recording is shorter than a second";

    std::vector<size_t> heard = onsets(samples);
    ASSERT_EQ(heard.size(), log.sounds.size()) << "every sound played, and nothing else";
    for (size_t i = 0; i < heard.size(); ++i) {
        double recordMs = double(log.sounds[i].recordMicros - log.audioStartMicros) / 1000;
        double onsetMs = double(heard[i]) / RATE * 1000;
        double delayMs = onsetMs - recordMs;
        testing::Test::RecordProperty(log.sounds[i].name + "_delay_ms", std::to_string(delayMs));
        EXPECT_LE(delayMs, ALLOWED_DELAY_MS) << log.sounds[i].name << " began " << delayMs << " ms after its record";
        EXPECT_GE(delayMs, -2 * PERIOD_MS - 5)
            << log.sounds[i].name << " began before its record (" << delayMs << " ms)";
    }
    std::remove(conf.c_str());
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    std::remove(logPath.c_str());
    ::rmdir(dir.c_str());
}

// Without an audio device the client says so in one line and plays on; muted it says nothing.
// A wave back end that cannot create its file is a device that does not open, on any machine.
TEST(ClientSound, WithoutAnAudioDeviceOneLineAndPlayOn) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    const std::string dir = scratchDir();
    const std::string conf = dir + "/no-device.conf";
    std::ofstream(conf) << "[general]\ndrivers = wave\n[wave]\nfile = " << dir << "/missing-folder/out.wav\n";
    std::unique_ptr<XvfbDisplay> xvfb;
    try {
        xvfb = std::make_unique<XvfbDisplay>();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const struct {
        bool mute;
        std::vector<std::string> expectedLines;
    } cases[] = {
        {false, {"trambolix-client: no audio device; playing without sound"}},
        {true, {}},
    };
    for (const auto& c : cases) {
        TestServer server;
        ASSERT_TRUE(server.started);
        ChildProcess::Options options = clientOptions(xvfb->display());
        options.environment.push_back({"ALSOFT_CONF", conf});
        std::vector<std::string> argv{CLIENT, "127.0.0.1", "--port", std::to_string(server.port)};
        if (c.mute) argv.push_back("--mute");
        ChildProcess client(argv, options);
        auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
        ASSERT_TRUE(incoming) << "the client did not connect";
        server.sendRecord(initialMatch(ID_ASSIGN_PLAYER1), incoming->sender);
        int positions = 0;
        auto fifthPosition = [&](const ReceivedMessage& m) { return isPaddlePosition(m) && ++positions == 5; };
        EXPECT_TRUE(server.waitFor(fifthPosition, 10s)) << "the client does not play on";
        EXPECT_TRUE(client.running());
        client.sendSignal(SIGTERM);
        client.waitForExit(5s);
        std::vector<std::string> lines;
        while (auto line = client.readErrorLine(500ms))
            if (*line != "Setting vertical sync not supported") lines.push_back(*line);  // SFML's, under Xvfb
        EXPECT_EQ(lines, c.expectedLines) << (c.mute ? "muted" : "not muted");
        std::optional<std::string> out;
        while ((out = client.readLine(100ms))) EXPECT_EQ(out->find("audio"), std::string::npos) << *out;
    }
    std::remove(conf.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
