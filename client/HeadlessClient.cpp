#include "HeadlessClient.h"

#include <cstdio>
#include <thread>

#include "BotDriver.h"
#include "ClientOptions.h"
#include "ConnectionWords.h"
#include "ConsoleText.h"
#include "FrameLogic.h"
#include "HostLookup.h"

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
    // The resolver may be slow; a stop request is still heard while it works.
    HostLookup lookup(options.host);
    FramePacer pacer;
    std::optional<HostLookup::Result> found;
    while (!(found = lookup.poll())) {
        if (stop.load()) return 0;
        pacer.waitForNextFrame();
    }
    if (!found->found) {
        std::fprintf(stderr, "%s: %s\n", CLIENT_PROGRAM_NAME, cannotFindLine(options.host).c_str());
        return 1;
    }
    std::string serverPort = std::to_string(options.serverPort);
    // Local port 0: the system picks a free one, so many bots on one machine never collide.
    // Like the windowed client's, this object lives until the process ends.
    GameClient* client = new GameClient("0", found->address.c_str(), serverPort.c_str(), *password);
    printLine("Bot on local port " + std::to_string(client->boundPort));
    const int status = play(*client, options, stop);
    // The library's line has been printed; the player's words follow it.
    const bool seated = client->connected;
    const uint8_t endedBy = seated ? client->connectionEnd : client->failedWith;
    const std::string words = explainConnectionEnd(endedBy, seated, options.host, options.serverPort);
    if (status != 0 && !words.empty()) printLine(words);
    client->disconnect();
    return status;
}
