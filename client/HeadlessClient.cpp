#include "HeadlessClient.h"

#include <thread>

#include "ConsoleText.h"
#include "FrameLogic.h"

namespace {

// A server that takes the connection but never seats us (all four matches full) would
// otherwise keep the bot waiting for ever.
constexpr std::chrono::seconds SEAT_WAIT{30};

}  // namespace

std::string matchResultLine(const MatchState& record) {
    int32_t p1 = record.player1.score;
    int32_t p2 = record.player2.score;
    if (p1 > p2) return "P1 WINS " + std::to_string(p1) + "-" + std::to_string(p2);
    return "P2 WINS " + std::to_string(p2) + "-" + std::to_string(p1);
}

std::string scoreLine(const MatchState& record) {
    return "Score P1 " + std::to_string(record.player1.score) + " P2 " + std::to_string(record.player2.score);
}

std::vector<std::string> backColumnLines(const MatchState& record) {
    std::vector<std::string> lines;
    if (backColumnGone(record.player1)) lines.push_back("Player 1's back column is down");
    if (backColumnGone(record.player2)) lines.push_back("Player 2's back column is down");
    return lines;
}

std::optional<std::string> MatchEndWatch::observe(const MatchState& record) {
    bool over = record.gameOver != 0;
    if (record.inPlay && !over) playing = true;
    // gameOver is written only by the server's records, so its rising edge marks the end
    // even when player 2 has already set inPlay locally to ask for the next match.
    bool ended = over && !lastGameOver && playing;
    lastGameOver = over;
    if (!ended) return std::nullopt;
    playing = false;
    ++finished;
    return matchResultLine(record);
}

FramePacer::FramePacer(std::chrono::nanoseconds period) : period(period), next(std::chrono::steady_clock::now()) {}

void FramePacer::waitForNextFrame() {
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next + period < now) next = now;
    std::this_thread::sleep_until(next);
}

BotDriver::BotDriver(uint64_t seed, int matches) : player(seed), matches(matches) {}

void BotDriver::announceSeat(const GameClient& client) {
    printLine(client.isPlayer1 ? "Seated as player 1" : "Seated as player 2");
}

void BotDriver::beforeFrame(const GameClient& client, const OwnPaddle& ownPaddle) {
    keys = player.decide(client.state, client.isPlayer1, ownPaddle.y);
}

std::optional<int> BotDriver::afterFrame(const GameClient& client) {
    // GameClient has printed the line already; no record will come after it.
    if (client.packetIdentifier == ID_CONNECTION_LOST || client.packetIdentifier == ID_DISCONNECTION_NOTIFICATION)
        return 1;
    const MatchState& record = client.state;
    if (record.player1.score != shownScores[0] || record.player2.score != shownScores[1]) {
        shownScores[0] = record.player1.score;
        shownScores[1] = record.player2.score;
        printLine(scoreLine(record));
    }
    std::optional<std::string> result = watch.observe(record);
    if (!result) return std::nullopt;
    printLine(*result);
    for (const std::string& line : backColumnLines(record)) printLine(line);
    if (matches > 0 && watch.finished >= matches) return 0;
    return std::nullopt;
}

int runBot(const BotOptions& options) {
    std::optional<std::string> password = passwordSetting();
    if (!password) {
        printLine(std::string(PASSWORD_VARIABLE) + " holds more than 255 bytes");
        return 1;
    }
    std::string serverPort = std::to_string(options.serverPort);
    // Local port 0: the system picks a free one, so many bots on one machine never collide.
    // Like the windowed client's, this object lives until the process ends.
    GameClient* client = new GameClient("0", options.host.c_str(), serverPort.c_str(), *password);
    printLine("Bot on local port " + std::to_string(client->boundPort));

    FramePacer pacer;
    auto seatDeadline = std::chrono::steady_clock::now() + SEAT_WAIT;
    while (!client->connected) {
        client->update();
        if (client->connectionFailed) return 1;
        if (std::chrono::steady_clock::now() > seatDeadline) {
            printLine("No seat from the server");
            return 1;
        }
        pacer.waitForNextFrame();
    }

    BotDriver bot(options.seed, options.matches);
    bot.announceSeat(*client);
    OwnPaddle ownPaddle;
    ShownPositions shown = initialPositions(client->isPlayer1);
    for (;;) {
        bot.beforeFrame(*client, ownPaddle);
        runFrameLogic(*client, ownPaddle, bot, shown);
        if (std::optional<int> status = bot.afterFrame(*client)) return *status;
        pacer.waitForNextFrame();
    }
}
