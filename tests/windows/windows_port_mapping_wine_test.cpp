// The Windows server under Wine, at home behind a network bed's router that runs miniupnpd:
// it maps its port as the Linux server does (tests/netbed/port_mapping_netbed_test.cpp), and
// Ctrl+C removes the mapping.

#include <gtest/gtest.h>

#include <csignal>

#include "HomeRouters.h"
#include "NetBedSupport.h"
#include "WineSupport.h"

namespace {

using namespace netbed;

// A Windows program's start under Wine, with the prefix made, takes about a second; the
// mapping follows within the 3 s the server allows the router.
constexpr auto MAPPED_DEADLINE = 30s;
constexpr auto STOP_DEADLINE = 10s;

TEST(WindowsPortMapping, TheWindowsServerMapsItsPortAndCtrlCRemovesTheMapping) {
    SKIP_WITHOUT_WINE();
    if (auto reason = NetBed::unavailableReason()) GTEST_SKIP() << *reason;
    if (auto reason = HomeRouter::unavailableReason()) GTEST_SKIP() << *reason;
    wine::Prefix prefix;
    NetBed bed("winmap");
    const NetBed::Host& router = bed.addRouter("router");
    const NetBed::Host& home = bed.addHostBehind(router, "home");
    // Wine's sockets are made by its wineserver, in the wineserver's network namespace: every
    // Wine program of this prefix runs inside the bed, so that its wineserver starts there.
    // Started outside, the server would ask the machine's own router.
    ChildProcess::run(NetBed::inHost(home, prefix.command(wine::SERVER, {"--help"})), wine::PREFIX_DEADLINE,
                      prefix.options());
    struct Case {
        const char* protocol;
        HomeRouterSettings settings;
    };
    const Case cases[] = {
        {"UPnP", {}},
        {"NAT-PMP", {.upnp = false, .natPmp = true, .pcpLifetimes = std::nullopt}},
        {"PCP", {.upnp = false, .natPmp = false, .pcpLifetimes = std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        std::optional<HomeRouter> daemon;
        daemon.emplace(router, c.settings);
        ChildProcess server(
            NetBed::inHost(home, prefix.command(wine::SERVER, {"--headless", "--port", std::to_string(GAME_PORT)})),
            prefix.options({{"TRAMBOLIX_ROUTER_URL", daemon->descriptionUrl()}}));
        ASSERT_TRUE(server.waitForLine("IP address for client to connect", MAPPED_DEADLINE)) << transcript(server);
        const auto address = server.readLine(MAPPED_DEADLINE);
        ASSERT_TRUE(address) << transcript(server);
        ASSERT_EQ(wine::withoutCarriageReturns(*address), home.address) << "the server runs in the bed";
        const auto line = waitForLine(server, "Players on the internet connect to", {}, MAPPED_DEADLINE);
        ASSERT_TRUE(line) << transcript(server) << daemon->log();
        EXPECT_EQ(wine::withoutCarriageReturns(*line), "Players on the internet connect to " + router.address +
                                                           " port 5200 (forwarded by the router through " +
                                                           c.protocol + ").")
            << transcript(server) << daemon->log();
        EXPECT_TRUE(daemon->forwards(home, GAME_PORT, GAME_PORT)) << daemon->log();
        server.sendSignal(SIGINT);  // Ctrl+C in its console
        const auto status = server.waitForExit(STOP_DEADLINE);
        ASSERT_TRUE(status) << transcript(server);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        EXPECT_FALSE(daemon->forwards(home, GAME_PORT, GAME_PORT)) << "removed at the end\n" << daemon->log();
        daemon.reset();
        NetBed::nft(router.netns, "delete table inet filter\n");
    }
}

}  // namespace
