#include "HeadlessClient.h"

#include <thread>

#include "BotDriver.h"
#include "ConsoleText.h"
#include "FrameLogic.h"

namespace {

// A server that takes the connection but never seats us (all four matches full) would
// otherwise keep the bot waiting for ever.
constexpr std::chrono::seconds SEAT_WAIT{30};

// Seats the bot and plays; the exit status.
int play(GameClient& client, const BotOptions& options, const std::atomic<bool>& stop) {
    FramePacer pacer;
    auto seatDeadline = std::chrono::steady_clock::now() + SEAT_WAIT;
    while (!client.connected) {
        client.update();
        if (client.connectionFailed) return 1;
        if (stop.load()) return 0;
        if (std::chrono::steady_clock::now() > seatDeadline) {
            printLine("No seat from the server");
            return 1;
        }
        pacer.waitForNextFrame();
    }

    BotDriver bot(options.seed, options.matches);
    bot.announceSeat(client);
    OwnPaddle ownPaddle;
    ShownPositions shown = initialPositions(client.isPlayer1);
    while (!stop.load()) {
        bot.beforeFrame(client, ownPaddle);
        runFrameLogic(client, ownPaddle, bot, shown);
        if (std::optional<int> status = bot.afterFrame(client)) return *status;
        pacer.waitForNextFrame();
    }
    return 0;
}

}  // namespace

FramePacer::FramePacer(std::chrono::nanoseconds period) : period(period), next(std::chrono::steady_clock::now()) {}

void FramePacer::waitForNextFrame() {
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next + period < now) next = now;
    std::this_thread::sleep_until(next);
}

int runBot(const BotOptions& options, const std::atomic<bool>& stop) {
    std::optional<std::string> password = passwordSetting();
    if (!password) {
        printLine(std::string(PASSWORD_VARIABLE) + " holds more than 255 bytes");
        return 1;
    }
    std::string serverPort = std::to_string(options.serverPort);
    // Local port 0: the system picks a free one, so many bots on one machine never collide.
    // Like the windowed client's, this object lives until the process ends.
    GameClient* client = new GameClient("0", options.host.c_str(), serverPort.c_str(), *password, options.peer);
    client->wayLine = options.wayLine;
    client->directoryAddress = options.directoryAddress;
    printLine("Bot on local port " + std::to_string(client->boundPort));
    const int status = play(*client, options, stop);
    client->disconnect();
    return status;
}
