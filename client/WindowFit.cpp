#include "WindowFit.h"

#include <algorithm>

#include "SceneLogic.h"

Viewport letterboxViewport(Size window) {
    if (window.width == 0 || window.height == 0) return {0, 0, 1, 1};
    // Compared in whole numbers, so an exact 4:3 window fills itself without rounding.
    const unsigned long long w = window.width, h = window.height;
    const unsigned long long fieldW = unsigned(FIELD_WIDTH), fieldH = unsigned(FIELD_HEIGHT);
    if (w * fieldH == h * fieldW) return {0, 0, 1, 1};
    if (w * fieldH > h * fieldW) {
        // Wider than the field: bars left and right.
        const float share = float(h * fieldW) / float(w * fieldH);
        return {(1 - share) / 2, 0, share, 1};
    }
    const float share = float(w * fieldH) / float(h * fieldW);
    return {0, (1 - share) / 2, 1, share};
}

Size fittingWindowSize(Size screen) {
    auto room = [](unsigned screenSide, unsigned allowance) { return screenSide > allowance ? screenSide - allowance : 0; };
    const unsigned roomW = room(screen.width, WINDOW_FRAME_ALLOWANCE_WIDTH);
    const unsigned roomH = room(screen.height, WINDOW_FRAME_ALLOWANCE_HEIGHT);
    if (roomW >= FULL_WINDOW_SIZE.width && roomH >= FULL_WINDOW_SIZE.height) return FULL_WINDOW_SIZE;
    // In steps of 4 x 3 pixels, so the window is exactly 4:3.
    unsigned steps = std::min(roomW / 4, roomH / 3);
    steps = std::max(steps, SMALLEST_WINDOW_SIZE.width / 4);
    return {steps * 4, steps * 3};
}
