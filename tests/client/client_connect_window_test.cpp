// The client before its match, as a program in a window of its own X server: the start
// screen's list of the servers on the local network, looking the server up and connecting
// (asleep, saying so, Escape leaves), what a player is told when it cannot, the keys only with
// the window's focus, and windows opened on an X server that resets.
//
// The start screen broadcasts and names are looked up, so those clients run in network
// namespaces of their own (root only; skipped otherwise).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ClientProgram.h"
#include "DirectoryMessages.h"
#include "LanNamespaces.h"
#include "Process.h"
#include "ProcessStats.h"
#include "TestPorts.h"
#include "TestServer.h"
#include "WindowChecks.h"
#include "Xvfb.h"

namespace {

const std::string PORT = "5200";
// The screens' text colour (StartScreen.h), and the selected entry's bar over the white field.
const Colour SCREEN_TEXT{10, 10, 25};
const Colour SELECTION_BAR = overWhite(10, 10, 200, 60);

std::string scratchFile(const std::string& name) {
    return testing::TempDir() + "trambolix-" + std::to_string(::getpid()) + "-" + name;
}

// A screenshot of the window whose dark text pixels in the band `y0` to `y1` number more than
// `minimum`, within the deadline: the screen has drawn its text there.
std::optional<sf::Image> screenshotWithText(ChildProcess& client, const std::string& shot, unsigned y0, unsigned y1,
                                            int minimum, Colour colour = SCREEN_TEXT) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<sf::Image> image = screenshot(client, shot);
        if (image && countNear(*image, 0, y0, image->getSize().x, y1, colour) > minimum) return image;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

class ConnectWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
        try {
            xvfb = std::make_unique<XvfbDisplay>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    std::unique_ptr<XvfbDisplay> xvfb;
    std::string shot = scratchFile("connect.png");
};

// A name no resolver knows (here the network's name server never answers) or an address
// that is none: one line naming what was typed, and status 1, windowed or as a headless bot.
TEST_F(ConnectWindowTest, AServerThatCannotBeFoundEndsTheClientWithOneLine) {
    LanNamespaces lan(1);
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    ASSERT_TRUE(lan.useNameServer(0, LanNamespaces::address(98)));
    struct Case {
        std::string host;
        bool headless;
    } cases[] = {{"no.such.host", true}, {"999.1.1.1", true}, {"no.such.host", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + (c.headless ? " (headless bot)" : " (window)"));
        std::vector<std::string> argv{CLIENT, c.host, "--port", PORT};
        if (c.headless) argv.insert(argv.end(), {"--bot", "--headless"});
        const ChildProcess::Result result = ChildProcess::run(lan.inHost(0, argv), 30s, clientOptions(xvfb->display()));
        ASSERT_TRUE(result.status) << "still running: " << result.output << result.errors;
        EXPECT_TRUE(result.status->exitedWith(1)) << result.status->describe();
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("trambolix-client: cannot find the server '" + c.host + "'\n"), std::string::npos)
            << result.errors;
    }
}

// Nobody listens on the port: while the attempt lasts the client sleeps and says where it
// connects to; then the library's line, the player's line, the same words in the window,
// and status 1. Escape during the attempt ends the client at once.
TEST_F(ConnectWindowTest, ConnectingToNobodyWaitsAsleepSaysSoAndThenWhy) {
    const std::string port = std::to_string(freeUdpPort());
    ChildProcess client({CLIENT, "127.0.0.1", "--port", port, "--mute"}, clientOptions(xvfb->display(), shot));
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));  // it takes screenshots once its window is up
    ASSERT_TRUE(screenshotWithText(client, shot, 300, 470, 500)) << "no CONNECTING text in the middle";
    const double cpuBefore = processCpuSeconds(client.pid()).value_or(0);
    std::this_thread::sleep_for(2s);
    const double cpuUsed = processCpuSeconds(client.pid()).value_or(0) - cpuBefore;
    // Waiting, it wakes a hundred times a second and draws four times: a few percent of a
    // core. A wait that spins takes all of one.
    EXPECT_LT(cpuUsed, 1.0) << "CPU seconds in 2 s of waiting";

    EXPECT_TRUE(client.waitForLine("Connection attempt failed", 15s));
    EXPECT_EQ(client.readLine(5s), "No TRAMBOLIX server answered at 127.0.0.1 port " + port + ".");
    EXPECT_TRUE(screenshotWithText(client, shot, 300, 470, 500)) << "the words are not in the window";
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));
    tapKey(xvfb->display(), "Escape");  // read: no need to wait for the words to go
    const std::optional<ExitStatus> status = client.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1)) << status->describe();

    ChildProcess left({CLIENT, "127.0.0.1", "--port", port, "--mute"}, clientOptions(xvfb->display(), shot));
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));
    tapKey(xvfb->display(), "Escape");
    const std::optional<ExitStatus> leftStatus = left.waitForExit(3s);
    ASSERT_TRUE(leftStatus) << "Escape did not stop the attempt";
    EXPECT_TRUE(leftStatus->exitedWith(0)) << leftStatus->describe();
}

