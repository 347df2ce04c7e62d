// What the Linux client really plays, heard through OpenAL Soft's wave back end
// (SoundRecording.h); without an audio device it says so in one line, muted nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ClientProgram.h"
#include "Process.h"
#include "SoundRecording.h"
#include "TestServer.h"
#include "Xvfb.h"

namespace {

using namespace std::chrono_literals;

// The process id keeps parallel runs apart, while both tests of one process get the same path. The
// result of mkdir is not looked at, so a folder that already exists is simply used again.
std::string scratchDir() {
    std::string dir = testing::TempDir() + "trambolix-sound-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

TEST(ClientSound, EachSoundStartsWithin50MsOfItsRecord) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    // A missing sox fails the test, whereas a client that was not built only skips it.
    auto sox = ChildProcess::run({"sox", "--version"}, 10s);
    ASSERT_TRUE(sox.status && sox.status->exitedWith(0)) << "sox is needed (Debian package sox)";

    const std::string dir = scratchDir();
    const std::string conf = dir + "/alsoft.conf", wav = dir + "/out.wav", logPath = dir + "/sounds.log";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the client starts and needs it.
    std::ofstream(conf) << sound::waveBackEndConfig(wav);

    // Declared outside the try block so that the display lives to the end of the test; locals are
    // destroyed in reverse order, so the client and the server go before it.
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
    // The send times kept here are the lower bounds for the record times that the client logs.
    const sound::SentRecords sent = sound::playStartAndBrick(server, incoming->sender);
    // The client is stopped before its log and recording are read, since it writes them while it
    // runs.
    client.sendSignal(SIGTERM);
    client.waitForExit(5s);

    const sound::SoundLog log = sound::readLog(logPath);
    sound::expectEachSoundOnTime(log, sound::recordedSamples(wav));
    // Both clocks are this machine's steady clock.
    if (log.sounds.size() == 2) {
        // The first logged sound belongs to the start record and the second to the brick record.
        // The size check keeps both indexes in range when a sound is missing or extra.
        EXPECT_GE(log.sounds[0].recordMicros, sent.startMicros) << "the record came after it was sent";
        EXPECT_GE(log.sounds[1].recordMicros, sent.brickMicros);
    }
    // rmdir removes only an empty folder, so the files go first.
    for (const std::string& file : {conf, wav, logPath}) std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

// Without an audio device the client says so in one line and plays on; muted it says nothing.
// A wave back end that cannot create its file is a device that does not open, on any machine.
TEST(ClientSound, WithoutAnAudioDeviceOneLineAndPlayOn) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    const std::string dir = scratchDir();
    const std::string conf = dir + "/no-device.conf";
    // scratchDir() makes only the parent folder, so the wave file's own folder does not exist.
    std::ofstream(conf) << sound::waveBackEndConfig(dir + "/missing-folder/out.wav");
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
        // Each case gets a fresh server, so nothing the first client sent can satisfy a wait meant
        // for the second.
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
        // The && counts paddle positions only, and the predicate turns true at the fifth. Several
        // are asked for because a single one would not show that the client keeps playing.
        auto fifthPosition = [&](const ReceivedMessage& m) { return isPaddlePosition(m) && ++positions == 5; };
        EXPECT_TRUE(server.waitFor(fifthPosition, 10s)) << "the client does not play on";
        EXPECT_TRUE(client.running());
        client.sendSignal(SIGTERM);
        client.waitForExit(5s);
        std::vector<std::string> lines;
        while (auto line = client.readErrorLine(500ms))
            if (*line != "Setting vertical sync not supported") lines.push_back(*line);  // SFML's, under Xvfb
        // Comparing the whole list also catches a repeated or unexpected line, and when muted any
        // line left after the filter fails.
        EXPECT_EQ(lines, c.expectedLines) << (c.mute ? "muted" : "not muted");
        std::optional<std::string> out;
        while ((out = client.readLine(100ms))) EXPECT_EQ(out->find("audio"), std::string::npos) << *out;
    }
    std::remove(conf.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
