// The TRAMBOLIX client: asks for the server, waits for a seat, then plays in a window.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <SFML/Graphics.hpp>

#include "ClientOptions.h"
#include "FrameLogic.h"
#include "GameClient.h"
#include "BotDriver.h"
#include "Gamepad.h"
#include "HeadlessClient.h"
#include "ProgramPlatform.h"
#include "Scene.h"
#include "ServerFinder.h"
#include "Settings.h"
#include "SoundPlayer.h"
#include "WindowFit.h"

namespace {

constexpr const char* PROGRAM = "trambolix-client";

void printError(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str()); }

class KeyboardKeys : public ClientKeys {
public:
    bool upHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Up); }
    bool downHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Down); }
    bool spaceHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Space); }
};

// SIGINT and SIGTERM (on Windows Ctrl+C and closing the console) end the client as closing
// its window does: the connection is closed with a notification on the way out.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request writes the flag");
void requestStop() { stopRequested.store(true); }

// Test hook (Linux): with TRAMBOLIX_SCREENSHOT=FILE set, SIGUSR1 saves the next frame as FILE (PNG).
volatile std::sig_atomic_t screenshotAsked = 0;
extern "C" void askScreenshot(int) { screenshotAsked = 1; }

void saveScreenshot(const sf::RenderWindow& window, const std::string& path) {
    sf::Texture texture;
    if (!texture.create(window.getSize().x, window.getSize().y)) return;
    texture.update(window);
    // Written aside and renamed, so a reader never sees half a file.
    std::string partial = path + ".part.png";
    if (texture.copyToImage().saveToFile(partial)) std::rename(partial.c_str(), path.c_str());
}

std::string localPortText() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    int r = std::rand();
    std::ostringstream text;
    text << 201 + (r % 101);
    return text.str();
}

// Waits for a seat, then runs the frame loop until the window is closed, a signal stops the
// client or the windowed bot is done; the exit status.
int play(sf::RenderWindow& window, GameClient& client, const ClientOptions& options, SoundPlayer* sound,
         const char* screenshotPath) {
    // A busy wait that does not serve the window; it ends early when no seat can come.
    while (!client.connected) {
        client.update();
        if (client.connectionFailed) return 1;
        if (stopRequested.load()) return 0;
    }

    Scene scene;
    scene.setUp(client.isPlayer1);
    OwnPaddle ownPaddle;
    ownPaddle.y = OWN_PADDLE_START_Y;
    ShownPositions shown = initialPositions(client.isPlayer1);
    KeyboardKeys keyboard;
    SfmlJoystickSource joysticks;
    GamepadKeys gamepad(joysticks);
    EitherKeys keyboardOrGamepad(keyboard, gamepad);
    ClientKeys& playerKeys = options.noGamepad ? static_cast<ClientKeys&>(keyboard) : keyboardOrGamepad;
    // The windowed bot: a demo that plays through the same frame as the keys.
    std::unique_ptr<BotDriver> bot;
    if (options.bot) {
        bot = std::make_unique<BotDriver>(options.seed, options.matches);
        bot->announceSeat(client);
    }
    ClientKeys& keys = bot ? static_cast<ClientKeys&>(*bot) : playerKeys;
    SoundCues cues;

    while (window.isOpen() && !stopRequested.load()) {
        // Once the connection has ended the last state stays as it was, with the reason over it.
        if (client.connectionEnd == 0) {
            if (bot) bot->beforeFrame(client, ownPaddle);
            if (!bot && !options.noGamepad) gamepad.poll();
            runFrameLogic(client, ownPaddle, keys, shown);
            if (sound) {
                SoundEventSet events = cues.observe(client.lastReceived, client.recordsReceived, client.isPlayer1);
                if (!events.empty()) sound->play(events, std::chrono::steady_clock::now());
            }
            if (bot) {
                if (std::optional<int> status = bot->afterFrame(client)) return *status;
            }
            scene.place(shown);
            scene.update(client.state, client.isPlayer1);
        }
        scene.endMessage = connectionEndMessage(client.connectionEnd);
        sf::Event event;
        while (window.pollEvent(event))
            if (event.type == sf::Event::Closed) window.close();
        if (!window.isOpen()) break;  // the rest of the frame would draw on nothing
        scene.draw(window, client.state, client.isPlayer1);
        if (screenshotAsked) {
            screenshotAsked = 0;
            saveScreenshot(window, screenshotPath);
        }
        window.display();
    }
    return 0;
}