// An invite code whose directory takes the connection and never answers the lookup: while the
// client waits for the answer (seconds) the window says where it connects, and Escape ends the
// client, once the lookup is over, with status 0.
TEST_F(ConnectWindowTest, AnInviteCodeIsLookedUpWhileTheWindowIsServed) {
    RakNet::RakPeerInterface* silentDirectory = RakNet::RakPeerInterface::GetInstance();
    RakNet::SocketDescriptor local(0, "127.0.0.1");
    ASSERT_EQ(silentDirectory->Startup(4, &local, 1), RakNet::RAKNET_STARTED);
    silentDirectory->SetMaximumIncomingConnections(4);
    silentDirectory->SetIncomingPassword(DIRECTORY_PASSWORD, int(std::strlen(DIRECTORY_PASSWORD)));
    const std::string directory = "127.0.0.1:" + std::to_string(silentDirectory->GetMyBoundAddress().GetPort());

    ChildProcess::Options options = clientOptions(xvfb->display(), shot);
    options.environment.emplace_back("TRAMBOLIX_DIRECTORY", directory);
    ChildProcess client({CLIENT, "K7QM-2XTA", "--mute"}, options);
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));
    EXPECT_TRUE(screenshotWithText(client, shot, 300, 470, 500)) << "no CONNECTING text while the code is looked up";
    // SFML says a word of its own about vertical sync; the client's lines start with its name.
    while (const std::optional<std::string> line = client.readErrorLine(0ms))
        EXPECT_NE(line->rfind("trambolix-client:", 0), 0u) << "the window was drawn only after the lookup failed: " << *line;
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));
    tapKey(xvfb->display(), "Escape");
    const std::optional<ExitStatus> status = client.waitForExit(20s);
    ASSERT_TRUE(status) << "Escape did not end the client";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    RakNet::RakPeerInterface::DestroyInstance(silentDirectory);
}

// Another window has the focus: Space and Down held there reach nothing; with the focus back
// on the game's window they do.
TEST_F(ConnectWindowTest, TheKeysCountOnlyWhileTheGameWindowHasTheFocus) {
    TestServer server;
    ASSERT_TRUE(server.started);
    ChildProcess client({CLIENT, "127.0.0.1", "--port", std::to_string(server.port), "--mute", "--no-gamepad"},
                        clientOptions(xvfb->display()));
    auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
    ASSERT_TRUE(incoming) << "the client did not connect";
    server.sendRecord(initialMatch(ID_ASSIGN_PLAYER2), incoming->sender);
    ASSERT_TRUE(waitUntilPlaying(server, 804.0f, 10s));

    ChildProcess other({"xlogo"}, clientOptions(xvfb->display()));
    ASSERT_TRUE(focusWindow(xvfb->display(), "xlogo")) << "no other window to focus";
    const size_t from = server.received.size();
    xdotoolKey(xvfb->display(), "keydown", "space");
    xdotoolKey(xvfb->display(), "keydown", "Down");
    int positions = 0;
    // Six ticks of positions: frames enough to have seen the keys.
    server.waitFor([&](const ReceivedMessage& m) { return isPaddlePosition(m) && ++positions == 6; }, 5s);
    xdotoolKey(xvfb->display(), "keyup", "Down");
    xdotoolKey(xvfb->display(), "keyup", "space");
    ASSERT_EQ(positions, 6);
    for (size_t i = from; i < server.received.size(); ++i) {
        const ReceivedMessage& m = server.received[i];
        ASSERT_TRUE(isPaddlePosition(m)) << "sent id " << int(m.id()) << " without the focus";
        EXPECT_EQ(paddleYOf(m), 334.0f) << "the paddle moved without the focus";
    }

    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));
    std::optional<ReceivedMessage> start;
    holdKeyUntil(xvfb->display(), "space", [&] { return (start = server.waitForId(ID_START_MATCH, 5s)).has_value(); });
    EXPECT_TRUE(start) << "Space with the focus did not reach the server";
}

