// The TRAMBOLIX client: finds or asks for the server, connects, then plays in a window.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <SFML/Graphics.hpp>

#include "BotDriver.h"
#include "ClientOptions.h"
#include "ConnectionWords.h"
#include "ConsoleText.h"
#include "ConsoleAnswer.h"
#include "DirectoryCommands.h"
#include "DirectoryServers.h"
#include "FontSearch.h"
#include "FrameLogic.h"
#include "GameClient.h"
#include "Gamepad.h"
#include "HeadlessClient.h"
#include "HostLookup.h"
#include "InviteCode.h"
#include "ProgramPlatform.h"
#include "Scene.h"
#include "ServerFinder.h"
#include "ServerList.h"
#include "Settings.h"
#include "SoundPlayer.h"
#include "StartScreen.h"
#include "WindowFit.h"

namespace {

constexpr const char* PROGRAM = CLIENT_PROGRAM_NAME;
// The screens before the match look at the network and the window this often, and draw
// again at most this often unless a key changed them: they change little, and a window
// drawn without a graphics card costs milliseconds a frame.
constexpr std::chrono::milliseconds SCREEN_POLL{10};
constexpr std::chrono::milliseconds SCREEN_REDRAW{250};
// A failure's words stay in the window this long (long enough to read one sentence; the
// console keeps them), unless the player closes it or presses Escape first.
constexpr std::chrono::seconds FAILURE_SHOWN{3};

using Clock = std::chrono::steady_clock;

void printError(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str()); }

class KeyboardKeys : public ClientKeys {
public:
    bool upHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Up); }
    bool downHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Down); }
    bool spaceHeld() override { return sf::Keyboard::isKeyPressed(sf::Keyboard::Space); }
};

// The player's keys count only while the game's window has the focus: the key state SFML
// reads is the whole display's, whatever window the player is typing into.
class WhileFocused : public ClientKeys {
public:
    WhileFocused(ClientKeys& keys, const sf::Window& window) : keys(keys), window(window) {}
    bool upHeld() override { return window.hasFocus() && keys.upHeld(); }
    bool downHeld() override { return window.hasFocus() && keys.downHeld(); }
    bool spaceHeld() override { return window.hasFocus() && keys.spaceHeld(); }

    ClientKeys& keys;
    const sf::Window& window;
};

// SIGINT and SIGTERM (on Windows Ctrl+C and closing the console) end the client as closing
// its window does: the connection is closed with a notification on the way out.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop request writes the flag");
void requestStop() { stopRequested.store(true); }

// Test hook (Linux): with TRAMBOLIX_SCREENSHOT=FILE set, SIGUSR1 saves the next frame as FILE (PNG).
volatile std::sig_atomic_t screenshotAsked = 0;
extern "C" void askScreenshot(int) { screenshotAsked = 1; }
const char* screenshotPath = nullptr;

void saveScreenshot(const sf::RenderWindow& window, const std::string& path) {
    sf::Texture texture;
    if (!texture.create(window.getSize().x, window.getSize().y)) return;
    texture.update(window);
    // Written aside and renamed, so a reader never sees half a file.
    std::string partial = path + ".part.png";
    if (texture.copyToImage().saveToFile(partial)) std::rename(partial.c_str(), path.c_str());
}

// Shows the frame drawn, saving it first when a screenshot was asked for.
void present(sf::RenderWindow& window) {
    if (screenshotAsked) {
        screenshotAsked = 0;
        saveScreenshot(window, screenshotPath);
    }
    window.display();
}

// Closing the window or Escape: the player leaves whatever screen is up.
bool leaves(const sf::Event& event) {
    return event.type == sf::Event::Closed ||
           (event.type == sf::Event::KeyPressed && event.key.code == sf::Keyboard::Escape);
}

std::string localPortText() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    int r = std::rand();
    std::ostringstream text;
    text << 201 + (r % 101);
    return text.str();
}

