// The field's place in a window of any shape, and the window size for a screen.

#include <gtest/gtest.h>

#include "WindowFit.h"

namespace {

struct ViewportCase {
    Size window;
    Viewport expected;
};

TEST(WindowFit, LetterboxKeepsTheFieldAt4To3Centred) {
    const ViewportCase cases[] = {
        {{1024, 768}, {0, 0, 1, 1}},
        {{800, 600}, {0, 0, 1, 1}},
        {{2048, 768}, {0.25f, 0, 0.5f, 1}},         // bars left and right
        {{1024, 1024}, {0, 0.125f, 1, 0.75f}},      // bars top and bottom
        {{1280, 1024}, {0, 0.03125f, 1, 0.9375f}},  // a 5:4 screen
        {{0, 0}, {0, 0, 1, 1}},                     // a minimised window: nothing to divide by
    };
    for (const ViewportCase& c : cases) {
        Viewport v = letterboxViewport(c.window);
        const char* label = "";
        EXPECT_FLOAT_EQ(v.left, c.expected.left) << c.window.width << "x" << c.window.height << label;
        EXPECT_FLOAT_EQ(v.top, c.expected.top) << c.window.width << "x" << c.window.height;
        EXPECT_FLOAT_EQ(v.width, c.expected.width) << c.window.width << "x" << c.window.height;
        EXPECT_FLOAT_EQ(v.height, c.expected.height) << c.window.width << "x" << c.window.height;
    }
}

TEST(WindowFit, LetterboxAspectHoldsForAnySize) {
    for (unsigned w = 50; w <= 3000; w += 97)
        for (unsigned h = 50; h <= 2000; h += 89) {
            Viewport v = letterboxViewport({w, h});
            double pixelsW = v.width * w, pixelsH = v.height * h;
            EXPECT_NEAR(pixelsW / pixelsH, 4.0 / 3.0, 1e-4) << w << "x" << h;
            EXPECT_TRUE(v.width == 1 || v.height == 1) << w << "x" << h << ": as large as fits";
            EXPECT_NEAR(v.left * 2 + v.width, 1, 1e-6) << "centred";
            EXPECT_NEAR(v.top * 2 + v.height, 1, 1e-6) << "centred";
        }
}

TEST(WindowFit, WindowSizeFitsTheScreen) {
    const struct {
        Size screen, window;
    } cases[] = {
        {{1280, 1024}, {1024, 768}},
        {{1920, 1080}, {1024, 768}},
        {{1040, 848}, {1024, 768}},  // just room for the frame
        {{1039, 848}, {1020, 765}},
        {{1366, 768}, {916, 687}},   // the common laptop screen
        {{1024, 600}, {692, 519}},
        {{640, 480}, {532, 399}},
        {{100, 100}, {320, 240}},    // never below the smallest size
        {{0, 0}, {320, 240}},
    };
    for (const auto& c : cases) {
        Size got = fittingWindowSize(c.screen);
        EXPECT_EQ(got, c.window) << c.screen.width << "x" << c.screen.height << ": got " << got.width << "x"
                                 << got.height;
        EXPECT_EQ(got.width * 3, got.height * 4) << "4:3";
    }
}

}  // namespace