int run(int argc, char** argv) {
    ClientOptions options;
    std::string error;
    if (!parseClientOptions(argc, argv, options, error)) {
        printError(error);
        return 2;
    }
    if (options.showHelp) {
        std::fputs(clientUsage(PROGRAM).c_str(), stdout);
        return 0;
    }
    std::optional<std::string> password = passwordSetting();
    if (!password) {
        printError(std::string(PASSWORD_VARIABLE) + " is longer than 255 bytes");
        return 2;
    }
    onStopRequest(requestStop);
    useFineTimers();
    if (options.find) return findServers(options.serverPort);
    if (options.bot && options.headless) {
        BotOptions bot;
        if (!options.host.empty()) bot.host = options.host;
        bot.serverPort = options.serverPort;
        bot.seed = options.seed;
        bot.matches = options.matches;
        return runBot(bot, stopRequested);
    }
    if (!displayAvailable()) {
        printError("cannot open the X display (is DISPLAY set to a running X server?); the client needs a window");
        return 1;
    }

    const char* screenshotPath = std::getenv("TRAMBOLIX_SCREENSHOT");
#ifdef SIGUSR1
    if (screenshotPath != nullptr && *screenshotPath != '\0') std::signal(SIGUSR1, askScreenshot);
#endif

    sf::VideoMode desktop = sf::VideoMode::getDesktopMode();
    sf::RenderWindow window;
    if (options.fullscreen) {
        window.create(sf::VideoMode(desktop.width, desktop.height, 32), "TRAMBOLIX", sf::Style::Fullscreen);
    } else {
        Size size = fittingWindowSize({desktop.width, desktop.height});
        window.create(sf::VideoMode(size.width, size.height, 32), "TRAMBOLIX");
        // SFML 2.5.1 centres vertically by the screen's width; centre it ourselves.
        window.setPosition({std::max(0, (int(desktop.width) - int(size.width)) / 2),
                            std::max(0, (int(desktop.height) - int(size.height)) / 2)});
    }
    window.setFramerateLimit(60);

    // Test hook: with TRAMBOLIX_SOUND_LOG=FILE set, every sound played is written there.
    std::unique_ptr<SoundPlayer> sound;
    if (!options.mute) {
        const char* soundLog = std::getenv("TRAMBOLIX_SOUND_LOG");
        sound = SoundPlayer::open(soundLog != nullptr ? soundLog : "");
        if (!sound) printError(NO_SOUND_LINE);
    }

    std::string localPort = localPortText();

    std::string host = options.host;
    if (host.empty() && options.bot) host = "localhost";
    if (host.empty()) {
        std::fputs("Input server IP or \"localhost\": ", stdout);
        std::fflush(stdout);
        if (!(std::cin >> host)) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
            if (stopRequested.load()) return 0;  // Ctrl+C at the prompt
            printError("no server address was given");
            return 1;
        }
    }
    std::string serverPort = std::to_string(options.serverPort);

    // Held for the whole run and never destroyed; its connection is closed on the way out.
    GameClient* client = new GameClient(localPort.c_str(), host.c_str(), serverPort.c_str(), *password);
    const int status = play(window, *client, options, sound.get(), screenshotPath);
    client->disconnect();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    std::fflush(stdout);
    // The GameClient is never destroyed; leave without static destructors.
    std::_Exit(status);
}
