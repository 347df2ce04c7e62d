// The server program: one GameServer, one update per frame at 60 frames a second, in a
// black window (closed or Escape ends it) or headless (Ctrl+C, SIGTERM or closing the
// console ends it). Either way every connection is closed with a notification before the
// program ends.

#include <SFML/Graphics.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "AgonesLink.h"
#include "GameServer.h"
#include "HealthCheck.h"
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
// With --agones: the link to the SDK sidecar, made once the port listens.
std::unique_ptr<AgonesLink> agones;
std::unique_ptr<AgonesSidecar> agonesSidecar;  // until the link takes it
// How long the end waits for the sidecar to take Shutdown: a call still under way, then
// Shutdown itself, each held at most CALL_TIMEOUT_MS by a stuck sidecar.
constexpr std::chrono::milliseconds AGONES_SHUTDOWN_WAIT{2 * AgonesSidecar::CALL_TIMEOUT_MS};
// With --exit-when-empty: whether a player has been connected yet.
bool exitWhenEmpty = false;
bool playersCame = false;

void requestStop() { stopRequested.store(true); }

// SIGUSR1 (Linux) asks for the status line.
#ifdef SIGUSR1
void requestStatus(int) { statusRequested.store(true); }
#endif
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
    if (agones) agones->frameDone(server->freeSeats());
    if (exitWhenEmpty) {
        const bool anyone = server->peer->NumberOfConnections() > 0;
        if (playersCame && !anyone && !stopRequested.load()) {
            server->printLine("Every player has left; the server ends (--exit-when-empty).");
            stopRequested.store(true);
        }
        playersCame = playersCame || anyone;
    }
}

// Where the port listens, Agones may send players: the sidecar hears Ready from here on.
void startAgones() {
    if (agonesSidecar) agones = std::make_unique<AgonesLink>(std::move(agonesSidecar), GameServer::SEAT_COUNT);
}

// Every player has been told; with Agones, the sidecar is asked to shut the server down.
void stopServer() {
    server->shutDown();
    if (agones && !agones->shutDown(AGONES_SHUTDOWN_WAIT))
        std::cout << "The Agones sidecar did not take the shutdown request." << std::endl;
    agones.reset();
}

GameServer* startServer(const std::string& portText, const std::string& password, const ServerOptions& options) {
    GameServer* started = new GameServer(portText.c_str(), password);
    giveUpCapabilities();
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
    startAgones();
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
    stopServer();
    return 0;
}

int runHeadless(const std::string& portText, const std::string& password, const ServerOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
    server = startServer(portText, password, options);
    reportChosenPort(*server, options.port);
    startAgones();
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
    stopServer();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const ServerOptions options = parseServerOptions(argc, argv, [](const char* name) -> const char* {
        return std::getenv(name);
    });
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
    if (options.healthCheck) {
        if (serverAnswers(options.port)) return 0;
        std::cout << "No server answers on UDP port " << options.port << "." << std::endl;
        return 1;
    }
    if (options.exitWhenEmpty && !options.agones) {
        std::cerr << "--exit-when-empty works with --agones only." << std::endl;
        return 2;
    }
    if (options.agones) {
        unsigned short sidecarPort = 0;
        if (!agonesSidecarPort(std::getenv(AGONES_PORT_VARIABLE), sidecarPort)) {
            std::cerr << AGONES_PORT_VARIABLE << " must be a port number from 1 to 65535." << std::endl;
            return 2;
        }
        agonesSidecar = httpSidecar(sidecarPort);
        if (!agonesSidecar) {
            std::cerr << "--agones is not available in this build (no HTTP library)." << std::endl;
            return 2;
        }
        exitWhenEmpty = options.exitWhenEmpty;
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
