// The server program under a handshake flood (trambolix-attack handshake-flood: requests 1 and 2
// with random GUIDs from 256 forged addresses, 4 000 datagrams a second) that goes on for as
// long as two honest bots play a whole match, in a network namespace of the test's own so that
// the answers to the forged 127.x addresses reach no other test's sockets. Forged sources need
// a raw socket: without root it skips. How soon the bots are seated, and the server's CPU under
// the flood, are in bench_server_under_attack.

#include <gtest/gtest.h>

#include "E2eSupport.h"
#include "PrivateLoopback.h"

namespace {

using namespace e2e;

// The flood starts this long before the bots do.
constexpr auto HEAD_START = 500ms;
// Outlasts any whole match: the flood must still be going when the match ends.
constexpr auto FLOOD_SECONDS = std::chrono::duration_cast<std::chrono::seconds>(MATCH_DEADLINE);

TEST(HandshakeFloodE2e, TwoBotsPlayAWholeMatchWhileTheFloodGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "forged sources need a raw socket: not running as root";
    ASSERT_TRUE(enterPrivateLoopback()) << "no network namespace of the test's own";
    const uint16_t port = freeUdpPort();
    auto server = startServer(port);
    ASSERT_TRUE(waitForLine(*server, "IP address for client to connect", {}, 10s)) << transcript(*server);
    ChildProcess flood({ATTACK_PROGRAM, "handshake-flood", "--sources", "127.1.0.0/24", "--rate", "4000", "--seconds",
                        std::to_string(FLOOD_SECONDS.count()), "--server", "127.0.0.1:" + std::to_string(port)});
    drainFor({server.get(), &flood}, HEAD_START);
    ASSERT_TRUE(flood.running()) << transcript(flood);

    auto first = startBot(port, 505);
    ASSERT_TRUE(waitForLine(*first, "Seated as player", {server.get(), &flood}, 15s)) << transcript(*first);
    auto second = startBot(port, 606);
    ASSERT_TRUE(waitForExits({first.get(), second.get()}, {server.get(), &flood}, MATCH_DEADLINE))
        << transcript(*first) << transcript(*second);
    EXPECT_TRUE(flood.running()) << "the flood went on throughout the match: " << transcript(flood);
    const std::string status = statusOf(*server);
    flood.sendSignal(SIGKILL);

    expectOneAgreedMatch(*first, *second);
    EXPECT_NE(status.find("handshake cap"), std::string::npos) << "the handshakes pushed out are counted: " << status;
    EXPECT_TRUE(server->running()) << transcript(*server);
}

}  // namespace
