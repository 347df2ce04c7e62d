// Server, player A and player B on three hosts of one bridge, every link 40 ms +- 10 ms each
// way with 3 % loss: two bots play a whole match, agree on its end, and lose no connection.

#include "NetBedSupport.h"

namespace {

using namespace netbed;

class ThreeHostsNetbed : public NetBedTest {};

TEST_F(ThreeHostsNetbed, TwoBotsPlayAWholeMatchOverSlowLossyLinks) {
    NetBed bed("three");
    const NetBed::Link slow{.delayMs = 40, .jitterMs = 10, .lossPercent = 3};
    const NetBed::Host& serverHost = bed.addHost("server", slow);
    const NetBed::Host& a = bed.addHost("a", slow);
    const NetBed::Host& b = bed.addHost("b", slow);
    PlayedMatch match;
    ASSERT_NO_FATAL_FAILURE(playOneAgreedMatch(serverHost, a, b, match));
    ChildProcess& server = *match.server;
    EXPECT_TRUE(server.running()) << transcript(server);
}

}  // namespace
