// The server program: one GameServer, one update per frame at 60 frames a second, in a
// black window (closed or Escape ends it) or headless (Ctrl+C, SIGTERM or closing the
// console ends it). Either way every connection is closed with a notification before the
// program ends.

#include <SFML/Graphics.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "GameServer.h"
#include "ProgramPlatform.h"
#include "ServerOptions.h"
#include "Settings.h"

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> statusRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers write the flags");

// The one GameServer: created once, never destroyed (its peer is shut down at the end); held
// here for the whole run, so leak checkers see it as in use, not as lost.
GameServer* server = nullptr;

void requestStop() { stopRequested.store(true); }

// SIGUSR1 (Linux) asks for the status line.
void requestStatus(int) { statusRequested.store(true); }
void installStatusSignal() {
#ifdef SIGUSR1
    struct sigaction action {};
    action.sa_handler = requestStatus;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
#endif
}

// One frame of the server, and the status line when an operator asked for it.
void serveFrame() {
    server->update();
    if (statusRequested.exchange(false)) server->printLine(formatStatusLine(server->status()));
}

GameServer* startServer(const std::string& portText, const std::string& password, const ServerOptions& options) {
    GameServer* started = new GameServer(portText.c_str(), password);
    started->reuseSeats = options.reuseSeats;
    started->setMaxPerAddress(options.maxPerAddress);
    return started;
}

void reportChosenPort(const GameServer& server, unsigned short requestedPort) {
    if (requestedPort != 0) return;
    std::cout << "Listening on UDP port " << server.peer->GetMyBoundAddress().GetPort() << "." << std::endl;
}

int runWithWindow(const std::string& portText, const std::string& password, const ServerOptions& options) {
    sf::RenderWindow window(sf::VideoMode(800, 600, 32), "TRAMBOLIX server");
    window.setFramerateLimit(60);
    server = startServer(portText, password, options);
    reportChosenPort(*server, options.port);
    while (window.isOpen()) {
        serveFrame();
        sf::Event event;
        while (window.pollEvent(event)) {
            if (event.type == sf::Event::Closed) window.close();
            // The real-time state, checked for every event: a held Escape counts as soon as
            // the window receives anything.
            if (sf::Keyboard::isKeyPressed(sf::Keyboard::Escape)) window.close();
        }
        if (stopRequested.load()) window.close();
        window.clear(sf::Color::Black);
        window.display();
    }
    server->shutDown();
    return 0;
}

int runHeadless(const std::string& portText, const std::string& password, const ServerOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
    server = startServer(portText, password, options);
    reportChosenPort(*server, options.port);
    Clock::time_point deadline = Clock::now();
    while (!stopRequested.load()) {
        serveFrame();
        deadline += frame;
        const Clock::time_point now = Clock::now();
        // Behind by more than a frame: start afresh rather than run the missed frames in a
        // burst (the simulation does not catch up, as with the window's frame limit).
        if (now > deadline + frame) deadline = now;
        std::this_thread::sleep_until(deadline);
    }
    server->shutDown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const ServerOptions options = parseServerOptions(argc, argv);
    if (!options.error.empty()) {
        std::cerr << options.error << std::endl;
        return 2;
    }
    if (options.help) {
        std::cout << serverHelpText() << std::flush;
        return 0;
    }
    const std::optional<std::string> password = passwordSetting();
    if (!password) {
        std::cerr << PASSWORD_VARIABLE << " holds more than " << MAX_PASSWORD_LENGTH
                  << " bytes; a password may have at most " << MAX_PASSWORD_LENGTH << "." << std::endl;
        return 2;
    }
    onStopRequest(requestStop);
    installStatusSignal();
    useFineTimers();

    bool headless = options.headless;
    if (!headless && !displayAvailable()) {
        std::cout << "No X display; running without a window (stop with Ctrl+C)." << std::endl;
        headless = true;
    }
    const std::string portText = std::to_string(options.port);
    return headless ? runHeadless(portText, *password, options) : runWithWindow(portText, *password, options);
}
