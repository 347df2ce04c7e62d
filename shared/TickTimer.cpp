/*
 * Adds up the time measured between calls and reports a tick once a full period has gathered. It
 * starts no thread, so the caller has to keep polling isDue.
 */
#include "TickTimer.h"

#include <chrono>

namespace {
int64_t steadyNanoseconds(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

TickTimer::TickTimer() : TickTimer(steadyNanoseconds, nullptr, 1'000'000'000) {}

TickTimer::TickTimer(CounterFunction readCounter, void* context, int64_t counterFrequency)
    : frequency(counterFrequency), readCounter_(readCounter), context_(context) {
    lastCount = readCounter_(context_);
}

bool TickTimer::isDue() {
    nowCount = readCounter_(context_);
    elapsedMs = static_cast<double>(nowCount - lastCount) / static_cast<double>(frequency) * 1000.0;
    accumulated += elapsedMs;
    bool due = false;
    if (accumulated >= period) {
        // The remainder carries over. Only one period goes per call: 70 ms gathered leaves about
        // 36.7, so the next call is due too.
        accumulated -= period;
        due = true;
    }
    // A fresh reading: the moment between the two readings belongs to no interval.
    lastCount = readCounter_(context_);
    return due;
}
