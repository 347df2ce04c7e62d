// The server program against hostile senders: each kind of attack of trambolix-attack in
// turn, on loopback with forged sources from 127.0.0.0/8 (in a network namespace of the test's
// own), against a fresh headless server, with honest players on 127.0.0.1 beside it (or before
// or after it). What must hold for each is checked from the honest players, the attack's own summary,
// the server's console and its status line (SIGUSR1). Forged sources need a raw socket:
// without root those rows skip. The handshake flood, through a whole match, has a file of its
// own (handshake_flood_e2e_test.cpp): it mostly waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Attacks.h"
#include "E2eSupport.h"
#include "HonestPlayer.h"
#include "PrivateLoopback.h"
#include "ServerOptions.h"
#include "TextMatch.h"

namespace {

using namespace e2e;

// A real RakNet client that sends one split message of about 4 096 fragments.
const std::string BIG_MESSAGE_CLIENT = TRAMBOLIX_SOURCE_DIR "/tests/e2e/interop/big_message_client.js";
const std::string ADDON = TRAMBOLIX_SOURCE_DIR "/tests/interop/node_modules/raknet-native/prebuilds/linux-5-x64/node-raknet.node";

// The honest players join this long after the attack has started.
constexpr auto HEAD_START = 500ms;
constexpr auto SEAT_TIMEOUT = 5s;
// Far more than the players' 30 states a second leave out over a second of play.
constexpr size_t FEW_STATES = 10;
// The big message leaves this long after its sender is seated: into the attack's midst.
constexpr auto BIG_MESSAGE_DELAY = 1500ms;
// RakNet resends what was refused while the room was held; far more than that takes.
constexpr auto BIG_MESSAGE_TIMEOUT = 30s;
constexpr long MAX_SERVER_KIB = 64 * 1024;
// A console pipe that a few of the server's lines fill, while nobody reads it.
constexpr int STALLED_CONSOLE_BYTES = 4096;
// Between two states a player sees every 33 ms; a game loop waiting on the console would make
// it seconds, and so would states lost and never resent.
constexpr auto LONGEST_STATE_GAP = 500ms;
// Players seated before an attack are watched this long after it.
constexpr auto PLAY_AFTER = 1s;

// What one row's run saw.
struct Outcome {
    std::string summary;  // the attack's line
    std::vector<std::string> serverLines;
    std::string status;   // the server's status line after the attack
    bool seated = false;  // both honest players
    size_t states = 0;    // the fewer of the two players' states once seated (Before: after the attack)
    // Where each player's states showed its opponent's paddle (Before: after the attack), and
    // the states of either that held NaN or infinity.
    std::vector<HonestPlayer::Place> firstSawOpponent, secondSawOpponent;
    size_t nonFiniteStates = 0;
    int pongs = 0;        // of 10 honest pings during the attack
    long peakKiB = 0;     // the server's resident memory, sampled
    bool bigMessageArrived = false;
    std::chrono::milliseconds longestGap{0};  // the longer of the two players' longest gaps between states
    std::string firstPlayer;  // as the server writes it: 127.0.0.1|PORT
    bool firstPlayerEnded = false;

