// The Windows programs' windows under Wine, on a private X server: the client, seated by a
// stand-in server, draws the white field with both paddles in their colours, and a Down key
// press moves its paddle; the server's window opens and Escape ends it.

#include <gtest/gtest.h>

#include <cmath>

#include <SFML/Graphics/Image.hpp>

#include "E2eSupport.h"
#include "TestServer.h"
#include "WineSupport.h"
#include "Xvfb.h"

namespace {

using namespace e2e;

const std::string CLIENT_DIR = std::string(TRAMBOLIX_WINDOWS_DIR) + "/client";  // next to its font.otf

struct Pixel {
    const char* what;
    unsigned x, y;
    int r, g, b;
};

// Points the Linux window test checks too: the field, the paddles, the ball.
const Pixel SEATED_SCENE[] = {
    {"white field", 600, 30, 255, 255, 255},
    {"player 1's paddle", 205, 360, 200, 10, 10},
    {"player 2's paddle", 809, 360, 10, 10, 200},
    {"ball", 507, 379, 10, 10, 25},
};
constexpr int COLOUR_TOLERANCE = 6;

// A fresh prefix's first window has taken over 20 s to appear among a full run.
constexpr auto X_TOOL_DEADLINE = 60s;

ChildProcess::Result runOn(const std::string& display, std::vector<std::string> argv) {
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", display}};
    return ChildProcess::run(argv, X_TOOL_DEADLINE, o);
}

TEST(WindowsClientWindow, DrawsTheSeatedFieldAndDownMovesItsPaddle) {
    SKIP_WITHOUT_WINE();
    XvfbDisplay x;
    TestServer server;
    ASSERT_TRUE(server.started);
    wine::Prefix prefix;
    prefix.prepare();
    ChildProcess::Options options = prefix.options({{"DISPLAY", x.display()}, {"TRAMBOLIX_PASSWORD", std::nullopt}});
    options.workingDirectory = CLIENT_DIR;
    ChildProcess client(prefix.command(wine::CLIENT, {"127.0.0.1", "--port", std::to_string(server.port)}), options);

    auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 30s);
    ASSERT_TRUE(incoming) << "the client did not connect";
    server.sendRecord(initialMatch(ID_ASSIGN_PLAYER1), incoming->sender);

    const ChildProcess::Result found = runOn(x.display(), {"xdotool", "search", "--sync", "--name", "^TRAMBOLIX$"});
    ASSERT_TRUE(found.status && found.status->exitedWith(0)) << "no TRAMBOLIX window: " << found.errors;
    const std::string window = found.output.substr(0, found.output.find('\n'));
    // The backdrop's sweeping lines settle within a second.
    server.collectFor(1500ms);

    const std::string shot = testing::TempDir() + "trambolix-wine-shot-" + std::to_string(::getpid()) + ".png";
    const ChildProcess::Result taken = runOn(x.display(), {"import", "-window", window, shot});
    ASSERT_TRUE(taken.status && taken.status->exitedWith(0)) << taken.errors;
    sf::Image image;
    ASSERT_TRUE(image.loadFromFile(shot));
    std::remove(shot.c_str());
    ASSERT_EQ(image.getSize(), sf::Vector2u(1024, 768));
    for (const Pixel& p : SEATED_SCENE) {
        const sf::Color got = image.getPixel(p.x, p.y);
        EXPECT_TRUE(std::abs(got.r - p.r) <= COLOUR_TOLERANCE && std::abs(got.g - p.g) <= COLOUR_TOLERANCE &&
                    std::abs(got.b - p.b) <= COLOUR_TOLERANCE)
            << p.what << " at (" << p.x << ", " << p.y << "): got " << int(got.r) << "," << int(got.g) << ","
            << int(got.b);
    }

    // Wine reads keys from the X events of its focused window.
    ASSERT_TRUE(runOn(x.display(), {"xdotool", "windowfocus", "--sync", window}).status->exitedWith(0));
    ASSERT_TRUE(runOn(x.display(), {"xdotool", "keydown", "Down"}).status->exitedWith(0));
    const auto moved = server.waitFor(
        [](const ReceivedMessage& m) { return isPaddlePosition(m) && paddleYOf(m) != 334.0f; }, 5s);
    runOn(x.display(), {"xdotool", "keyup", "Down"});
    ASSERT_TRUE(moved) << "Down did not reach the server";
    EXPECT_EQ(paddleXOf(*moved), 200.0f);
    EXPECT_GT(paddleYOf(*moved), 334.0f);
    EXPECT_EQ(std::fmod(paddleYOf(*moved) - 334.0f, 5.0f), 0.0f) << "5 pixels a frame";
    EXPECT_TRUE(client.running());
}

TEST(WindowsServerWindow, OpensAndEscapeEndsTheServerWithStatus0) {
    SKIP_WITHOUT_WINE();
    XvfbDisplay x;
    wine::Prefix prefix;
    prefix.prepare();
    ChildProcess server(prefix.command(wine::SERVER, {"--no-port-mapping", "--port", std::to_string(freeUdpPort())}),
                        prefix.options({{"DISPLAY", x.display()}}));
    const ChildProcess::Result found =
        runOn(x.display(), {"xdotool", "search", "--sync", "--name", "^TRAMBOLIX server$"});
    ASSERT_TRUE(found.status && found.status->exitedWith(0)) << "no server window: " << found.errors;
    const std::string window = found.output.substr(0, found.output.find('\n'));
    ASSERT_TRUE(runOn(x.display(), {"xdotool", "windowfocus", "--sync", window}).status->exitedWith(0));
    ASSERT_TRUE(runOn(x.display(), {"xdotool", "keydown", "Escape"}).status->exitedWith(0));
    const std::optional<ExitStatus> status = server.waitForExit(10s);
    runOn(x.display(), {"xdotool", "keyup", "Escape"});
    ASSERT_TRUE(status) << "Escape did not end the server";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
}

}  // namespace
