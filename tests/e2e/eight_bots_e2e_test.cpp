// Eight bots on one server: four matches at once, each pair seated in connection order.

#include <gtest/gtest.h>

#include <map>

#include "E2eSupport.h"

namespace {

using namespace e2e;

TEST(EightBotsE2e, FourMatchesRunAtOnceWithEachPairSeatedInConnectionOrder) {
    const uint16_t port = freeUdpPort();
    auto server = startServer(port, {"--max-per-address", "16"});  // the bots share 127.0.0.1
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);

    // All at once: the order is the server's to find out, and its console says which it was.
    std::vector<std::unique_ptr<ChildProcess>> bots;
    std::vector<ChildProcess*> botPointers;
    for (int i = 0; i < 8; ++i) {
        bots.push_back(startBot(port, 1000 + i));
        botPointers.push_back(bots.back().get());
    }
    // A ninth finds every seat taken: the server closes its connection and the bot ends with 1.
    std::vector<ChildProcess*> infrastructure{server.get()};
    for (ChildProcess* bot : botPointers) {
        ASSERT_TRUE(waitForLine(*bot, "Seated as player", infrastructure, 20s)) << transcript(*bot);
        infrastructure.push_back(bot);
    }
    auto ninth = startBot(port, 1008);
    ASSERT_TRUE(waitForExits({ninth.get()}, infrastructure, 20s)) << transcript(*ninth);
    EXPECT_TRUE(ninth->waitForExit(0s)->exitedWith(1)) << transcript(*ninth);
    EXPECT_FALSE(reportOf(*ninth).seat) << transcript(*ninth);

    ASSERT_TRUE(waitForExits(botPointers, {server.get()}, MATCH_DEADLINE)) << transcript(*server);

    std::map<uint16_t, int> botByPort;
    std::vector<BotReport> reports;
    for (int i = 0; i < 8; ++i) {
        reports.push_back(reportOf(*bots[i]));
        ASSERT_TRUE(reports[i].localPort) << transcript(*bots[i]);
        botByPort[*reports[i].localPort] = i;
    }
    std::optional<uint16_t> ninthPort = reportOf(*ninth).localPort;
    ASSERT_TRUE(ninthPort) << transcript(*ninth);
    botByPort[*ninthPort] = 8;

    std::vector<int> connectionOrder;
    for (const auto& m : linesMatching(*server, R"(New connection from 127\.0\.0\.1\|(\d+))")) {
        auto bot = botByPort.find(static_cast<uint16_t>(std::stoi(m[1])));
        ASSERT_NE(bot, botByPort.end()) << m[0];
        connectionOrder.push_back(bot->second);
    }
    // The ninth is the last connection and is seated nowhere.
    ASSERT_EQ(connectionOrder.size(), 9u) << transcript(*server);
    EXPECT_EQ(connectionOrder[8], 8);

    for (int pair = 0; pair < 4; ++pair) {
        const int first = connectionOrder[2 * pair];
        const int second = connectionOrder[2 * pair + 1];
        SCOPED_TRACE("match " + std::to_string(pair));
        EXPECT_EQ(reports[first].seat, 1) << transcript(*bots[first]);
        EXPECT_EQ(reports[second].seat, 2) << transcript(*bots[second]);
        // Partners play the same match: their records advanced together to the same end.
        ASSERT_TRUE(reports[first].result && reports[second].result);
        EXPECT_EQ(*reports[first].result, *reports[second].result);
        EXPECT_GT(reports[first].scoreLines, 1);
        EXPECT_TRUE(bots[first]->waitForExit(1s)->exitedWith(0));
        EXPECT_TRUE(bots[second]->waitForExit(1s)->exitedWith(0));
    }
}

}  // namespace