// An X server that resets whenever its last client leaves (a bare session's does): each of
// many launches opens its window, none is refused it (SFML would end the client with status
// 134). The client waits at its start screen until it is stopped.
TEST(ClientOnAResettingXServer, EveryLaunchOpensItsWindow) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    LanNamespaces lan(1);
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    XvfbDisplay xvfb(10s, "1280x1024x24", true);
    ChildProcess::Options options = clientOptions(xvfb.display());
    options.pipeInput = true;  // the prompt waits
    for (int launch = 0; launch < 8; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        ChildProcess client(lan.inHost(0, {CLIENT, "--port", PORT, "--mute"}), options);
        // No other X client may look (its leaving would reset the server too): a client
        // that could not open its window has ended within this time.
        const std::optional<ExitStatus> ended = client.waitForExit(700ms);
        ASSERT_FALSE(ended) << "no window: " << ended->describe();
        client.sendSignal(SIGTERM);
        const std::optional<ExitStatus> status = client.waitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
        // The server resets now that its last client has gone; the next launch comes after.
        std::this_thread::sleep_for(300ms);
    }
}

// The start screen: a server on the network shows up in the list, Enter joins it as if its
// address had been typed, and once seated the window says which side is the player's. The
// prompt still reads one word; input that ends leaves the screen up.
TEST_F(ConnectWindowTest, TheStartScreenListsAServerOnTheNetworkAndEnterJoinsIt) {
    if (!fileExists(SERVER)) GTEST_SKIP() << SERVER << " is not built";
    LanNamespaces lan(2);  // 0: the player, 1: the server
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    ChildProcess::Options serverOptions;
    serverOptions.environment = {{"TRAMBOLIX_PASSWORD", std::nullopt}};
    ChildProcess server(lan.inHost(1, {SERVER, "--headless", "--port", PORT}), serverOptions);
    ASSERT_TRUE(server.waitForLine("IP address for client to connect:", 10s));

    ChildProcess::Options options = clientOptions(xvfb->display(), shot);
    options.pipeInput = true;
    ChildProcess client(lan.inHost(0, {CLIENT, "--port", PORT, "--mute", "--no-gamepad"}), options);
    client.closeInput();  // no console answer will come: the window is the way in
    ASSERT_TRUE(focusWindow(xvfb->display(), "TRAMBOLIX"));  // it takes screenshots once its window is up
    // The first entry's bar, with its text, where the list begins (StartScreen.h: the heading
    // at 200, the first row 60 below it, 40 high).
    auto listed = screenshotWithText(client, shot, 262, 298, 2000, SELECTION_BAR);
    ASSERT_TRUE(listed) << "the server is not listed";
    EXPECT_GT(countNear(*listed, 0, 262, 1024, 298, SCREEN_TEXT), 200) << "the entry has no text";
    EXPECT_TRUE(client.running()) << "the input's end ended the client";

    tapKey(xvfb->display(), "Return");
    EXPECT_TRUE(server.waitForLine("New connection from " + LanNamespaces::address(0) + "|", 10s));
    EXPECT_EQ(client.readLine(5s), "Input server IP or \"localhost\": " + LanNamespaces::address(1));
    // "YOU ARE PLAYER 1, RED, ON THE LEFT" in red across the bottom.
    EXPECT_TRUE(screenshotWithText(client, shot, 680, 740, 300, {200, 10, 10})) << "no seat banner";
}

// A word typed at the prompt is used as it is, the rest of the line left unread.
TEST_F(ConnectWindowTest, ThePromptReadsOneWord) {
    if (!fileExists(SERVER)) GTEST_SKIP() << SERVER << " is not built";
    LanNamespaces lan(2);  // 0: the player, 1: the server
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    ChildProcess::Options serverOptions;
    serverOptions.environment = {{"TRAMBOLIX_PASSWORD", std::nullopt}};
    ChildProcess server(lan.inHost(1, {SERVER, "--headless", "--port", PORT}), serverOptions);
    ASSERT_TRUE(server.waitForLine("IP address for client to connect:", 10s));
    ChildProcess::Options options = clientOptions(xvfb->display());
    options.pipeInput = true;
    ChildProcess client(lan.inHost(0, {CLIENT, "--port", PORT, "--mute"}), options);
    client.writeInput("  " + LanNamespaces::address(1) + " second-word\n");
    EXPECT_TRUE(server.waitForLine("New connection from " + LanNamespaces::address(0) + "|", 10s))
        << "the first word was not used";
}

}  // namespace
