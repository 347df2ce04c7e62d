// The client program in a window of its own X server: what it draws once seated, real key
// presses reaching the server with the right bytes, and how it ends when it cannot play.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <SFML/Graphics/Image.hpp>

#include "ClientProgram.h"
#include "Process.h"
#include "TestPorts.h"
#include "TestServer.h"
#include "WindowChecks.h"
#include "Xvfb.h"

namespace {

using namespace std::chrono_literals;

std::string scratchFile(const std::string& name) {
    return testing::TempDir() + "trambolix-" + std::to_string(::getpid()) + "-" + name;
}

class ClientWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
        try {
            xvfb = std::make_unique<XvfbDisplay>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ASSERT_TRUE(server.started);
    }

    // Starts the client against the test server and seats it with `assignment`.
    void startSeated(uint8_t assignment) {
        client = std::make_unique<ChildProcess>(
            std::vector<std::string>{CLIENT, "127.0.0.1", "--port", std::to_string(server.port)},
            clientOptions(xvfb->display(), shotPath));
        auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
        ASSERT_TRUE(incoming) << "the client did not connect";
        clientAddress = incoming->sender;
        server.sendRecord(initialMatch(assignment), clientAddress);
        ASSERT_TRUE(waitUntilPlaying(server, assignment == ID_ASSIGN_PLAYER1 ? 200.0f : 804.0f, 10s)) << "not seated";
    }

    // The paddle positions that arrive within `duration`.
    std::vector<ReceivedMessage> messagesFor(std::chrono::milliseconds duration) {
        size_t from = server.received.size();
        server.collectFor(duration);
        return std::vector<ReceivedMessage>(server.received.begin() + long(from), server.received.end());
    }

    std::unique_ptr<XvfbDisplay> xvfb;
    TestServer server;
    std::unique_ptr<ChildProcess> client;
    RakNet::SystemAddress clientAddress;
    std::string shotPath = scratchFile("shot.png");
};

void expectWaitingScene(const sf::Image& image) {
    ASSERT_EQ(image.getSize(), sf::Vector2u(1024, 768));
    // Points that the sweeping backdrop lines have passed within the first half second and
    // that no settled line (rows 84, 184 ... 684, columns 112, 212 ... 912) or text covers;
    // the paddles and the ball are drawn over the lines. The tilt at ball x 502 is 0.08 degrees.
    expectColourAt(image, 600, 30, {255, 255, 255}, "white field");
    expectColourAt(image, 205, 360, {200, 10, 10}, "player 1's paddle");
    expectColourAt(image, 809, 360, {10, 10, 200}, "player 2's paddle");
    expectColourAt(image, 20, 440, overWhite(200, 10, 10, 100), "player 1's back brick, row 3");
    expectColourAt(image, 60, 440, overWhite(200, 10, 10, 100), "player 1's middle brick, row 3");
    expectColourAt(image, 1004, 60, overWhite(10, 10, 200, 100), "player 2's back brick, row 0");
    expectColourAt(image, 964, 440, overWhite(10, 10, 200, 100), "player 2's middle brick, row 3");
    expectColourAt(image, 507, 379, {10, 10, 25}, "ball");
    EXPECT_GT(countNear(image, 120, 10, 500, 330, overWhite(10, 10, 25, 100)), 1500) << "the waiting text";
}

