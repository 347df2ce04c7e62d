// The client's window on screens and in sizes other than the field's: a resized window keeps
// the field at 4:3 with black bars, a small screen gets a window that fits, --fullscreen
// fills the screen.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <SFML/Graphics/Image.hpp>

#include "ClientProgram.h"
#include "Process.h"
#include "TestServer.h"
#include "Xvfb.h"

namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time from overwriting each other's
// screenshots.
std::string scratchFile(const std::string& name) {
    return testing::TempDir() + "trambolix-" + std::to_string(::getpid()) + "-" + name;
}

// Allows a little above zero in each channel, so slightly off-black pixels still count as bar.
bool isBlack(sf::Color c) { return c.r < 8 && c.g < 8 && c.b < 8; }

// The box of pixels that are not black: the field inside its bars.
struct Box {
    unsigned left, top, right, bottom;  // right and bottom exclusive
    unsigned width() const { return right - left; }
    unsigned height() const { return bottom - top; }
};

// Scans the middle row and the middle column (the field's white shows there at any tilt).
Box nonBlackBox(const sf::Image& image) {
    sf::Vector2u size = image.getSize();
    // Starts inside out, with left and top at the far side and right and bottom at 0, so the first
    // pixel that is not black sets both ends. In a 1200x600 window with the field 800 wide, the
    // row scan ends with left 200 and right 1000.
    Box box{size.x, size.y, 0, 0};
    for (unsigned x = 0; x < size.x; ++x)
        if (!isBlack(image.getPixel(x, size.y / 2))) {
            box.left = std::min(box.left, x);
            box.right = x + 1;
        }
    for (unsigned y = 0; y < size.y; ++y)
        if (!isBlack(image.getPixel(size.x / 2, y))) {
            box.top = std::min(box.top, y);
            box.bottom = y + 1;
        }
    return box;
}

// `xdotool getwindowgeometry --shell` of the client's window: X, Y, WIDTH, HEIGHT.
std::map<std::string, int> windowGeometry(const XvfbDisplay& x, const std::string& window) {
    auto result = x.run({"xdotool", "getwindowgeometry", "--shell", window});
    std::map<std::string, int> values;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // For "WIDTH=1024" the key is the 5 characters before the sign and the number starts right
        // after it. Lines without a sign are passed over.
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return values;
}

