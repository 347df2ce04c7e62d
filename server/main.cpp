// The server program: one GameServer, one update per frame at 60 frames a second, in a
// black window (closed or Escape ends it) or headless (Ctrl+C, SIGTERM or closing the
// console ends it). Either way every connection is closed with a notification before the
// program ends. Beside serving, a PortMapper asks the home router to forward the port, and
// the mapping is removed however the program ends.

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
#include "PortMapper.h"
#include "ProgramPlatform.h"
#include "RouterClients.h"
#include "ServerOptions.h"
#include "Settings.h"

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> statusRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers write the flags");

// The one GameServer: created once, never destroyed (its peer is shut down at the end); held
// here for the whole run, so leak checkers see it as in use, not as lost.
GameServer* server = nullptr;
// The port mapping on the home router, or none (--no-port-mapping, --agones, or not started yet).
PortMapper* portMapper = nullptr;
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

constexpr const char* PROGRAM = "trambolix-server";

// The server's own errors go to standard error, after the program's name.
void printError(const std::string& line) { std::cerr << PROGRAM << ": " << line << std::endl; }

// Removes the mapping; also run by std::exit, so that no way of ending leaves it behind.
void stopPortMapping() {
    if (portMapper) portMapper->stop();
}

// Once the port is bound: the router is asked on the mapper's own thread, serving goes on. An
// Agones game server's port is its fleet's, with no home router to ask.
void startPortMapping(const ServerOptions& options) {
    if (!options.portMapping || options.agones) return;
    portMapper = new PortMapper(server->peer->GetMyBoundAddress().GetPort(), homeRouterClients());
    std::atexit(stopPortMapping);
    portMapper->start();
}

// One frame of the server, what the port mapper has to say, and the status line when an
// operator asked for it.
void serveFrame() {
    server->update();
    if (portMapper)
        for (const std::string& line : portMapper->takeLines()) server->printLine(line);
    if (statusRequested.exchange(false)) {
        ServerStatus status = server->status();
        status.portMapping = portMapper ? portMapper->status() : "off";
        server->printLine(formatStatusLine(status));
    }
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

// Every player is told; with Agones, the sidecar is asked to shut the server down. The last
// line says how many were told, and what was played.
void stopServer() {
    const int told = server->shutDown();
    if (agones && !agones->shutDown(AGONES_SHUTDOWN_WAIT))
        std::cout << "The Agones sidecar did not take the shutdown request." << std::endl;
    agones.reset();
    server->printLine(server->stopLine(told));
}

// The running server, or null (after saying why) when its peer could not start.
GameServer* startServer(const std::string& portText, const std::string& password, const ServerOptions& options) {
    GameServer* created = new GameServer(portText.c_str(), password);
    giveUpCapabilities();
    if (!created->started) {
        if (!created->startProblem.empty()) printError(created->startProblem);
        std::cout << START_FAILURE_LINE << std::endl;
        delete created;
        return nullptr;
    }
    created->reuseSeats = options.reuseSeats;
    created->setMaxPerAddress(options.maxPerAddress);
    return created;
}

int runWithWindow(const std::string& portText, const std::string& password, const ServerOptions& options) {
    sf::RenderWindow window(sf::VideoMode(800, 600, 32), "TRAMBOLIX server");
    window.setFramerateLimit(60);
    ConsoleWriter console(std::cout);
    server = startServer(portText, password, options);
    if (server == nullptr) return 1;
    // From here on its lines go through `console`: a slow standard output holds up no frame.
    server->consoleWriter = &console;
    startAgones();
    startPortMapping(options);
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
    stopPortMapping();
    server->consoleWriter = nullptr;  // what it still holds is written as `console` ends
    return 0;
}

int runHeadless(const std::string& portText, const std::string& password, const ServerOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
    ConsoleWriter console(std::cout);
    server = startServer(portText, password, options);
    if (server == nullptr) return 1;
    // From here on its lines go through `console`: a slow standard output holds up no frame.
    server->consoleWriter = &console;
    startAgones();
    startPortMapping(options);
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
    stopPortMapping();
    server->consoleWriter = nullptr;  // what it still holds is written as `console` ends
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const ServerOptions options = parseServerOptions(argc, argv, [](const char* name) -> const char* {
        return std::getenv(name);
    });
    if (!options.error.empty()) {
        printError(options.error);
        return 2;
    }
    if (options.help) {
        std::cout << serverHelpText() << std::flush;
        return 0;
    }
    const std::optional<std::string> password = passwordSetting();
    if (!password) {
        printError(std::string(PASSWORD_VARIABLE) + " holds more than " + std::to_string(MAX_PASSWORD_LENGTH) +
                   " bytes; a password may have at most " + std::to_string(MAX_PASSWORD_LENGTH) + ".");
        return 2;
    }
    if (options.healthCheck) {
        if (serverAnswers(options.port)) return 0;
        std::cout << "No server answers on UDP port " << options.port << "." << std::endl;
        return 1;
    }
    if (options.exitWhenEmpty && !options.agones) {
        printError("--exit-when-empty works with --agones only.");
        return 2;
    }
    if (options.agones) {
        unsigned short sidecarPort = 0;
        if (!agonesSidecarPort(std::getenv(AGONES_PORT_VARIABLE), sidecarPort)) {
            printError(std::string(AGONES_PORT_VARIABLE) + " must be a port number from 1 to 65535.");
            return 2;
        }
        agonesSidecar = httpSidecar(sidecarPort);
        if (!agonesSidecar) {
            printError("--agones is not available in this build (no HTTP library).");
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
