// Players behind a masquerading router: two of them share its public address, and the
// router's mappings change in the middle of a match.

#include "NetBedSupport.h"

namespace {

using namespace netbed;

// VmRSS a server may gain while it drops one connection and seats a new player.
constexpr long ALLOWED_GROWTH_KIB = 2048;

class NatNetbed : public NetBedTest {};

// The server's "New connection from 198.18.0.2|20417" lines for one address.
std::vector<std::string> connectionsFrom(const ChildProcess& server, const std::string& address) {
    std::vector<std::string> found;
    const std::string prefix = "New connection from " + address + "|";
    for (const std::string& line : server.outputLines())
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

TEST_F(NatNetbed, TwoPlayersBehindOneRouterAreTwoPlayersAndPlayAWholeMatch) {
    NetBed bed("nat");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& router = bed.addRouter("router");
    const NetBed::Host& a = bed.addHostBehind(router, "a");
    const NetBed::Host& b = bed.addHostBehind(router, "b");
    PlayedMatch match;
    ASSERT_NO_FATAL_FAILURE(playOneAgreedMatch(serverHost, a, b, match));
    ChildProcess& server = *match.server;

    // The server knows both by the router's address, on two different ports.
    const auto connections = connectionsFrom(server, router.address);
    ASSERT_EQ(connections.size(), 2u) << transcript(server);
    EXPECT_NE(connections[0], connections[1]);
    for (const NetBed::Host* inner : {&a, &b}) EXPECT_FALSE(printed(server, inner->address)) << transcript(server);
}

// The router forgets its mappings mid-match: the bot's datagrams now come from a port the
// server does not know, and the server's datagrams to the old mapping reach no one.
// Both sides time out; the server keeps serving and seats a new player.
TEST_F(NatNetbed, ARebindingMidMatchEndsTheOldConnectionCleanly) {
    NetBed bed("rebind");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& router = bed.addRouter("router");
    const NetBed::Host& a = bed.addHostBehind(router, "a");
    const NetBed::Host& b = bed.addHost("b");
    auto server = startServerOn(serverHost);
    ASSERT_FALSE(headingAddresses(*server).empty()) << transcript(*server);

    auto behindNat = startBotOn(a, serverHost.address, QUICK_SEED_A, 0);
    ASSERT_TRUE(waitForLine(*behindNat, "Seated as player 1", {server.get()}, SEAT_DEADLINE))
        << transcript(*behindNat);
    auto opponent = startBotOn(b, serverHost.address, QUICK_SEED_B, 0);
    ASSERT_TRUE(waitForLine(*opponent, "Seated as player 2", {server.get(), behindNat.get()}, SEAT_DEADLINE))
        << transcript(*opponent);
    ASSERT_TRUE(waitForScoreLines(*behindNat, 2, {server.get(), opponent.get()}, 30s)) << transcript(*behindNat);
    const auto before = connectionsFrom(*server, router.address);
    ASSERT_EQ(before.size(), 1u) << transcript(*server);
    const std::string oldAddress = before[0].substr(std::string("New connection from ").size());
    const std::optional<long> rssBefore = residentKiB(server->pid());
    ASSERT_TRUE(rssBefore);

    bed.rebindRouter(router);
    // The bot hears nothing more and gives up after its own time-out, with one line.
    ASSERT_TRUE(waitForExits({behindNat.get()}, {server.get(), opponent.get()}, CONNECTION_TIMEOUT + TIMEOUT_SLACK))
        << transcript(*behindNat);
    EXPECT_TRUE(behindNat->waitForExit(0s)->exitedWith(1));
    EXPECT_TRUE(printed(*behindNat, "ID_CONNECTION_LOST")) << transcript(*behindNat);
    EXPECT_FALSE(printed(*server, "ID_CONNECTION_LOST")) << "before the server's time-out\n" << transcript(*server);
    // The server reports the old connection lost after its time-out and still runs.
    EXPECT_TRUE(waitForLine(*server, "ID_CONNECTION_LOST from " + oldAddress, {opponent.get()},
                            SERVER_TIMEOUT + TIMEOUT_SLACK))
        << transcript(*server);
    ASSERT_TRUE(server->running()) << transcript(*server);

    // A new player behind the same router, through its new mapping, gets a seat.
    auto newcomer = startBotOn(a, serverHost.address, QUICK_SEED_A, 0);
    EXPECT_TRUE(waitForLine(*newcomer, "Seated as player", {server.get(), opponent.get()}, SEAT_DEADLINE))
        << transcript(*newcomer) << transcript(*server);
    const auto after = connectionsFrom(*server, router.address);
    ASSERT_EQ(after.size(), 2u) << transcript(*server);
    // Its mapping comes from the router's new port range.
    const int newPort = std::stoi(after[1].substr(after[1].rfind('|') + 1));
    EXPECT_GE(newPort, NetBed::NAT_PORTS_AFTER_REBINDING.first) << after[1];
    EXPECT_LE(newPort, NetBed::NAT_PORTS_AFTER_REBINDING.last) << after[1];
    EXPECT_TRUE(server->running()) << transcript(*server);
    // The old opponent plays on or has ended on its own; nothing crashed.
    if (!opponent->running()) {
        EXPECT_TRUE(opponent->waitForExit(0s)->exited) << transcript(*opponent);
    }
    const std::optional<long> rssAfter = residentKiB(server->pid());
    ASSERT_TRUE(rssAfter);
    std::cout << "server VmRSS: " << *rssBefore << " KiB before the rebinding, " << *rssAfter << " KiB after\n";
    EXPECT_LE(*rssAfter - *rssBefore, ALLOWED_GROWTH_KIB);
}

}  // namespace
