// CPU per client frame, split into the logic (gamepad polling, update, own paddle, ball,
// opponent, sounds from the records, backdrop easing and score texts) and the drawing (scene
// draw and display). Starts its own Xvfb, so the drawing is Mesa's software renderer: expect
// milliseconds there, microseconds for the logic. Sounds play through OpenAL Soft's wave back
// end into /dev/null, so its mixer thread counts in the drawing's process CPU time.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <SFML/Graphics.hpp>

#include "FrameLogic.h"
#include "GameClient.h"
#include "Gamepad.h"
#include "Messages.h"
#include "Scene.h"
#include "SoundPlayer.h"
#include "Xvfb.h"

namespace {

// Up held for a while, then Down: the paddle keeps moving and hits both ends.
class SweepKeys : public ClientKeys {
public:
    bool upHeld() override { return (frame / 150) % 2 == 0; }
    bool downHeld() override { return !upHeld(); }
    bool spaceHeld() override { return false; }
    long frame = 0;
};

// A listening peer for the client to connect to, so its sends really go out.
struct Listener {
    Listener() : peer(RakNet::RakPeerInterface::GetInstance()) {
        peer->SetIncomingPassword("tulip", 5);
        RakNet::SocketDescriptor sd(0, "127.0.0.1");
        peer->Startup(1, &sd, 1);
        peer->SetMaximumIncomingConnections(1);
        port = std::to_string(peer->GetMyBoundAddress().GetPort());
    }
    ~Listener() { RakNet::RakPeerInterface::DestroyInstance(peer); }
    void drain() {
        while (RakNet::Packet* p = peer->Receive()) peer->DeallocatePacket(p);
    }
    RakNet::RakPeerInterface* peer;
    std::string port;
};

std::unique_ptr<SoundPlayer> sound;

// A client connected to the listener, fed a fresh match state every second frame.
struct ClientUnderTest {
    ClientUnderTest() : client("0", "127.0.0.1", listener.port.c_str(), "tulip") {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (listener.peer->NumberOfConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
            client.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::memset(&record, 0, sizeof record);
        record.messageId = ID_ASSIGN_PLAYER1;
        record.inPlay = 1;
        record.player1 = {200, 334, {}, {}, {}, 0, 0};
        record.player2 = {804, 334, {}, {}, {}, 0, 0};
        std::memset(record.player1.brickAlive, 1, sizeof record.player1.brickAlive);
        std::memset(record.player2.brickAlive, 1, sizeof record.player2.brickAlive);
        record.ball = {502, 374, 6, 3, 0, {}};
        const RakNet::SystemAddress from("127.0.0.1", 9);
        client.handleMessage(reinterpret_cast<const uint8_t*>(&record), sizeof record, from, RakNet::RakNetGUID(1));
        record.messageId = ID_MATCH_STATE;
        shown = initialPositions(true);
    }

    void frame() {
        if (keys.frame % 2 == 0) {
            // The server's view moves on: the ball and the opponent, and now and then a score.
            record.ball.x = 100 + float(keys.frame % 800);
            record.ball.y = 50 + float(keys.frame % 600);
            record.player2.paddleY = float(keys.frame % 668);
            record.player1.score = int32_t(keys.frame / 600 % 60);
            // A brick breaks and comes back once a second each: a sound about every second.
            record.player2.brickAlive[0][0] = uint8_t(keys.frame / 60 % 2 == 0);
            client.handleMessage(reinterpret_cast<const uint8_t*>(&record), sizeof record, from,
                                 RakNet::RakNetGUID(1));
        }
        pad.poll();
        runFrameLogic(client, paddle, input, shown);
        SoundEventSet events = cues.observe(client.lastReceived, client.recordsReceived, client.isPlayer1);
        if (sound && !events.empty()) sound->play(events, std::chrono::steady_clock::now());
        ++keys.frame;
    }

    // The listener's queue fills with the client's positions; empty it now and then, untimed.
    void drainListener(benchmark::State& state) {
        if (keys.frame % 512 != 0) return;
        state.PauseTiming();
        listener.drain();
        state.ResumeTiming();
    }

    Listener listener;
    GameClient client;
    MatchState record;
    OwnPaddle paddle;
    SweepKeys keys;
    SfmlJoystickSource joysticks;
    GamepadKeys pad{joysticks};
    EitherKeys input{keys, pad};
    SoundCues cues;
    ShownPositions shown;
    RakNet::SystemAddress from{"127.0.0.1", 9};
};

std::unique_ptr<XvfbDisplay> display;

bool ensureDisplay(benchmark::State& state) {
    if (!display) {
        try {
            display = std::make_unique<XvfbDisplay>();
            display->exportToEnvironment();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return false;
        }
        // Sounds go to OpenAL Soft's wave back end, written into /dev/null.
        std::string conf = "/tmp/trambolix-bench-alsoft-" + std::to_string(::getpid()) + ".conf";
        if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
            std::fputs("[general]\ndrivers = wave\n[wave]\nfile = /dev/null\n", f);
            std::fclose(f);
            ::setenv("ALSOFT_CONF", conf.c_str(), 1);
            sound = SoundPlayer::open();
            std::remove(conf.c_str());
        }
        if (!sound) state.SkipWithError("no audio output through the wave back end");
        // The scene looks for font.otf in the working directory.
        if (::chdir(TRAMBOLIX_BINARY_DIR "/client") != 0) {
            state.SkipWithError("no build/client directory");
            return false;
        }
    }
    return true;
}

void BM_ClientFrameLogic(benchmark::State& state) {
    if (!ensureDisplay(state)) return;
    ClientUnderTest c;
    Scene scene;
    scene.setUp(true);
    for (auto _ : state) {
        c.frame();
        scene.place(c.shown);
        scene.update(c.client.state, c.client.isPlayer1);
        benchmark::DoNotOptimize(scene.backdrop.rowY[9]);
        c.drainListener(state);
    }
}
BENCHMARK(BM_ClientFrameLogic)->Unit(benchmark::kMicrosecond);

void BM_ClientFrameDraw(benchmark::State& state) {
    if (!ensureDisplay(state)) return;
    ClientUnderTest c;
    sf::RenderWindow window(sf::VideoMode(1024, 768, 32), "TRAMBOLIX");
    Scene scene;
    scene.setUp(true);
    for (auto _ : state) {
        state.PauseTiming();
        c.frame();
        scene.place(c.shown);
        scene.update(c.client.state, c.client.isPlayer1);
        state.ResumeTiming();
        scene.draw(window, c.client.state, c.client.isPlayer1);
        window.display();
        c.drainListener(state);
    }
}
// Process CPU time: Mesa's software renderer draws on threads of its own.
BENCHMARK(BM_ClientFrameDraw)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
