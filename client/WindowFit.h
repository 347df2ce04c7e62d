#pragma once

// The window's size and the field's place in it: the field keeps its 4:3 shape in any window,
// centred with black bars, and a screen too small for the full size gets the largest 4:3
// window that fits. Plain numbers, so they are tested without a display.

struct Size {
    unsigned width, height;
    bool operator==(const Size&) const = default;
};

// A part of the window in SFML's viewport units: shares of its width and height.
struct Viewport {
    float left, top, width, height;
    bool operator==(const Viewport&) const = default;
    bool fillsWindow() const { return left == 0 && top == 0 && width == 1 && height == 1; }
};

constexpr Size FULL_WINDOW_SIZE{1024, 768};
// Room a desktop takes around a window: its frame and title bar, and a panel.
constexpr unsigned WINDOW_FRAME_ALLOWANCE_WIDTH = 16;
constexpr unsigned WINDOW_FRAME_ALLOWANCE_HEIGHT = 80;
// Smaller than this the field is not playable; a tiny screen still gets this size.
constexpr Size SMALLEST_WINDOW_SIZE{320, 240};

// The largest part of a window of the given size with the field's 4:3 shape, centred.
Viewport letterboxViewport(Size window);

// The window to open on a screen: the full size if it fits with its frame, else the largest
// 4:3 size that does (never below the smallest).
Size fittingWindowSize(Size screen);