TEST_F(ClientWindowTest, Player1SeesTheFieldMovesWithDownAndItsSpaceSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(startSeated(ID_ASSIGN_PLAYER1));
    // Let the backdrop settle toward the ball for a second, then look.
    std::this_thread::sleep_for(1500ms);
    auto image = screenshot(*client, shotPath);
    ASSERT_TRUE(image) << "no screenshot";
    expectWaitingScene(*image);

    // Until a key is pressed the position is the seat's own paddle.
    auto still = messagesFor(300ms);
    ASSERT_FALSE(still.empty());
    for (const auto& m : still) {
        ASSERT_TRUE(isPaddlePosition(m)) << "id " << int(m.id()) << " length " << m.bytes.size();
        EXPECT_EQ(paddleXOf(m), 200.0f);
        EXPECT_EQ(paddleYOf(m), 334.0f);
    }

    std::optional<ReceivedMessage> moved;
    holdKeyUntil(xvfb->display(), "Down", [&] {
        moved = server.waitFor([](const ReceivedMessage& m) { return isPaddlePosition(m) && paddleYOf(m) != 334.0f; }, 5s);
        return moved.has_value();
    });
    ASSERT_TRUE(moved) << "Down did not reach the server";
    float y = paddleYOf(*moved);
    EXPECT_EQ(paddleXOf(*moved), 200.0f);
    EXPECT_GT(y, 334.0f);
    EXPECT_LE(y, 668.0f);
    EXPECT_EQ(std::fmod(y - 334.0f, 5.0f), 0.0f) << "5 pixels a frame";

    // Space held while at least two more ticks go out, so frames ran with it down.
    size_t from = server.received.size();
    holdKeyUntil(xvfb->display(), "space", [&] {
        int positions = 0;
        return server.waitFor([&](const ReceivedMessage& m) { return isPaddlePosition(m) && ++positions == 3; }, 5s)
            .has_value();
    });
    server.collectFor(300ms);
    ASSERT_GT(server.received.size(), from + 2);
    for (size_t i = from; i < server.received.size(); ++i)
        EXPECT_TRUE(isPaddlePosition(server.received[i])) << "player 1 sent id " << int(server.received[i].id());
    EXPECT_TRUE(client->running());
}

TEST_F(ClientWindowTest, Player2SeesTheSameFieldAndSpaceAsksForAStart) {
    ASSERT_NO_FATAL_FAILURE(startSeated(ID_ASSIGN_PLAYER2));
    std::this_thread::sleep_for(1500ms);
    auto image = screenshot(*client, shotPath);
    ASSERT_TRUE(image) << "no screenshot";
    expectWaitingScene(*image);  // never mirrored: player 1 stays left in red

    auto before = messagesFor(200ms);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(paddleXOf(before.back()), 804.0f);

    std::optional<ReceivedMessage> start;
    holdKeyUntil(xvfb->display(), "space", [&] { return (start = server.waitForId(ID_START_MATCH, 5s)).has_value(); });
    ASSERT_TRUE(start) << "Space did not reach the server";
    EXPECT_EQ(start->bytes, (std::vector<uint8_t>{0x8C, 0x00, 0x00, 0x00}));
    // It travels right behind a position of the same tick.
    auto it = server.received.end() - 1;
    ASSERT_TRUE(it != server.received.begin());
    EXPECT_TRUE(isPaddlePosition(*(it - 1)));
}

// The server closes the connection during play: the window keeps the last state, frozen, with
// the reason where the match messages go, until the player closes it.
TEST_F(ClientWindowTest, AConnectionClosedDuringPlayIsShownOverTheFrozenField) {
    client = std::make_unique<ChildProcess>(
        std::vector<std::string>{CLIENT, "127.0.0.1", "--port", std::to_string(server.port)},
        clientOptions(xvfb->display(), shotPath));
    auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
    ASSERT_TRUE(incoming) << "the client did not connect";
    MatchState playing = initialMatch(ID_ASSIGN_PLAYER1);
    playing.inPlay = 1;  // no match message; the ball runs on by its velocity
    playing.ball.x = 300;
    playing.ball.y = 200;
    playing.ball.vx = 3;
    playing.ball.vy = 1;
    server.sendRecord(playing, incoming->sender);
    std::this_thread::sleep_for(500ms);
    auto before = screenshot(*client, shotPath);
    ASSERT_TRUE(before);
    const Colour text = overWhite(10, 10, 25, 100);
    EXPECT_LT(countNear(*before, 10, 10, 800, 230, text), 300) << "no message while in play";

    server.peer->CloseConnection(RakNet::AddressOrGUID(incoming->sender), true);
    ASSERT_TRUE(client->waitForLine("ID_DISCONNECTION_NOTIFICATION", 5s));
    auto first = screenshot(*client, shotPath);
    std::this_thread::sleep_for(300ms);
    auto second = screenshot(*client, shotPath);
    ASSERT_TRUE(first && second) << "no screenshot";
    // Two lines of text at the message's place, none where a third line would be.
    EXPECT_GT(countNear(*first, 10, 10, 800, 230, text), 3000) << "the closing text";
    EXPECT_LT(countNear(*first, 10, 240, 800, 330, text), 300) << "not the three-line waiting text";
    ASSERT_EQ(first->getSize(), second->getSize());
    const size_t bytes = size_t(first->getSize().x) * first->getSize().y * 4;
    EXPECT_TRUE(std::equal(first->getPixelsPtr(), first->getPixelsPtr() + bytes, second->getPixelsPtr()))
        << "the field moved after the connection ended";
    EXPECT_TRUE(client->running()) << "the window stays open until the player closes it";
}

