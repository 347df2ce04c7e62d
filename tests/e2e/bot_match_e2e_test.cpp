// A headless server and two headless bots play one whole match, directly on loopback and
// through lossy relays; both bots must see the same end.

#include <gtest/gtest.h>

#include "E2eSupport.h"

namespace {

using namespace e2e;

// Both bots finished normally with the same result, seated as player 1 and player 2.
void expectOneAgreedMatch(ChildProcess& first, ChildProcess& second) {
    BotReport a = reportOf(first);
    BotReport b = reportOf(second);
    EXPECT_EQ(a.seat, 1) << transcript(first);
    EXPECT_EQ(b.seat, 2) << transcript(second);
    ASSERT_TRUE(a.result) << transcript(first);
    ASSERT_TRUE(b.result) << transcript(second);
    EXPECT_EQ(*a.result, *b.result);
    EXPECT_EQ(a.backColumnDown, b.backColumnDown);
    // A score of 50 ends a match; so does a back column broken to the last brick.
    if (!a.backColumnDown) {
        EXPECT_GE(a.winnerScore, 50) << *a.result;
    }
    EXPECT_GT(a.scoreLines, 1);
    std::optional<ExitStatus> firstStatus = first.waitForExit(5s);
    std::optional<ExitStatus> secondStatus = second.waitForExit(5s);
    ASSERT_TRUE(firstStatus && secondStatus);
    EXPECT_TRUE(firstStatus->exitedWith(0)) << firstStatus->describe();
    EXPECT_TRUE(secondStatus->exitedWith(0)) << secondStatus->describe();
}

TEST(BotMatchE2e, TwoBotsPlayAWholeMatchOnLoopback) {
    const uint16_t port = freeUdpPort();
    auto server = startServer(port);
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);

    // The second starts once the first is seated, so the seats are known.
    auto first = startBot(port, 101);
    ASSERT_TRUE(waitForLine(*first, "Seated as player", {server.get()}, 15s)) << transcript(*first);
    auto second = startBot(port, 202);

    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {server.get()}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    expectOneAgreedMatch(*first, *second);
    EXPECT_TRUE(server->running()) << transcript(*server);
}

// One relay in front of the server for each bot: 10 % of datagrams lost each way, some
// reordered, duplicated and delayed.
std::unique_ptr<ChildProcess> startRelay(uint16_t listenPort, uint16_t serverPort, uint64_t seed) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        RELAY_PROGRAM, "--listen", std::to_string(listenPort), "--target", "127.0.0.1:" + std::to_string(serverPort),
        "--drop", "0.1", "--duplicate", "0.02", "--reorder", "0.05", "--delay-ms", "10", "--jitter-ms", "5",
        "--seed", std::to_string(seed)});
}

TEST(BotMatchE2e, AWholeMatchThroughLossyRelaysEndsNormallyAndAlike) {
    const uint16_t port = freeUdpPort();
    auto server = startServer(port);
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);
    const uint16_t relayPort1 = freeUdpPort();
    const uint16_t relayPort2 = freeUdpPort();
    auto relay1 = startRelay(relayPort1, port, 1);
    auto relay2 = startRelay(relayPort2, port, 2);
    ASSERT_TRUE(waitForLine(*relay1, "relay listening on", {server.get()}, 10s)) << transcript(*relay1);
    ASSERT_TRUE(waitForLine(*relay2, "relay listening on", {server.get()}, 10s)) << transcript(*relay2);
    std::vector<ChildProcess*> infrastructure{server.get(), relay1.get(), relay2.get()};

    auto first = startBot(relayPort1, 303);
    ASSERT_TRUE(waitForLine(*first, "Seated as player", infrastructure, 20s)) << transcript(*first);
    auto second = startBot(relayPort2, 404);

    ASSERT_TRUE(waitForExits({first.get(), second.get()}, infrastructure, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    expectOneAgreedMatch(*first, *second);
    for (ChildProcess* child : {first.get(), second.get(), server.get()})
        EXPECT_FALSE(printed(*child, "ID_CONNECTION_LOST")) << transcript(*child);
    EXPECT_TRUE(server->running()) << transcript(*server);
}

TEST(BotMatchE2e, ABotWithNoServerToReachEndsWithStatus1) {
    auto bot = startBot(freeUdpPort(), 1);
    // The peer gives up after its 12 attempts 500 ms apart.
    ASSERT_TRUE(waitForExits({bot.get()}, {}, 30s)) << transcript(*bot);
    EXPECT_TRUE(bot->waitForExit(0s)->exitedWith(1));
    EXPECT_TRUE(printed(*bot, "Connection attempt failed")) << transcript(*bot);
}

}  // namespace
