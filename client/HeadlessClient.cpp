#include "HeadlessClient.h"

#include <cstdio>
#include <thread>

#include "FrameLogic.h"

namespace {

// One line at a time and flushed: the console is often a pipe that a test reads line by line.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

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
    printLine(client->isPlayer1 ? "Seated as player 1" : "Seated as player 2");

    BotPlayer bot(options.seed);
    BotKeySource keys;
    OwnPaddle ownPaddle;
    ShownPositions shown = initialPositions(client->isPlayer1);
    MatchEndWatch watch;
    int32_t shownScores[2] = {-1, -1};
    for (;;) {
        // The bot reacts to the frame it last saw, as a player reacts to the screen.
        keys.keys = bot.decide(client->state, client->isPlayer1, ownPaddle.y);
        runFrameLogic(*client, ownPaddle, keys, shown);
        // GameClient has printed the line already; after it no record will come.
        if (client->packetIdentifier == ID_CONNECTION_LOST || client->packetIdentifier == ID_DISCONNECTION_NOTIFICATION)
            return 1;
        const MatchState& record = client->state;
        if (record.player1.score != shownScores[0] || record.player2.score != shownScores[1]) {
            shownScores[0] = record.player1.score;
            shownScores[1] = record.player2.score;
            printLine(scoreLine(record));
        }
        if (std::optional<std::string> result = watch.observe(record)) {
            printLine(*result);
            if (options.matches > 0 && watch.finished >= options.matches) return 0;
        }
        pacer.waitForNextFrame();
    }
}