// A screen before the match: draws when something changed or SCREEN_REDRAW has passed,
// else sleeps SCREEN_POLL, so the wait costs next to nothing.
class ScreenPacer {
public:
    template <typename Draw>
    void pass(sf::RenderWindow& window, bool changed, Draw draw) {
        const Clock::time_point now = Clock::now();
        if (changed || !lastDrawn || now - *lastDrawn >= SCREEN_REDRAW) {
            draw();
            present(window);
            lastDrawn = now;
        } else {
            std::this_thread::sleep_for(SCREEN_POLL);
        }
    }
    std::optional<Clock::time_point> lastDrawn;
};

// Where the game connects. A server named by an invite code is reached through the peer
// that asked the directory, already started.
struct Target {
    std::string host;
    unsigned short port;
    RakNet::RakPeerInterface* peer = nullptr;
    std::string wayLine;
    RakNet::SystemAddress directoryAddress = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
};

// The directory named by --directory or TRAMBOLIX_DIRECTORY; nothing (the line printed) when
// none is set or the setting is malformed.
std::optional<DirectoryAddress> chosenDirectory(const ClientOptions& options) {
    std::string error;
    std::optional<DirectoryAddress> where = directorySetting(options.directory, error);
    if (!error.empty()) printError(error);
    else if (!where) printError(std::string("no directory is set: give --directory HOST[:PORT] or set ") + DIRECTORY_VARIABLE);
    return where;
}

// An invite code given as the host becomes the server it names, reached through the
// directory; false (the line printed) when it cannot be.
bool resolveCode(Target& target, const ClientOptions& options, const std::string& password) {
    const std::optional<std::string> code = parseInviteCode(target.host);
    if (!code) return true;
    const std::optional<DirectoryAddress> where = chosenDirectory(options);
    if (!where) return false;
    target.peer = RakNet::RakPeerInterface::GetInstance();
    RakNet::SocketDescriptor anyPort(0, "");
    if (target.peer->Startup(8, &anyPort, 1) != RakNet::RAKNET_STARTED) {
        printError("cannot open a UDP socket");
        return false;
    }
    auto resolved = resolveInviteCode(*code, *where, target.peer, password);
    if (const std::string* error = std::get_if<std::string>(&resolved)) {
        printError(*error);
        return false;
    }
    const ResolvedServer& server = std::get<ResolvedServer>(resolved);
    target.host = server.host;
    target.port = server.port;
    target.wayLine = connectionWayLine(server.way);
    target.directoryAddress = server.directory;
    return true;
}

// The start screen: the servers on the local network and the directory's, while the console
// prompt waits. The answer typed there, or the entry picked in the window; none when the
// player leaves.
std::optional<Target> chooseServer(sf::RenderWindow& window, const sf::Font& font, unsigned short port,
                                   const ClientOptions& options) {
    std::fputs("Input server IP or \"localhost\": ", stdout);
    std::fflush(stdout);
    ConsoleAnswer answer(std::cin);
    LanServers lan(port);
    ServerList list;
    list.addSource(lan);
    // Below them, the directory's, when one is set (a malformed setting is reported at a pick).
    std::string directoryError;
    std::unique_ptr<DirectoryServers> internet;
    if (std::optional<DirectoryAddress> where = directorySetting(options.directory, directoryError)) {
        internet = std::make_unique<DirectoryServers>(*where);
        list.addSource(*internet);
    }
    ScreenPacer pacer;
    while (window.isOpen() && !stopRequested.load()) {
        if (std::optional<ConsoleAnswer::Answer> typed = answer.poll(); typed && typed->given)
            return Target{typed->word, port, nullptr, "", RakNet::UNASSIGNED_SYSTEM_ADDRESS};
        list.refresh(Clock::now());
        std::optional<ServerEntry> picked;
        bool changed = false;
        sf::Event event;
        while (!picked && window.pollEvent(event)) {
            if (leaves(event)) return std::nullopt;
            const StartKey key = startKeyOf(event);
            if (key.key) picked = list.press(*key.key);
            if (key.number != 0) picked = list.pressNumber(key.number);
            changed = changed || key.key || key.number != 0;
        }
        if (picked) {
            // On the console as if it had been typed at the prompt.
            std::printf("%s\n", picked->host.c_str());
            std::fflush(stdout);
            return Target{picked->host, picked->port, nullptr, "", RakNet::UNASSIGNED_SYSTEM_ADDRESS};
        }
        pacer.pass(window, changed, [&] { drawStartScreen(window, font, list); });
    }
    return std::nullopt;
}