TEST_F(ClientWindowTest, StoppedBySigtermOrSigintItTellsTheServer) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ASSERT_NO_FATAL_FAILURE(startSeated(ID_ASSIGN_PLAYER1));
        ASSERT_TRUE(server.waitFor([](const ReceivedMessage& m) { return isPaddlePosition(m); }, 5s)) << "not playing";
        client->sendSignal(signal);
        // The server's side would time out after 10 s; the notification comes long before.
        EXPECT_TRUE(server.waitForId(ID_DISCONNECTION_NOTIFICATION, 5s));
        const std::optional<ExitStatus> status = client->waitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    }
}

TEST_F(ClientWindowTest, ARefusedPasswordEndsTheClientWithStatus1) {
    client = std::make_unique<ChildProcess>(
        std::vector<std::string>{CLIENT, "127.0.0.1", "--port", std::to_string(server.port)},
        clientOptions(xvfb->display(), "", "wrong"));
    auto line = client->waitForLine("ID_INVALID_PASSWORD", 15s);
    EXPECT_TRUE(line) << "no refusal line";
    auto status = client->waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1)) << status->describe();
}

TEST_F(ClientWindowTest, SeatedByTheGameServerItShowsTheWaitingField) {
    if (!fileExists(SERVER)) GTEST_SKIP() << SERVER << " is not built";
    const std::string port = std::to_string(freeUdpPort());
    ChildProcess::Options serverOptions;
    serverOptions.environment = {{"TRAMBOLIX_PASSWORD", std::nullopt}};
    ChildProcess gameServer({SERVER, "--headless", "--no-port-mapping", "--port", port}, serverOptions);
    ASSERT_TRUE(gameServer.waitForLine("IP address for client to connect:", 10s));
    client = std::make_unique<ChildProcess>(std::vector<std::string>{CLIENT, "127.0.0.1", "--port", port},
                                            clientOptions(xvfb->display(), shotPath));
    ASSERT_TRUE(gameServer.waitForLine("New connection from", 10s));
    std::this_thread::sleep_for(1500ms);
    auto image = screenshot(*client, shotPath);
    ASSERT_TRUE(image) << "no screenshot";
    expectWaitingScene(*image);
}

// Programs that end before any window: no display, bad options.
TEST(ClientProgram, EndsWithOneLineWhenItCannotStart) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        int status;
        const char* errorPart;
    } cases[] = {
        {{"127.0.0.1"}, {{"DISPLAY", std::nullopt}}, 1, "X display"},
        {{"127.0.0.1"}, {{"DISPLAY", ":9999"}}, 1, "X display"},
        {{"--bogus"}, {}, 2, "unknown option '--bogus'"},
        {{"--port", "70000"}, {}, 2, "--port"},
        {{"127.0.0.1"}, {{"DISPLAY", std::nullopt}, {"TRAMBOLIX_PASSWORD", std::string(256, 'x')}}, 2,
         "TRAMBOLIX_PASSWORD"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {CLIENT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess::Options o;
        o.environment = c.environment;
        o.environment.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
        auto result = ChildProcess::run(argv, 10s, o);
        ASSERT_TRUE(result.status) << c.args[0];
        EXPECT_TRUE(result.status->exitedWith(c.status)) << c.args[0] << ": " << result.status->describe();
        EXPECT_EQ(result.output, "") << c.args[0];
        EXPECT_NE(result.errors.find(c.errorPart), std::string::npos) << c.args[0] << ": " << result.errors;
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << "one line: " << result.errors;
    }
}

TEST(ClientProgram, HelpListsTheOptionsAndTheSetting) {
    if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", std::nullopt}};
    auto result = ChildProcess::run({CLIENT, "--help"}, 10s, o);
    ASSERT_TRUE(result.status);
    EXPECT_TRUE(result.status->exitedWith(0));
    for (const char* word : {"--port", "--help", "TRAMBOLIX_PASSWORD"})
        EXPECT_NE(result.output.find(word), std::string::npos) << word;
}

}  // namespace
