// `--find` of the Windows client under Wine, on a local network of namespaces (the broadcast
// never leaves it, and has no default route to take): it pings its network's broadcast address
// and lists the Linux server on the next host with that host's address and its free seats, as
// the Linux client does.

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "LanNamespaces.h"
#include "WineSupport.h"

namespace {

using namespace e2e;

const std::string PORT = "5200";

TEST(WindowsFind, ListsTheLinuxServerOnTheLocalNetwork) {
    SKIP_WITHOUT_WINE();
    LanNamespaces lan(2);  // 0: the Windows player, 1: a Linux server
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    wine::Prefix prefix;
    // The prefix's first program starts Wine's services, which answer GetAdaptersAddresses
    // from the network they run in: host 0's.
    ChildProcess::run(lan.inHost(0, prefix.command(wine::CLIENT, {"--help"})), wine::PREFIX_DEADLINE,
                      prefix.options());
    ChildProcess server(lan.inHost(1, {SERVER_PROGRAM, "--headless", "--port", PORT}));
    ASSERT_TRUE(waitForLine(server, "IP address for client to connect", {}, 10s)) << transcript(server);

    const ChildProcess::Result found =
        ChildProcess::run(lan.inHost(0, prefix.command(wine::CLIENT, {"--find", "--port", PORT})), 30s,
                          prefix.options({{"DISPLAY", std::nullopt}}));
    ASSERT_TRUE(found.status) << "still running";
    EXPECT_TRUE(found.status->exitedWith(0)) << found.status->describe() << "\n" << found.output << found.errors;
    EXPECT_EQ(found.output, LanNamespaces::address(1) + " " + PORT + " TRAMBOLIX, 8 of 8 seats free\r\n");
    drain({&server});
    EXPECT_TRUE(printed(server, "Ping from " + LanNamespaces::address(0) + "|")) << transcript(server);
}

}  // namespace
