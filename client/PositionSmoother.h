#pragma once

// Spreads each position received from the server over 1000/60 ms, so that a remote object
// moves smoothly between the states that arrive 30 times a second.

#include <cstddef>

struct Position {
    float x;
    float y;
};

class PositionSmoother {
public:
    // Queues a target, but only when none is pending: a newer target is dropped.
    void push(Position target);
    // Advances by `ms` and returns the position to show.
    Position step(double ms);
    // Starts a new segment at `start`; a pending target stays pending.
    void reset(const Position& start);
    bool hasTarget() const { return targetCount != 0; }

    double period = 1000.0 / 60.0;
    Position segmentStart{0.0f, 0.0f};
    Position current{0.0f, 0.0f};
    // The first-in-first-out queue of pending targets; push keeps it at one element at most,
    // so one slot is all the storage it needs.
    Position targets[1]{};
    size_t targetCount = 0;
    double segmentTime = 0.0;
};