// The failure's words in the window for FAILURE_SHOWN, or until the player leaves; status 1.
int showFailure(sf::RenderWindow& window, const sf::Font& font, const std::string& words) {
    const Clock::time_point end = Clock::now() + FAILURE_SHOWN;
    ScreenPacer pacer;
    while (window.isOpen() && !stopRequested.load() && Clock::now() < end) {
        sf::Event event;
        while (window.pollEvent(event))
            if (leaves(event)) return 1;
        pacer.pass(window, false, [&] { drawNotice(window, font, words); });
    }
    return 1;
}

// A code typed or picked is resolved through the directory on a thread of its own, which can
// take seconds (through the routers, or relayed), while the window says so and still takes
// Escape and its closing. Empty once `target` is the server; otherwise the exit status: 0 when
// the player left (after the lookup, bounded by its own time-outs, has ended), 1 when the code
// could not be resolved.
std::optional<int> resolveCodeInWindow(sf::RenderWindow& window, const sf::Font& font, Target& target,
                                       const ClientOptions& options, const std::string& password) {
    if (!parseInviteCode(target.host)) return std::nullopt;
    const std::string notice = "CONNECTING TO " + target.host;
    std::future<bool> resolved =
        std::async(std::launch::async, [&] { return resolveCode(target, options, password); });
    ScreenPacer pacer;
    while (resolved.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        bool left = !window.isOpen() || stopRequested.load();
        sf::Event event;
        while (!left && window.pollEvent(event)) left = leaves(event);
        if (left) {
            window.close();
            resolved.wait();
            return 0;
        }
        pacer.pass(window, false, [&] { drawNotice(window, font, notice); });
    }
    if (!resolved.get()) return showFailure(window, font, "Cannot reach the server of that code.");
    return std::nullopt;
}

// Looks the server up and connects, saying so in the window, until the server seats the
// player: then `client` is set and the result is empty. Otherwise the exit status: 0 when the
// player left, 1 when no seat can come (the reason on the console and in the window).
std::optional<int> connect(sf::RenderWindow& window, const sf::Font& font, const Target& target,
                           const std::string& password, GameClient*& client) {
    const std::string notice = "CONNECTING TO " + target.host + ":" + std::to_string(target.port);
    HostLookup lookup(target.host);
    const std::string localPort = localPortText();
    const std::string serverPort = std::to_string(target.port);
    ScreenPacer pacer;
    while (window.isOpen() && !stopRequested.load()) {
        sf::Event event;
        while (window.pollEvent(event))
            if (leaves(event)) return 0;
        if (client == nullptr) {
            if (std::optional<HostLookup::Result> found = lookup.poll()) {
                if (!found->found) {
                    printError(cannotFindLine(target.host));
                    return showFailure(window, font, "Cannot find the server '" + target.host + "'.");
                }
                // Held for the whole run and never destroyed; its connection is closed on the way out.
                client = new GameClient(localPort.c_str(), found->address.c_str(), serverPort.c_str(), password,
                                        target.peer);
                client->wayLine = target.wayLine;
                client->directoryAddress = target.directoryAddress;
            }
        } else {
            client->update();
            if (client->connected) return std::nullopt;
            if (client->connectionFailed) {
                std::string words = explainConnectionEnd(client->failedWith, false, target.host, target.port);
                if (client->failedWith == 0) {
                    printError("cannot connect to '" + target.host + "' port " + serverPort);
                    words = "Cannot connect to " + target.host + " port " + serverPort + ".";
                } else if (!words.empty()) {
                    printLine(words);
                } else {
                    words = "The server refused the connection.";
                }
                return showFailure(window, font, words);
            }
        }
        pacer.pass(window, false, [&] { drawNotice(window, font, notice); });
    }
    return 0;
}

