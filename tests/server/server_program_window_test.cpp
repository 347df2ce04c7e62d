// The server program with its window on a virtual display: Escape, a close request from
// the window manager's protocol and SIGTERM each end it with status 0, and its seated player
// is told with a disconnection notification.

#include <gtest/gtest.h>

#include "MessageIdentifiers.h"
#include "Process.h"
#include "RakPeerInterface.h"
#include "TestPorts.h"
#include "Xvfb.h"

#ifdef TRAMBOLIX_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = TRAMBOLIX_SERVER_PROGRAM;

class ServerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TRAMBOLIX_HAVE_X11
        GTEST_SKIP() << "built without X11";
#endif
        if (PROGRAM.empty()) GTEST_SKIP() << "this build has no server program (no GUI)";
        display = std::make_unique<XvfbDisplay>();
        ChildProcess::Options options;
        // Mesa leaks a little at exit, which a sanitizer build would turn into status 1.
        options.environment = {{"DISPLAY", display->display()},
                               {"ASAN_OPTIONS", "detect_leaks=0"},
                               {"TRAMBOLIX_PASSWORD", std::nullopt}};
        const uint16_t port = freeUdpPort();
        server = std::make_unique<ChildProcess>(std::vector<std::string>{PROGRAM, "--no-port-mapping", "--port", std::to_string(port)},
                                                options);
        // The window exists before the server's start-up lines.
        ASSERT_TRUE(server->waitForLine("IP address for client to connect:", 10s));
        const ChildProcess::Result found = display->run({"xdotool", "search", "--sync", "--name", "^TRAMBOLIX server$"});
        ASSERT_TRUE(found.status && found.status->exitedWith(0)) << found.errors;
        window = found.output.substr(0, found.output.find('\n'));
        ASSERT_FALSE(window.empty());

        player = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
        ASSERT_EQ(player->Startup(1, &descriptor, 1), RakNet::RAKNET_STARTED);
        player->Connect("127.0.0.1", port, "tulip", 5);
        ASSERT_TRUE(playerReceives(136)) << "the player was not seated";
    }
    void TearDown() override {
        if (display) display->run({"xdotool", "keyup", "Escape"});
        server.reset();
        display.reset();
        if (player) RakNet::RakPeerInterface::DestroyInstance(player);
    }

    // Whether the player receives a message with this identifier within a few seconds (its
    // connection time-out is 10 s: a notification comes long before).
    bool playerReceives(uint8_t id) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (RakNet::Packet* p = player->Receive(); p != nullptr; p = player->Receive()) {
                const bool wanted = p->length > 0 && p->data[0] == id;
                player->DeallocatePacket(p);
                if (wanted) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::unique_ptr<XvfbDisplay> display;
    std::unique_ptr<ChildProcess> server;
    std::string window;
    RakNet::RakPeerInterface* player = nullptr;
};

TEST_F(ServerWindowTest, EscapeHeldWhileTheWindowGetsEventsEndsItWithStatus0) {
    EXPECT_TRUE(server->running()) << "it should run until told otherwise";
    ASSERT_TRUE(display->run({"xdotool", "keydown", "Escape"}).status);
    // Escape counts only while the window has events to poll: give it some.
    std::optional<ExitStatus> status;
    for (int i = 0; i < 20 && !status; ++i) {
        display->run({"xdotool", "mousemove", "--window", window, std::to_string(100 + i * 7), "100"});
        display->run({"xdotool", "windowfocus", "--sync", window});
        status = server->waitForExit(250ms);
    }
    display->run({"xdotool", "keyup", "Escape"});
    ASSERT_TRUE(status.has_value()) << "still running with Escape held";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_TRUE(playerReceives(ID_DISCONNECTION_NOTIFICATION));
}

TEST_F(ServerWindowTest, ACloseRequestEndsItWithStatus0) {
    const ChildProcess::Result geometry = display->run({"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.output.find("Geometry: 800x600"), std::string::npos) << geometry.output;
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(server->running()) << "it should run until told otherwise";

#ifdef TRAMBOLIX_HAVE_X11
    // What a window manager sends when the close button is clicked.
    Display* x = XOpenDisplay(display->display().c_str());
    ASSERT_NE(x, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(window));
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
#endif

    const std::optional<ExitStatus> status = server->waitForExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after the close request";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_TRUE(playerReceives(ID_DISCONNECTION_NOTIFICATION));
}

TEST_F(ServerWindowTest, SigtermEndsTheWindowedServerWithStatus0) {
    server->sendSignal(SIGTERM);
    const std::optional<ExitStatus> status = server->waitForExit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(status->exitedWith(0)) << status->describe();
    EXPECT_TRUE(playerReceives(ID_DISCONNECTION_NOTIFICATION));
}

}  // namespace