// Runs the real client on a virtual display against a test server. startSeated() has to come
// first, since it creates the display, the client and the window id that the rest relies on. Its
// ASSERTs only leave that helper, so tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop there
// too.
class WindowFitTest : public testing::Test {
protected:
    // A client seated as player 1 on a display of the given screen size.
    void startSeated(const std::string& screen, std::vector<std::string> extraArgs = {}) {
        if (!fileExists(CLIENT)) GTEST_SKIP() << CLIENT << " is not built";
        ASSERT_TRUE(server.started);
        try {
            // The constructor reports failure by throwing; caught here, it becomes a test failure
            // with its reason.
            xvfb = std::make_unique<XvfbDisplay>(10s, screen);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        std::vector<std::string> argv{CLIENT, "127.0.0.1", "--port", std::to_string(server.port), "--mute"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        client = std::make_unique<ChildProcess>(argv, clientOptions(xvfb->display(), shotPath));
        // The order matters: the seat is sent to the address the connection came from, so the
        // client has to have connected first, and play can be awaited only once it has its seat.
        auto incoming = server.waitForId(ID_NEW_INCOMING_CONNECTION, 15s);
        ASSERT_TRUE(incoming) << "the client did not connect";
        server.sendRecord(initialMatch(ID_ASSIGN_PLAYER1), incoming->sender);
        ASSERT_TRUE(waitUntilPlaying(server, 200.0f, 10s)) << "not seated";
        // --sync makes xdotool wait until a match exists, and the anchors keep out windows that
        // merely contain the name.
        auto found = xvfb->run({"xdotool", "search", "--sync", "--name", "^TRAMBOLIX$"}, 15s);
        ASSERT_TRUE(found.status && found.status->exitedWith(0)) << "no window: " << found.errors;
        // xdotool prints one window id per line; the first is used, without its line break.
        window = found.output.substr(0, found.output.find('\n'));
    }

    // A screenshot of the given size, once the client has drawn at that size.
    std::optional<sf::Image> screenshotSized(unsigned width, unsigned height) {
        // A resize takes effect some time after it is requested, so early screenshots may still
        // have the old size. They are thrown away and taken again every 50 ms for up to 10
        // seconds.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto image = screenshot(*client, shotPath);
            // Without any screenshot there is no size to wait for, so this gives up at once.
            if (!image) return std::nullopt;
            if (image->getSize() == sf::Vector2u(width, height)) return image;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The field 4:3 and centred in an image of the window, its bars black.
    void expectLetterboxed(const sf::Image& image, const char* label) {
        sf::Vector2u size = image.getSize();
        Box field = nonBlackBox(image);
        ASSERT_GT(field.width(), 0u) << label << ": nothing drawn";
        EXPECT_NEAR(double(field.width()) / double(field.height()), 4.0 / 3.0, 0.01)
            << label << ": field " << field.width() << "x" << field.height();
        EXPECT_TRUE(field.width() == size.x || field.height() == size.y) << label << ": as large as fits";
        // An odd number of spare pixels cannot be split evenly, so the two bars may differ by one.
        EXPECT_LE(std::abs(int(field.left) - int(size.x - field.right)), 1) << label << ": centred across";
        EXPECT_LE(std::abs(int(field.top) - int(size.y - field.bottom)), 1) << label << ": centred down";
        // The bars are black all along, not only where scanned.
        for (unsigned y = 0; y < size.y; y += 7) {
            // Bars of at most one pixel are skipped. Wider ones are probed halfway across, away
            // from the field's edge: a left bar of 200 pixels at x 100.
            if (field.left > 1) {
                EXPECT_TRUE(isBlack(image.getPixel(field.left / 2, y))) << label << " left bar " << y;
            }
            if (field.right + 1 < size.x) {
                EXPECT_TRUE(isBlack(image.getPixel((field.right + size.x) / 2, y))) << label << " right bar " << y;
            }
        }
        for (unsigned x = 0; x < size.x; x += 7) {
            if (field.top > 1) {
                EXPECT_TRUE(isBlack(image.getPixel(x, field.top / 2))) << label << " top bar " << x;
            }
            if (field.bottom + 1 < size.y) {
                EXPECT_TRUE(isBlack(image.getPixel(x, (field.bottom + size.y) / 2))) << label << " bottom bar " << x;
            }
        }
        // Player 1's red paddle where the field's (205, 360) lands, scaled with the field.
        double scale = double(field.width()) / 1024.0;
        // The probe is 3 pixels right of and 20 below the paddle's corner, so rounding does not
        // push it off. At 1200x600 the scale is 800 / 1024 = 0.78125, which gives 162 and 296
        // within the field and pixel (362, 296) in the image.
        sf::Color paddle = image.getPixel(field.left + unsigned(208 * scale), field.top + unsigned(380 * scale));
        EXPECT_TRUE(paddle.r > 150 && paddle.g < 60 && paddle.b < 60)
            << label << ": player 1's paddle not at its scaled place (" << int(paddle.r) << "," << int(paddle.g)
            << "," << int(paddle.b) << ")";
    }

    TestServer server;
    // Members are destroyed in reverse order, so the client goes before the display it draws on,
    // and both go before the server.
    std::unique_ptr<XvfbDisplay> xvfb;
    std::unique_ptr<ChildProcess> client;
    std::string window;
    std::string shotPath = scratchFile("fit.png");
};

TEST_F(WindowFitTest, AResizedWindowKeepsTheFieldAt4To3InBlackBars) {
    ASSERT_NO_FATAL_FAILURE(startSeated("1280x1024x24"));
    auto full = screenshotSized(1024, 768);
    ASSERT_TRUE(full) << "the window did not open at 1024x768 on a large screen";
    Box whole = nonBlackBox(*full);
    EXPECT_EQ(whole.width(), 1024u) << "no bars at the field's own size";
    EXPECT_EQ(whole.height(), 768u);

    // The field should become 800x600 with bars of 200 at the sides, then 600x450 with bars of 175
    // above and below, then fill 1000x750 without bars.
    const struct {
        unsigned width, height;
        const char* label;
    } sizes[] = {{1200, 600, "wide"}, {600, 800, "tall"}, {1000, 750, "smaller, same shape"}};
    for (const auto& s : sizes) {
        auto resized = xvfb->run({"xdotool", "windowsize", window, std::to_string(s.width), std::to_string(s.height)});
        ASSERT_TRUE(resized.status && resized.status->exitedWith(0)) << resized.errors;
        auto image = screenshotSized(s.width, s.height);
        ASSERT_TRUE(image) << s.label << ": no screenshot at " << s.width << "x" << s.height;
        expectLetterboxed(*image, s.label);
    }
}

TEST_F(WindowFitTest, ASmallScreenGetsTheLargestWindowThatFits) {
    ASSERT_NO_FATAL_FAILURE(startSeated("1024x600x24"));
    // For a screen of this size window_fit_test.cpp expects fittingWindowSize() to give 692x519.
    // The checks here ask only for the shape, the position and a least height, not for that exact
    // size.
    auto geometry = windowGeometry(*xvfb, window);
    EXPECT_EQ(geometry["WIDTH"] * 3, geometry["HEIGHT"] * 4) << "4:3";
    EXPECT_GE(geometry["X"], 0);
    EXPECT_GE(geometry["Y"], 0);
    EXPECT_LE(geometry["X"] + geometry["WIDTH"], 1024) << "fits across";
    EXPECT_LE(geometry["Y"] + geometry["HEIGHT"], 600) << "fits down";
    // Also catches a failed query: a name missing from the map reads as 0, which would pass the
    // checks above.
    EXPECT_GE(geometry["HEIGHT"], 480) << "uses the room there is";
    auto image = screenshotSized(unsigned(geometry["WIDTH"]), unsigned(geometry["HEIGHT"]));
    ASSERT_TRUE(image) << "no screenshot";
    Box field = nonBlackBox(*image);
    EXPECT_EQ(field.width(), image->getSize().x) << "a 4:3 window needs no bars";
}

TEST_F(WindowFitTest, FullscreenFillsTheScreenWithTheFieldLetterboxed) {
    ASSERT_NO_FATAL_FAILURE(startSeated("1280x1024x24", {"--fullscreen"}));
    auto image = screenshotSized(1280, 1024);
    ASSERT_TRUE(image) << "not full screen";
    expectLetterboxed(*image, "full screen");
    Box field = nonBlackBox(*image);
    // The full width of 1280 at 4:3 gives a height of 960, which leaves 64 of the 1024 rows, 32
    // for each bar.
    EXPECT_EQ(field.width(), 1280u);
    EXPECT_EQ(field.height(), 960u);
}

}  // namespace
