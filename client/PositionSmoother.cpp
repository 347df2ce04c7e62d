#include "PositionSmoother.h"

void PositionSmoother::push(Position target) {
    if (targetCount != 0) return;
    targets[0] = target;
    targetCount = 1;
}

Position PositionSmoother::step(double ms) {
    if (targetCount == 0) return segmentStart;
    segmentTime = segmentTime + ms;
    const Position target = targets[0];
    if (segmentTime >= period) {
        // The time beyond the period is dropped, not carried into the next segment.
        segmentTime = 0.0;
        segmentStart = target;
        current = target;
        targetCount = 0;
        return current;
    }
    const double t = segmentTime / period;
    // Widened to 64 bits, rounded to 32 once at the end.
    current.x = static_cast<float>(static_cast<double>(segmentStart.x) * (1.0 - t) + static_cast<double>(target.x) * t);
    current.y = static_cast<float>(static_cast<double>(segmentStart.y) * (1.0 - t) + static_cast<double>(target.y) * t);
    return current;
}

void PositionSmoother::reset(const Position& start) {
    segmentTime = 0.0;
    segmentStart = start;
    current = start;
}
