// The server on a host of its own: its address heading names the host's address in the bed,
// and a bot given that address is seated and plays.

#include "NetBedSupport.h"

namespace {

using namespace netbed;

class AddressesNetbed : public NetBedTest {};

TEST_F(AddressesNetbed, TheHeadingListsTheHostsAddressAndABotGivenItPlays) {
    NetBed bed("addr");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& playerHost = bed.addHost("player");
    auto server = startServerOn(serverHost);
    const std::vector<std::string> listed = headingAddresses(*server);
    // The host's only address besides loopback; loopback is no address for another host.
    EXPECT_EQ(listed, std::vector<std::string>{serverHost.address}) << transcript(*server);

    auto bot = startBotOn(playerHost, serverHost.address, QUICK_SEED_A, 0);
    ASSERT_TRUE(waitForLine(*bot, "Seated as player 1", {server.get()}, SEAT_DEADLINE)) << transcript(*bot);
    EXPECT_TRUE(waitForLine(*server, "New connection from " + playerHost.address + "|", {bot.get()}, 5s))
        << transcript(*server);
    // A second player makes a match of it: the record advances for both.
    auto second = startBotOn(playerHost, serverHost.address, QUICK_SEED_B, 0);
    ASSERT_TRUE(waitForLine(*second, "Seated as player 2", {server.get(), bot.get()}, SEAT_DEADLINE))
        << transcript(*second);
    EXPECT_TRUE(waitForLine(*bot, "Score P1 ", {server.get(), second.get()}, 20s)) << transcript(*bot);
    EXPECT_TRUE(waitForLine(*second, "Score P1 ", {server.get(), bot.get()}, 20s)) << transcript(*second);
    EXPECT_TRUE(server->running()) << transcript(*server);
}

}  // namespace