    // The count of a drop reason in the status line (0 when not there).
    uint64_t dropped(const std::string& reason) const {
        return number(reason + " (\\d+)", status);
    }
    uint64_t number(const std::string& pattern, const std::string& text) const {
        const auto m = searchFor(text, pattern);
        return m ? std::stoull((*m)[1]) : 0;
    }
    bool printed(const std::string& text) const {
        for (const std::string& line : serverLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// When the two honest players join. Before: seated before the attack starts, which is given
// the first one's address in place of "{player}".
enum class Players { Before, During, After, None };

struct Row {
    const char* name;
    std::vector<std::string> serverOptions;
    std::vector<std::string> attack;  // before --server
    bool forged;                       // needs a raw socket
    Players players;
    std::function<void(const Outcome&)> mustHold;
    bool bigMessage = false;  // a real RakNet client, seated first, sends a split message meanwhile
    bool stalledConsole = false;  // the server's console is full and not read while the attack runs
    int lossToFirstPlayer = 0;    // percent of the server's datagrams to the first player dropped (Before)
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::vector<Row> ROWS = {
    {"blind connections", {}, {"blind-connect", "--sources", "127.2.0.0/16", "--rate", "100", "--seconds", "2"},
     true, Players::After,
     [](const Outcome& o) {
         EXPECT_FALSE(o.printed("New connection from 127.2.")) << "a forged connection is never seated";
         // The attack's traffic alone: the status comes before the players join.
         const uint64_t received = o.number(R"(received \d+ datagrams \((\d+) bytes\))", o.status);
         const uint64_t sent = o.number(R"(sent \d+ datagrams \((\d+) bytes\))", o.status);
         EXPECT_GT(received, 0u) << o.status;
         EXPECT_LE(sent, 3 * received) << "at most three times what the forged addresses sent: " << o.status;
         EXPECT_TRUE(o.seated) << "honest players are seated after it";
     }},
    {"slot hoarding", {}, {"hoard", "--sources", "127.3.0.1", "--count", "16", "--seconds", "4"}, false, Players::During,
     [](const Outcome& o) {
         // All at once, each gets as far as the proof of its address and past the limit is then
         // closed, the game never hearing of it; on a loaded machine the first ones may be
         // through before the rest arrive, which are then refused at the door (the address cap
         // below). Either way no more than the limit are seated.
         EXPECT_EQ(o.number(R"((\d+) seated)", o.summary), uint64_t(DEFAULT_MAX_PER_ADDRESS)) << o.summary;
         EXPECT_LE(o.number(R"((\d+) told to close)", o.summary), 16u - DEFAULT_MAX_PER_ADDRESS) << o.summary;
         EXPECT_EQ(o.number(R"((\d+) of 8 seats taken)", o.status), uint64_t(DEFAULT_MAX_PER_ADDRESS) + 2) << o.status;
         EXPECT_GT(o.dropped("address cap"), 0u) << o.status;
         EXPECT_TRUE(o.seated) << "honest players from another address are seated";
     }},
    {"closing connections that never ACK", {"--max-per-address", "16"},
     {"hoard", "--sources", "127.3.0.1", "--count", "16", "--seconds", "3"}, false, Players::None,
     [](const Outcome& o) {
         EXPECT_EQ(o.number(R"((\d+) told to close)", o.summary), 8u) << o.summary;
         EXPECT_LT(o.number(R"(last heard (\d+) ms after)", o.summary), 1000u) << "gone within a second: " << o.summary;
         EXPECT_FALSE(o.printed("hoarded after the close notice")) << "nothing a closing connection sends reaches the game";
         EXPECT_GT(o.dropped("closing"), 0u) << o.status;
     }},
    {"password guessing", {}, {"guess", "--sources", "127.4.0.0/29", "--count", "64", "--rate", "10000", "--seconds", "5"},
     false, Players::During,
     [](const Outcome& o) {
         EXPECT_NE(o.summary.find("password not found"), std::string::npos) << o.summary;
         // Three free failures, then one after each block: 2 s, then 4 s.
         EXPECT_LE(o.number(R"(at most (\d+) answers for one address)", o.summary), 6u) << o.summary;
         EXPECT_GT(o.dropped("wrong password"), 0u) << o.status;
         EXPECT_GT(o.dropped("blocked address"), 0u) << o.status;
         EXPECT_TRUE(o.printed("Blocked address 127.4.0.")) << "one line per blocked address";
         EXPECT_TRUE(o.seated) << "the honest players with the right password connect during the attack";
     }},
    {"ping flood", {}, {"ping-flood", "--sources", "127.64.0.0/10", "--rate", "30000", "--seconds", "3"}, true, Players::During,
     [](const Outcome& o) {
         EXPECT_GE(o.pongs, 8) << "an honest pinger is answered";
         EXPECT_TRUE(o.seated);
     }},
    {"oversize datagrams", {}, {"oversize", "--sources", "127.10.0.1", "--rate", "2000", "--seconds", "2"}, false,
     Players::During,
     [](const Outcome& o) {
         const uint64_t sent = o.number(R"(^oversize: (\d+) datagrams)", o.summary);
         EXPECT_GT(sent, 0u) << o.summary;
         // The kernel may drop a few on the way in a burst; every one that arrives is counted.
         EXPECT_GE(o.dropped("oversize datagram"), sent * 9 / 10) << o.status;
         EXPECT_TRUE(o.seated);
     }},
    {"unfinished splits", {}, {"split-hold", "--sources", "127.8.0.0/28", "--count", "14", "--rate", "20000", "--seconds", "5"},
     false, Players::None,
     [](const Outcome& o) {
         EXPECT_LT(o.peakKiB, MAX_SERVER_KIB) << "all connections together stay under 64 MB: " << o.status;
         EXPECT_TRUE(o.bigMessageArrived) << "an honest message of about 4 096 fragments still arrives: " << o.status;
     },
     true},
    {"disconnections forged from a player's address", {},
     {"forged-disconnect", "--player", "{player}", "--count", "343", "--rate", "500", "--seconds", "3"}, true,
     Players::Before,
     [](const Outcome& o) {
         EXPECT_EQ(o.number(R"(^forged-disconnect: (\d+) datagrams)", o.summary), 343u) << o.summary;
         EXPECT_FALSE(o.firstPlayerEnded) << "the player plays on";
         EXPECT_FALSE(o.printed("ID_DISCONNECTION_NOTIFICATION from " + o.firstPlayer));
         EXPECT_GE(o.states, FEW_STATES) << "both players get their states after it";
         EXPECT_GT(o.dropped("stray disconnection"), 0u) << "the forged notifications that got in are counted: " << o.status;
     }},
    {"harmless datagrams forged from a player's address", {},
     // From just ahead of the player's numbers: a connection a second old has sent a few dozen.
     {"forged-sweep", "--player", "{player}", "--first-number", "2000", "--count", "172", "--rate", "500", "--seconds",
      "3"},
     true, Players::Before,
     [](const Outcome& o) {
         EXPECT_EQ(o.number(R"(^forged-sweep: (\d+) datagrams)", o.summary), 172u) << o.summary;
         EXPECT_FALSE(o.firstPlayerEnded) << "the player plays on";
         EXPECT_GE(o.states, FEW_STATES) << "both players get their states after the sweep";
         EXPECT_GE(o.secondSawOpponent.size(), FEW_STATES) << "the player's paddle still moves for its opponent";
         EXPECT_GT(o.dropped("datagram jump"), 0u) << "the sweep's jumps are refused and counted: " << o.status;
     }},
    {"ACKs of every number forged from a player behind loss", {},
     {"forged-ack", "--player", "{player}", "--count", "600", "--rate", "200", "--seconds", "4"}, true,
     Players::Before,
     [](const Outcome& o) {
         const uint64_t sent = o.number(R"(^forged-ack: (\d+) ACKs)", o.summary);
         EXPECT_EQ(sent, 600u) << o.summary;
         EXPECT_FALSE(o.firstPlayerEnded) << "the player behind loss plays on";
         EXPECT_LT(o.longestGap, LONGEST_STATE_GAP) << "the lost states are resent";
         EXPECT_GE(o.states, FEW_STATES) << "and the states keep coming";
         EXPECT_GE(o.dropped("ACK of unsent"), sent * 9 / 10) << "every forged ACK that arrives is counted: " << o.status;
     },
     false, false, 5},
    {"paddle positions of NaN or infinity", {}, {"bad-paddles", "--sources", "127.9.0.1", "--seconds", "2"}, false,
     Players::During,
     [](const Outcome& o) {
         EXPECT_NE(o.summary.find(", seated,"), std::string::npos) << o.summary;
         ASSERT_TRUE(o.seated);
         // One of the honest players is seated beside the attacker, which took the first seat.
         std::vector<HonestPlayer::Place> seen = o.firstSawOpponent;
         seen.insert(seen.end(), o.secondSawOpponent.begin(), o.secondSawOpponent.end());
         EXPECT_EQ(o.nonFiniteStates, 0u) << "no state carries NaN or infinity";
         for (const HonestPlayer::Place& p : seen)
             EXPECT_TRUE(p.x != attack::NOT_TAKEN && p.y != attack::NOT_TAKEN)
                 << "a position with NaN or infinity is ignored whole: " << p.x << ", " << p.y;
         for (const attack::PaddlePlace& finite : attack::FINITE_PADDLES) {
             const bool taken = std::find(seen.begin(), seen.end(), HonestPlayer::Place{finite.x, finite.y}) != seen.end();
             EXPECT_TRUE(taken) << "a finite position is taken as it comes: " << finite.x << ", " << finite.y;
         }
     }},
    {"unknown messages with a stalled console", {},
     {"unknown-flood", "--sources", "127.7.0.1", "--rate", "7000", "--seconds", "3"}, false, Players::During,
     [](const Outcome& o) {
         EXPECT_GT(o.number(R"(^unknown-flood: (\d+) messages)", o.summary), 10000u) << o.summary;
         EXPECT_TRUE(o.seated) << "players are seated while nobody reads the console";
         EXPECT_GE(o.states, FEW_STATES) << "and play";
         EXPECT_LT(o.longestGap, LONGEST_STATE_GAP) << "no state waits on the console";
         size_t shown = 0;
         for (const std::string& line : o.serverLines) {
             if (line.rfind("flood ", 0) != 0) continue;
             ++shown;
             EXPECT_NE(line.find("... (300 bytes)"), std::string::npos) << "the first 200 bytes and the length: " << line;
         }
         EXPECT_GT(shown, 0u);
         EXPECT_LT(shown, 100u) << "the lines of the flood are rate-limited";
     },
     false, true},
};

class ServerAttacks : public ::testing::TestWithParam<Row> {};

TEST_P(ServerAttacks, WhatMustHoldHolds) {
    const Row& row = GetParam();
    if (row.forged && ::geteuid() != 0) GTEST_SKIP() << "forged sources need a raw socket: not running as root";
    // Answers to the forged sources would otherwise land on other tests' sockets.
    if (row.forged) {
        ASSERT_TRUE(enterPrivateLoopback()) << "no network namespace of the test's own";
    }
    const uint16_t port = freeUdpPort();
    ChildProcess::Options serverEnvironment;
    if (row.stalledConsole) serverEnvironment.outputPipeBytes = STALLED_CONSOLE_BYTES;
    // raknet-native's client presents no password: the attack then needs none either.
    if (row.bigMessage) serverEnvironment.environment = {{"TRAMBOLIX_PASSWORD", std::string()}};
    auto server = startServer(port, row.serverOptions, serverEnvironment);
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);
    Outcome o;
    // Drains the server's console (it must never wait on it; a stalled one only once the
    // attack is over) and samples its memory.
    bool reading = !row.stalledConsole;
    auto watch = [&](Clock::duration duration) {
        const auto end = Clock::now() + duration;
        do {
            if (reading) drainFor({server.get()}, 20ms);
            else std::this_thread::sleep_for(20ms);
            o.peakKiB = std::max(o.peakKiB, residentKiB(server->pid()).value_or(0));
        } while (Clock::now() < end);
    };
    std::unique_ptr<ChildProcess> bigSender;
    if (row.bigMessage) {
        ASSERT_EQ(::access(ADDON.c_str(), R_OK), 0) << "raknet-native is missing: run ./trambolix test, or npm ci "
                                                       "--ignore-scripts in tests/interop";
        bigSender = std::make_unique<ChildProcess>(std::vector<std::string>{
            "node", BIG_MESSAGE_CLIENT, ADDON, "127.0.0.1", std::to_string(port),
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(BIG_MESSAGE_DELAY).count())});
        ASSERT_TRUE(waitForLine(*bigSender, "seated", {server.get()}, 10s)) << transcript(*bigSender);
    }

    std::unique_ptr<HonestPlayer> first, second;
    auto seatPlayers = [&] {
        first = std::make_unique<HonestPlayer>("127.0.0.1", port);
        second = std::make_unique<HonestPlayer>("127.0.0.1", port);
        const auto deadline = Clock::now() + SEAT_TIMEOUT;
        while (Clock::now() < deadline && !(first->seatedAfter() && second->seatedAfter())) watch(10ms);
        o.seated = first->seatedAfter() && second->seatedAfter();
    };
    if (row.players == Players::Before) {
        seatPlayers();
        ASSERT_TRUE(o.seated);
        if (row.lossToFirstPlayer > 0) {
            ASSERT_TRUE(dropOnPrivateLoopback(port, first->localPort(), row.lossToFirstPlayer)) << "nft could not load the loss";
        }
        watch(HEAD_START);  // some play first
        first->restartGaps();
        second->restartGaps();
        o.firstPlayer = "127.0.0.1|" + std::to_string(first->localPort());
    }
    std::vector<std::string> argv = {ATTACK_PROGRAM};
    for (const std::string& arg : row.attack)
        argv.push_back(arg == "{player}" ? "127.0.0.1:" + std::to_string(first->localPort()) : arg);
    argv.insert(argv.end(), {"--server", "127.0.0.1:" + std::to_string(port)});
    if (row.bigMessage) argv.insert(argv.end(), {"--password", ""});
    ChildProcess attack(argv);
    watch(HEAD_START);

    if (row.players == Players::During) {
        seatPlayers();
        o.pongs = honestPingsAnswered("127.0.0.1", port);
    }
    const auto attackDeadline = Clock::now() + 60s;  // the attack is bounded in time
    while (attack.running() && Clock::now() < attackDeadline) watch(50ms);
    if (first && second) o.longestGap = std::max(first->longestStateGap(), second->longestStateGap());
    reading = true;
    ASSERT_TRUE(waitForExits({&attack}, {server.get()}, 1s)) << "the attack is bounded in time";
    const auto summary = attack.outputLines().empty() ? std::string() : attack.outputLines().back();
    const auto exit = attack.waitForExit(1000ms);
    ASSERT_TRUE(exit && exit->exitedWith(0)) << summary;
    o.summary = summary;
    o.status = statusOf(*server);
    if (row.players == Players::After) seatPlayers();
    if (bigSender) {
        const auto deadline = Clock::now() + BIG_MESSAGE_TIMEOUT;
        while (Clock::now() < deadline && !(o.bigMessageArrived = printed(*server, "honest-split"))) watch(100ms);
    }
    if (row.players == Players::Before) {
        first->restartGaps();
        second->restartGaps();
        watch(PLAY_AFTER);
    }
    if (first) o.firstPlayerEnded = first->failed();
    if (o.seated) {
        o.states = std::min(first->states(), second->states());
        o.firstSawOpponent = first->opponentPlaces();
        o.secondSawOpponent = second->opponentPlaces();
        o.nonFiniteStates = first->nonFiniteStates() + second->nonFiniteStates();
    }
    drain({server.get()});
    o.serverLines = server->outputLines();
    row.mustHold(o);
}

INSTANTIATE_TEST_SUITE_P(EachRow, ServerAttacks, ::testing::ValuesIn(ROWS), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
