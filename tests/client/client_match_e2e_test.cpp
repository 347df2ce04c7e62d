// Two client programs and the game server program on one private X server: both are
// seated, both show the waiting field, and player 2's Space starts the match for both.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <SFML/Graphics/Image.hpp>

#include "ClientProgram.h"
#include "Process.h"
#include "TestPorts.h"
#include "Xvfb.h"

namespace {

using namespace std::chrono_literals;

struct RunningClient {
    RunningClient(const std::string& display, const std::string& port, const std::string& name)
        : shot(testing::TempDir() + "trambolix-e2e-" + std::to_string(::getpid()) + "-" + name + ".png"),
          process({CLIENT, "127.0.0.1", "--port", port}, clientOptions(display, shot)) {}

    std::optional<sf::Image> screenshot() { return ::screenshot(process, shot); }

    // Pixels of the message text's colour in the top-left area where the message stands.
    std::optional<int> messagePixels() {
        auto image = screenshot();
        if (!image) return std::nullopt;
        int n = 0;
        for (unsigned y = 10; y < 330; ++y)
            for (unsigned x = 120; x < 500; ++x) {
                sf::Color c = image->getPixel(x, y);
                if (std::abs(c.r - 159) <= 8 && std::abs(c.g - 159) <= 8 && std::abs(c.b - 165) <= 8) ++n;
            }
        return n;
    }

    std::string shot;
    ChildProcess process;
};

void xdotoolKey(const std::string& display, const char* action) {
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", display}};
    auto result = ChildProcess::run({"xdotool", action, "space"}, 5s, o);
    ASSERT_TRUE(result.status && result.status->exitedWith(0)) << result.errors;
}

TEST(ClientMatch, Player2sSpaceStartsTheMatchForBothPlayers) {
    if (!fileExists(CLIENT) || !fileExists(SERVER)) GTEST_SKIP() << "the client or the server is not built";
    std::unique_ptr<XvfbDisplay> xvfb;
    try {
        xvfb = std::make_unique<XvfbDisplay>();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const std::string port = std::to_string(freeUdpPort());
    ChildProcess::Options serverOptions;
    serverOptions.environment = {{"TRAMBOLIX_PASSWORD", std::nullopt}};
    ChildProcess server({SERVER, "--headless", "--no-port-mapping", "--port", port}, serverOptions);
    ASSERT_TRUE(server.waitForLine("IP address for client to connect:", 10s));

    RunningClient player1(xvfb->display(), port, "p1");
    ASSERT_TRUE(server.waitForLine("New connection from", 10s));
    RunningClient player2(xvfb->display(), port, "p2");
    ASSERT_TRUE(server.waitForLine("New connection from", 10s));

    std::this_thread::sleep_for(500ms);
    for (RunningClient* c : {&player1, &player2}) {
        auto pixels = c->messagePixels();
        ASSERT_TRUE(pixels) << c->shot;
        EXPECT_GT(*pixels, 1500) << "waiting text in " << c->shot;
    }

    // Key state is the display's: both clients see Space, only player 2's asks for a start.
    // Player 1's message goes only when the server's state says the match runs.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        xdotoolKey(xvfb->display(), "keydown");
        std::this_thread::sleep_for(100ms);
        xdotoolKey(xvfb->display(), "keyup");
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!started && std::chrono::steady_clock::now() < deadline) {
            auto pixels = player1.messagePixels();
            ASSERT_TRUE(pixels);
            started = *pixels < 100;
        }
    }
    ASSERT_TRUE(started) << "player 1 still shows the waiting text";
    auto pixels = player2.messagePixels();
    ASSERT_TRUE(pixels);
    EXPECT_LT(*pixels, 100) << "player 2 still shows the waiting text";
    EXPECT_TRUE(player1.process.running());
    EXPECT_TRUE(player2.process.running());
}

}  // namespace
