#pragma once

// Paces the network traffic of both programs: isDue() is true once per 1000/30 ms gathered.
// Reads a monotonic counter with a known frequency; tests can supply a counter they drive.

#include <cstdint>

class TickTimer {
public:
    using CounterFunction = int64_t (*)(void* context);

    // The system's monotonic clock (steady_clock, in nanoseconds).
    TickTimer();
    // A counter of the caller's, ticking `counterFrequency` times a second.
    TickTimer(CounterFunction readCounter, void* context, int64_t counterFrequency);

    // Measures the time since the previous check (or construction); true when a period is due.
    bool isDue();

    int64_t lastCount;
    int64_t frequency;
    int64_t nowCount = 0;
    double period = 1000.0 / 30.0;
    double accumulated = 0.0;
    double elapsedMs = 0.0;

private:
    CounterFunction readCounter_;
    void* context_;
};
