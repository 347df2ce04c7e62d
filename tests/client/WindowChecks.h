#pragma once

// What the window tests do to a client's window and look for in its screenshots: keys held
// with xdotool, the window focused, colours and text pixels counted.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <SFML/Graphics/Image.hpp>

#include "Process.h"

using namespace std::chrono_literals;

// Presses or lets go of a key on one display with xdotool.
inline void xdotoolKey(const std::string& display, const char* action, const std::string& key) {
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", display}};
    auto result = ChildProcess::run({"xdotool", action, key}, 5s, o);
    ASSERT_TRUE(result.status && result.status->exitedWith(0)) << "xdotool " << action << " " << key << ": "
                                                               << result.errors;
}

// Holds a key from ~50 ms until `seen` says its effect arrived (or the deadline), then lets it go:
// a loaded machine may draw a frame less often than every 50 ms.
template <typename Seen>
bool holdKeyUntil(const std::string& display, const std::string& key, Seen seen) {
    xdotoolKey(display, "keydown", key);
    std::this_thread::sleep_for(50ms);
    bool ok = seen();
    xdotoolKey(display, "keyup", key);
    return ok;
}

struct Colour {
    int r, g, b;
};

// Colour c with alpha a (0-255) over the white field.
inline Colour overWhite(int r, int g, int b, int a) {
    auto blend = [a](int c) { return int(std::lround(255.0 * (255 - a) / 255.0 + c * a / 255.0)); };
    return {blend(r), blend(g), blend(b)};
}

inline void expectColourAt(const sf::Image& image, unsigned x, unsigned y, Colour want, const char* what) {
    sf::Color got = image.getPixel(x, y);
    const int tolerance = 6;
    EXPECT_TRUE(std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                std::abs(got.b - want.b) <= tolerance)
        << what << " at (" << x << ", " << y << "): got " << int(got.r) << "," << int(got.g) << "," << int(got.b)
        << " want " << want.r << "," << want.g << "," << want.b;
}

// Pixels of the message text's colour in a box: the text is there when there are many.
inline int countNear(const sf::Image& image, unsigned x0, unsigned y0, unsigned x1, unsigned y1, Colour want) {
    int n = 0;
    for (unsigned y = y0; y < y1; ++y)
        for (unsigned x = x0; x < x1; ++x) {
            sf::Color c = image.getPixel(x, y);
            if (std::abs(c.r - want.r) <= 8 && std::abs(c.g - want.g) <= 8 && std::abs(c.b - want.b) <= 8) ++n;
        }
    return n;
}

// Gives the focus to the window whose title is exactly `title` (there is no window manager
// to do it); false when there is no such window.
inline bool focusWindow(const std::string& display, const std::string& title) {
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", display}};
    auto result = ChildProcess::run({"xdotool", "search", "--sync", "--name", "^" + title + "$", "windowfocus", "--sync"},
                                    15s, o);
    return result.status && result.status->exitedWith(0);
}

// Presses and lets go of a key, held long enough for a frame to see it.
inline void tapKey(const std::string& display, const std::string& key) {
    holdKeyUntil(display, key, [] { return true; });
}
