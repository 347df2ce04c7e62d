// GameClient against a real RakNet 4.081 server (the raknet-native addon, run by
// tests/client/interop/seat_server.js): connects with an empty password, is seated, takes a
// state and sends its position 30 times a second.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "GameClient.h"
#include "Process.h"
#include "RakNetNative.h"
#include "TestPorts.h"

namespace {

using namespace std::chrono_literals;

const std::string SCRIPT = TRAMBOLIX_SOURCE_DIR "/tests/client/interop/seat_server.js";
using raknetnative::ADDON;

TEST(GameClientInterop, ARealRakNetServerSeatsTheClientAndCountsItsPositions) {
    SKIP_WITHOUT_RAKNET_NATIVE();
    const std::string port = std::to_string(freeUdpPort());
    ChildProcess server({"node", SCRIPT, ADDON, port});
    ASSERT_TRUE(server.waitForLine("listening=1", 10s)) << "the RakNet server did not start";

    testing::internal::CaptureStdout();  // the client's console lines, if any
    GameClient client("0", "127.0.0.1", port.c_str(), "", nullptr);
    // The client's frame loop at about 60 frames a second, until the server has counted.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    bool placed = false;
    while (server.running() && std::chrono::steady_clock::now() < deadline) {
        client.update();
        if (client.connected && !placed) {
            float x = 200.0f, y = 123.5f;
            client.setOwnPaddle(x, y);
            placed = true;
        }
        std::this_thread::sleep_for(16ms);
    }
    std::string console = testing::internal::GetCapturedStdout();
    auto status = server.waitForExit(5s);

    std::map<std::string, std::string> seen;
    while (auto line = server.readLine(1s)) {
        size_t eq = line->find('=');
        if (eq != std::string::npos) seen[line->substr(0, eq)] = line->substr(eq + 1);
    }
    ASSERT_TRUE(status && status->exitedWith(0)) << (status ? status->describe() : "still running")
                                                 << " phase " << seen["timeout"];
    // The server closes when it has counted; nothing else is said.
    EXPECT_TRUE(console == "" || console == "ID_DISCONNECTION_NOTIFICATION\n") << console;
    EXPECT_TRUE(client.connected);
    EXPECT_TRUE(client.isPlayer1);
    EXPECT_EQ(+client.state.player2.paddleX, 804.0f);
    EXPECT_EQ(+client.state.player1.score, 7) << "the 138 was taken";
    EXPECT_EQ(seen["seated"], "1");
    EXPECT_EQ(seen["badLength"], "0");
    EXPECT_EQ(seen["starts"], "0");
    EXPECT_EQ(seen["lastX"], "200");
    EXPECT_EQ(seen["lastY"], "123.5");
    // 30 a second for 2 s; loose bounds, this is about the pacing, not the machine's speed.
    int positions = std::stoi(seen["positions"]);
    RecordProperty("positionsIn2s", positions);
    EXPECT_GE(positions, 45);
    EXPECT_LE(positions, 70);
}

}  // namespace
