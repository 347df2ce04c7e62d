// The TRAMBOLIX client: asks for the server, waits for a seat, then plays in a window.

#include <algorithm>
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
#include "HeadlessClient.h"
#include "ProgramPlatform.h"
#include "Scene.h"
#include "Settings.h"

namespace {

constexpr const char* PROGRAM = "trambolix-client";

void printError(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str()); }

class KeyboardKeys : public ClientKeys {
public:
    bool upHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Up); }
    bool downHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Down); }
    bool spaceHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Space); }
};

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
    useFineTimers();
    if (options.bot && options.headless) {
        BotOptions bot;
        if (!options.host.empty()) bot.host = options.host;
        bot.serverPort = options.serverPort;
        bot.seed = options.seed;
        bot.matches = options.matches;
        return runBot(bot);
    }
    if (!displayAvailable()) {
        printError("cannot open the X display (is DISPLAY set to a running X server?); the client needs a window");
        return 1;
    }

    const char* screenshotPath = std::getenv("TRAMBOLIX_SCREENSHOT");
#ifdef SIGUSR1
    if (screenshotPath != nullptr && *screenshotPath != '\0') std::signal(SIGUSR1, askScreenshot);
#endif

    sf::RenderWindow window(sf::VideoMode(1024, 768, 32), "TRAMBOLIX");
    // SFML 2.5.1 centres vertically by the screen's width; centre it ourselves.
    sf::VideoMode desktop = sf::VideoMode::getDesktopMode();
    window.setPosition({std::max(0, (int(desktop.width) - 1024) / 2), std::max(0, (int(desktop.height) - 768) / 2)});
    window.setFramerateLimit(60);

    std::string localPort = localPortText();

    std::string host = options.host;
    if (host.empty() && options.bot) host = "localhost";
    if (host.empty()) {
        std::fputs("Input server IP or \"localhost\": ", stdout);
        std::fflush(stdout);
        if (!(std::cin >> host)) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
            printError("no server address was given");
            return 1;
        }
    }
    std::string serverPort = std::to_string(options.serverPort);

    // Held for the whole run and never destroyed: the connection is not closed at exit.
    GameClient* client = new GameClient(localPort.c_str(), host.c_str(), serverPort.c_str(), *password);

    // A busy wait that does not serve the window; it ends early when no seat can come.
    while (!client->connected) {
        client->update();
        if (client->connectionFailed) return 1;
    }

    Scene scene;
    scene.setUp(client->isPlayer1);
    OwnPaddle ownPaddle;
    ownPaddle.y = OWN_PADDLE_START_Y;
    ShownPositions shown = initialPositions(client->isPlayer1);
    KeyboardKeys keyboard;
    // The windowed bot: a demo that plays through the same frame as the keys.
    std::unique_ptr<BotDriver> bot;
    if (options.bot) {
        bot = std::make_unique<BotDriver>(options.seed, options.matches);
        bot->announceSeat(*client);
    }
    ClientKeys& keys = bot ? static_cast<ClientKeys&>(*bot) : keyboard;

    while (window.isOpen()) {
        if (bot) bot->beforeFrame(*client, ownPaddle);
        runFrameLogic(*client, ownPaddle, keys, shown);
        if (bot) {
            if (std::optional<int> status = bot->afterFrame(*client)) return *status;
        }
        scene.place(shown);
        scene.update(client->state, client->isPlayer1);
        sf::Event event;
        while (window.pollEvent(event))
            if (event.type == sf::Event::Closed) window.close();
        if (!window.isOpen()) break;  // the rest of the frame would draw on nothing
        scene.draw(window, client->state, client->isPlayer1);
        if (screenshotAsked) {
            screenshotAsked = 0;
            saveScreenshot(window, screenshotPath);
        }
        window.display();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    std::fflush(stdout);
    // The peer's threads still run (it is never shut down); leave without static destructors.
    std::_Exit(status);
}
