// `client --find` on a local network of namespaces: every server on the port answers with its
// free seats, a full one with 0; with none on the port, the one line and status 1.

#include <gtest/gtest.h>

#include <set>

#include "E2eSupport.h"
#include "LanNamespaces.h"

namespace {

using namespace e2e;

const std::string PORT = "5200";

std::unique_ptr<ChildProcess> startIn(const LanNamespaces& lan, int host, std::vector<std::string> argv) {
    return std::make_unique<ChildProcess>(lan.inHost(host, std::move(argv)));
}

// A bot in `host` that plays on the server of that host until it is stopped.
std::unique_ptr<ChildProcess> startLocalBot(const LanNamespaces& lan, int host, int seed) {
    return startIn(lan, host,
                   {CLIENT_PROGRAM, "localhost", "--port", PORT, "--bot", "--headless", "--seed", std::to_string(seed)});
}

ChildProcess::Result find(const LanNamespaces& lan, int host) {
    return ChildProcess::run(lan.inHost(host, {CLIENT_PROGRAM, "--find", "--port", PORT}), 20s);
}

std::set<std::string> linesOf(const std::string& output) {
    std::set<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

TEST(LanFind, ListsEveryServerWithItsFreeSeatsAndAFullOneWithNone) {
    LanNamespaces lan(3);  // 0: the player, 1: a server with one player, 2: a full server
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int host : {1, 2}) {
        // The full server's eight players share one address.
        servers.push_back(startIn(lan, host, {SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", PORT,
                                              "--max-per-address", "8"}));
        ASSERT_TRUE(waitForLine(*servers.back(), "IP address for client to connect", {}, 10s))
            << transcript(*servers.back());
    }
    std::vector<std::unique_ptr<ChildProcess>> bots;
    std::vector<ChildProcess*> running{servers[0].get(), servers[1].get()};
    bots.push_back(startLocalBot(lan, 1, 1));
    for (int i = 0; i < 8; ++i) bots.push_back(startLocalBot(lan, 2, 10 + i));
    for (auto& bot : bots) {
        ASSERT_TRUE(waitForLine(*bot, "Seated as player", running, 20s)) << transcript(*bot);
        running.push_back(bot.get());
    }

    const ChildProcess::Result found = find(lan, 0);
    drain(running);
    ASSERT_TRUE(found.status) << "still running";
    EXPECT_TRUE(found.status->exitedWith(0)) << found.status->describe() << "\n" << found.output << found.errors;
    EXPECT_EQ(linesOf(found.output), (std::set<std::string>{LanNamespaces::address(1) + " " + PORT +
                                                                " TRAMBOLIX, 7 of 8 seats free",
                                                            LanNamespaces::address(2) + " " + PORT +
                                                                " TRAMBOLIX, 0 of 8 seats free"}))
        << found.output;
    EXPECT_TRUE(printed(*servers[0], "Ping from " + LanNamespaces::address(0) + "|")) << transcript(*servers[0]);
}

TEST(LanFind, WithNoServerOnThePortSaysSoAndEndsWithStatus1) {
    LanNamespaces lan(2);  // 0: the player, 1: a server on another port
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    auto other = startIn(lan, 1, {SERVER_PROGRAM, "--headless", "--no-port-mapping", "--port", "5201"});
    ASSERT_TRUE(waitForLine(*other, "IP address for client to connect", {}, 10s)) << transcript(*other);

    const ChildProcess::Result found = find(lan, 0);
    ASSERT_TRUE(found.status) << "still running";
    EXPECT_TRUE(found.status->exitedWith(1)) << found.status->describe();
    EXPECT_EQ(found.output, "No TRAMBOLIX server found on the local network.\n");
    EXPECT_EQ(found.errors, "");
}

}  // namespace
