// A real RakNet 4.081 client (raknet-native, run by state_watcher.js) on a player host whose
// link has 40 ms +- 10 ms of delay each way and 3 % loss: seated by the game server, it
// receives the match states at their pace for 30 s without a long gap.

#include <map>
#include <sstream>

#include "NetBedSupport.h"
#include "RakNetNative.h"

namespace {

using namespace netbed;

using raknetnative::ADDON;
const std::string WATCHER = TRAMBOLIX_SOURCE_DIR "/tests/netbed/state_watcher.js";
constexpr int WATCH_SECONDS = 30;
constexpr int STATES_PER_SECOND = 30;  // the server's broadcast pace
// Three states in a hundred are lost on the way; a tenth either way leaves room for that.
constexpr int FEWEST_STATES = WATCH_SECONDS * STATES_PER_SECOND * 9 / 10;
constexpr int MOST_STATES = WATCH_SECONDS * STATES_PER_SECOND * 11 / 10;
// A silence longer than this is a stalled stream (a resend that never comes lasts until the
// connection's time-out). How long the gaps of a healthy stream are is bench_netbed_real_client's
// figure: about 200 ms on an idle machine, and 1.3 s has been seen among a full test run on two
// cores, where the watcher and the server wait their turns behind builds.
constexpr int LONGEST_GAP_MS = 3000;

class RealRakNetNetbed : public NetBedTest {};

TEST_F(RealRakNetNetbed, ARealClientOverASlowLossyLinkGetsThirtyStatesASecond) {
    SKIP_WITHOUT_RAKNET_NATIVE();
    NetBed bed("real");
    const NetBed::Host& serverHost = bed.addHost("server");
    const NetBed::Host& player = bed.addHost("player", {.delayMs = 40, .jitterMs = 10, .lossPercent = 3});
    auto server = startServerOn(serverHost, "");  // the real client presents an empty password
    ASSERT_FALSE(headingAddresses(*server).empty()) << transcript(*server);

    ChildProcess watcher(NetBed::inHost(player, {"node", WATCHER, ADDON, serverHost.address,
                                                 std::to_string(GAME_PORT), std::to_string(WATCH_SECONDS)}));
    ASSERT_TRUE(waitForExits({&watcher}, {server.get()}, std::chrono::seconds(WATCH_SECONDS + 30)))
        << transcript(watcher);
    const auto status = watcher.waitForExit(0s);
    std::map<std::string, std::string> seen;
    std::string output;
    for (const std::string& l : watcher.outputLines()) {
        const std::optional<std::string> line = l;
        output += *line + "\n";
        const size_t eq = line->find('=');
        if (eq != std::string::npos) seen[line->substr(0, eq)] = line->substr(eq + 1);
    }
    ASSERT_TRUE(status && status->exitedWith(0))
        << (status ? status->describe() : "running") << "\n" << output << transcript(*server);
    EXPECT_EQ(seen["assigned"], "136") << output;  // ID_ASSIGN_PLAYER1
    ASSERT_TRUE(seen.count("states") && seen.count("maxGapMs")) << output;
    std::cout << "states in " << WATCH_SECONDS << " s: " << seen["states"] << ", longest gap " << seen["maxGapMs"]
              << " ms\n";
    EXPECT_GE(std::stoi(seen["states"]), FEWEST_STATES);
    EXPECT_LE(std::stoi(seen["states"]), MOST_STATES);
    EXPECT_LE(std::stoi(seen["maxGapMs"]), LONGEST_GAP_MS);
    EXPECT_TRUE(printed(*server, "New connection from " + player.address + "|")) << transcript(*server);
}

}  // namespace
