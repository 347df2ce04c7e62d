// The Windows client's sound under Wine, heard through its own OpenAL Soft's wave back end as
// the Linux client's is (SoundRecording.h): each sound begins within 50 ms of its record.
// Muted it never opens the audio device; without one it says so in one line and plays on.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "E2eSupport.h"
#include "SoundRecording.h"
#include "TestServer.h"
#include "WineSupport.h"
#include "Xvfb.h"

namespace {

using namespace e2e;

const std::string CLIENT_DIR = std::string(TRAMBOLIX_WINDOWS_DIR) + "/client";  // next to its font.otf

// A path of this machine as a Windows program under Wine names it: drive Z: is the root folder.
std::string windowsPath(const std::filesystem::path& path) { return "Z:" + path.string(); }

// A scratch folder for one test's files, removed with it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trambolix-wine-sound-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path path;
};

// The Windows client on `display` against the stand-in server, with OpenAL Soft's settings
// from `conf`, the further arguments and more of the environment.
std::unique_ptr<ChildProcess> startClient(const wine::Prefix& prefix, const std::string& display,
                                          const TestServer& server, const std::filesystem::path& conf,
                                          std::vector<std::string> extraArgs = {},
                                          std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    more.insert(more.end(),
                {{"DISPLAY", display}, {"TRAMBOLIX_PASSWORD", std::nullopt}, {"ALSOFT_CONF", windowsPath(conf)}});
    ChildProcess::Options options = prefix.options(more);
    options.workingDirectory = CLIENT_DIR;
    std::vector<std::string> args{"127.0.0.1", "--port", std::to_string(server.port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return std::make_unique<ChildProcess>(prefix.command(wine::CLIENT, args), options);
}

// What the client printed so far, and whether it still runs, for a failure's message.
std::string linesOf(ChildProcess& client) {
    std::string text = client.running() ? "it still runs; its lines:" : "it has ended; its lines:";
    while (auto line = client.readLine(std::chrono::milliseconds(0))) text += "\n  " + *line;
    while (auto line = client.readErrorLine(std::chrono::milliseconds(0))) text += "\n  " + *line;
    return text;
}

TEST(WindowsClientSound, EachSoundStartsWithin50MsOfItsRecord) {
    SKIP_WITHOUT_WINE();
    ScratchDir dir;
    const std::filesystem::path conf = dir.path / "alsoft.conf", wav = dir.path / "out.wav",
                                logPath = dir.path / "sounds.log";
    std::ofstream(conf) << sound::waveBackEndConfig(windowsPath(wav));
    XvfbDisplay x;
    TestServer server;
    ASSERT_TRUE(server.started);
    wine::Prefix prefix;
    prefix.prepare();
    auto client = startClient(prefix, x.display(), server, conf, {}, {{"TRAMBOLIX_SOUND_LOG", windowsPath(logPath)}});

    // A fresh prefix's first program under Wine has taken over 30 s to start among a full run.
    auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 90s);
    ASSERT_TRUE(incoming) << "the client did not connect; " << linesOf(*client);
    sound::playStartAndBrick(server, incoming->sender);
    client->sendSignal(SIGTERM);
    client->waitForExit(5s);

    sound::expectEachSoundOnTime(sound::readLog(logPath), sound::recordedSamples(wav));
}

// Muted, the client opens no audio device: the wave back end, set up to work, never makes its
// file. Without a device (a wave file that cannot be made) it says so in one line. Either way
// it plays on.
TEST(WindowsClientSound, MutedOpensNoDeviceAndWithoutOneSaysSoInOneLine) {
    SKIP_WITHOUT_WINE();
    ScratchDir dir;
    XvfbDisplay x;
    wine::Prefix prefix;
    prefix.prepare();
    const struct {
        const char* name;
        bool mute;
        std::filesystem::path wav;
        std::vector<std::string> expectedLines;
    } cases[] = {
        {"muted", true, dir.path / "out.wav", {}},
        {"no device", false, dir.path / "missing-folder" / "out.wav",
         {"trambolix-client: no audio device; playing without sound"}},
    };
    for (const auto& c : cases) {
        const std::filesystem::path conf = dir.path / "alsoft.conf";
        std::ofstream(conf) << sound::waveBackEndConfig(windowsPath(c.wav));
        TestServer server;
        ASSERT_TRUE(server.started);
        auto client = startClient(prefix, x.display(), server, conf,
                                  c.mute ? std::vector<std::string>{"--mute"} : std::vector<std::string>{});
        // A fresh prefix's first program under Wine has taken over 30 s to start among a full run.
        auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 90s);
        ASSERT_TRUE(incoming) << c.name << ": the client did not connect; " << linesOf(*client);
        server.sendRecord(initialMatch(ID_ASSIGN_PLAYER1), incoming->sender);
        int positions = 0;
        auto fifthPosition = [&](const ReceivedMessage& m) { return isPaddlePosition(m) && ++positions == 5; };
        EXPECT_TRUE(server.waitFor(fifthPosition, 10s)) << c.name << ": the client does not play on";
        EXPECT_TRUE(client->running()) << c.name;
        client->sendSignal(SIGTERM);
        client->waitForExit(5s);
        std::vector<std::string> lines;
        while (auto line = client->readErrorLine(500ms)) lines.push_back(wine::withoutCarriageReturns(*line));
        EXPECT_EQ(lines, c.expectedLines) << c.name;
        if (c.mute) {
            EXPECT_FALSE(std::filesystem::exists(c.wav)) << "muted, the client opened its audio device";
        }
    }
}

}  // namespace
