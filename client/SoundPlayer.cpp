#include "SoundPlayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "SoundSynth.h"

namespace {

#ifdef _WIN32
constexpr const char* NULL_DEVICE = "NUL";
constexpr int NULL_DEVICE_FLAGS = O_WRONLY;  // no O_CLOEXEC there; the client starts no programs
#else
constexpr const char* NULL_DEVICE = "/dev/null";
constexpr int NULL_DEVICE_FLAGS = O_WRONLY | O_CLOEXEC;
#endif

// Standard error pointed at the null device for as long as it lives: OpenAL Soft and the ALSA
// library print their own lines when they find no sound card, and SFML's errors go there too.
class QuietStandardError {
public:
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int null = ::open(NULL_DEVICE, NULL_DEVICE_FLAGS);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        oldSfmlErr_ = sf::err().rdbuf(captured.rdbuf());
    }
    ~QuietStandardError() {
        sf::err().rdbuf(oldSfmlErr_);
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

    std::ostringstream captured;  // what SFML said meanwhile

private:
    int saved_ = -1;
    std::streambuf* oldSfmlErr_ = nullptr;
};

}  // namespace

long long steadyMicros(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::unique_ptr<SoundPlayer> SoundPlayer::open(const std::string& logPath) {
    std::unique_ptr<SoundPlayer> player;
    bool deviceOpened;
    // The device starts its output clock as it opens, inside the first SFML audio object.
    const auto deviceStart = std::chrono::steady_clock::now();
    {
        QuietStandardError quiet;
        // That first object is ours; SFML says on sf::err() when it cannot open the device.
        player.reset(new SoundPlayer());
        for (int e = 0; e < SOUND_EVENT_COUNT; ++e) {
            std::vector<int16_t> samples = synthesiseSound(SoundEvent(e));
            player->buffers[e].loadFromSamples(samples.data(), samples.size(), 1, SOUND_SAMPLE_RATE);
        }
        deviceOpened = quiet.captured.str().empty();
        if (deviceOpened) {
            for (int e = 0; e < SOUND_EVENT_COUNT; ++e) player->voices[e].setBuffer(player->buffers[e]);
            deviceOpened = quiet.captured.str().empty();
        }
        if (!deviceOpened) player.reset();  // still quiet: SFML complains again as it lets go
    }
    if (!player) return nullptr;
    if (!logPath.empty()) {
        player->log = std::fopen(logPath.c_str(), "w");
        if (player->log != nullptr) {
            std::fprintf(player->log, "audio-start %lld\n", steadyMicros(deviceStart));
            std::fflush(player->log);
        }
    }
    return player;
}

SoundPlayer::~SoundPlayer() {
    if (log != nullptr) std::fclose(log);
}

void SoundPlayer::play(SoundEventSet events, std::chrono::steady_clock::time_point recordTime) {
    if (events.empty()) return;
    for (int e = 0; e < SOUND_EVENT_COUNT; ++e) {
        if (!events.has(SoundEvent(e))) continue;
        voices[e].play();
        if (log != nullptr) std::fprintf(log, "%s %lld\n", soundEventName(SoundEvent(e)), steadyMicros(recordTime));
    }
    if (log != nullptr) std::fflush(log);
}