// Runs the frame loop until the window is closed, a signal stops the client or the windowed
// bot is done; the exit status.
int play(sf::RenderWindow& window, GameClient& client, const ClientOptions& options, SoundPlayer* sound,
         const Target& target) {
    Scene scene;
    scene.setUp(client.isPlayer1);
    OwnPaddle ownPaddle;
    ownPaddle.y = OWN_PADDLE_START_Y;
    ShownPositions shown = initialPositions(client.isPlayer1);
    KeyboardKeys keyboard;
    SfmlJoystickSource joysticks;
    GamepadKeys gamepad(joysticks);
    EitherKeys keyboardOrGamepad(keyboard, gamepad);
    WhileFocused playerKeys(options.noGamepad ? static_cast<ClientKeys&>(keyboard) : keyboardOrGamepad, window);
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
            if (client.connectionEnd != 0) {
                const std::string words = explainConnectionEnd(client.connectionEnd, true, target.host, target.port);
                if (!words.empty()) printLine(words);
            }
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
        present(window);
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
    if (options.list) {
        const std::optional<DirectoryAddress> where = chosenDirectory(options);
        return where ? listServers(*where) : 1;
    }
    if (options.bot && options.headless) {
        BotOptions bot;
        Target target{options.host.empty() ? bot.host : options.host, options.serverPort, nullptr, "",
                      RakNet::UNASSIGNED_SYSTEM_ADDRESS};
        if (!resolveCode(target, options, *password)) return 1;
        bot.host = target.host;
        bot.serverPort = target.port;
        bot.peer = target.peer;
        bot.wayLine = target.wayLine;
        bot.directoryAddress = target.directoryAddress;
        bot.seed = options.seed;
        bot.matches = options.matches;
        return runBot(bot, stopRequested);
    }
    if (!displayAvailable()) {
        printError("cannot open the X display (is DISPLAY set to a running X server?); the client needs a window");
        return 1;
    }

    screenshotPath = std::getenv("TRAMBOLIX_SCREENSHOT");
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
    // The screens before the match write with it; the scene loads its own.
    sf::Font font;
    loadFirstFont(font, fontCandidates(programFolder()));

    // Test hook: with TRAMBOLIX_SOUND_LOG=FILE set, every sound played is written there.
    std::unique_ptr<SoundPlayer> sound;
    if (!options.mute) {
        const char* soundLog = std::getenv("TRAMBOLIX_SOUND_LOG");
        sound = SoundPlayer::open(soundLog != nullptr ? soundLog : "");
        if (!sound) printError(NO_SOUND_LINE);
    }

    std::optional<Target> target;
    if (!options.host.empty() || options.bot) {
        target = Target{options.host.empty() ? "localhost" : options.host, options.serverPort, nullptr, "",
                        RakNet::UNASSIGNED_SYSTEM_ADDRESS};
    } else {
        target = chooseServer(window, font, options.serverPort, options);
        if (!target) {
            // Left at the prompt (Ctrl+C, the window closed): the console's line ends here.
            std::fputc('\n', stdout);
            return 0;
        }
    }

    if (std::optional<int> status = resolveCodeInWindow(window, font, *target, options, *password)) return *status;
    GameClient* client = nullptr;
    if (std::optional<int> status = connect(window, font, *target, *password, client)) {
        if (client != nullptr) client->disconnect();
        return *status;
    }
    const int status = play(window, *client, options, sound.get(), *target);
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
