// Clean goodbyes: whichever program is stopped, the other hears of it from the notification at
// once, not seconds later from its connection time-out (the server's is 30 s, the client's 10 s).

#include <gtest/gtest.h>

#include <csignal>

#include "E2eSupport.h"

namespace {

using namespace e2e;

// Far below both time-outs, far above any notification's way over loopback.
constexpr auto NOTICE_DEADLINE = 5s;

struct Stop {
    const char* name;
    int signal;
};
const Stop STOPS[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

// A server and one seated bot that plays until it is stopped.
struct ServerAndBot {
    ServerAndBot() : port(freeUdpPort()), server(startServer(port)) {
        if (!waitForLine(*server, "IP address for client to connect", {}, 10s)) return;
        bot = std::make_unique<ChildProcess>(std::vector<std::string>{CLIENT_PROGRAM, "localhost", "--port",
                                                                      std::to_string(port), "--bot", "--headless"});
        seated = waitForLine(*bot, "Seated as player", {server.get()}, 20s).has_value();
    }
    uint16_t port;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> bot;
    bool seated = false;
};

TEST(Goodbye, AStoppedBotIsReportedByTheServerAtOnce) {
    for (const Stop& stop : STOPS) {
        SCOPED_TRACE(stop.name);
        ServerAndBot run;
        ASSERT_TRUE(run.seated) << transcript(*run.server) << (run.bot ? transcript(*run.bot) : "");
        const std::optional<uint16_t> botPort = reportOf(*run.bot).localPort;
        ASSERT_TRUE(botPort);

        run.bot->sendSignal(stop.signal);
        EXPECT_TRUE(waitForLine(*run.server, "ID_DISCONNECTION_NOTIFICATION from 127.0.0.1|" + std::to_string(*botPort),
                                {run.bot.get()}, NOTICE_DEADLINE))
            << transcript(*run.server);
        const std::optional<ExitStatus> status = run.bot->waitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    }
}

TEST(Goodbye, AStoppedServerIsReportedByItsPlayerAtOnce) {
    for (const Stop& stop : STOPS) {
        SCOPED_TRACE(stop.name);
        ServerAndBot run;
        ASSERT_TRUE(run.seated) << transcript(*run.server) << (run.bot ? transcript(*run.bot) : "");

        run.server->sendSignal(stop.signal);
        EXPECT_TRUE(waitForLine(*run.bot, "ID_DISCONNECTION_NOTIFICATION", {run.server.get()}, NOTICE_DEADLINE))
            << transcript(*run.bot);
        const std::optional<ExitStatus> botStatus = run.bot->waitForExit(5s);
        ASSERT_TRUE(botStatus);
        EXPECT_TRUE(botStatus->exitedWith(1)) << "the bot lost its server: " << botStatus->describe();
        const std::optional<ExitStatus> serverStatus = run.server->waitForExit(5s);
        ASSERT_TRUE(serverStatus);
        EXPECT_TRUE(serverStatus->exitedWith(0)) << serverStatus->describe();
    }
}

}  // namespace
