/*
 * Adds bytes to a total per metric and to a ring of time slices, where slice number n lives at n %
 * SLICES. add() first moves the ring on to the present slice, clearing what it passes; fill() is
 * const and instead skips slices that have grown too old. The last second is thus the slice in
 * progress and the nine before it, 900 to 1000 ms.
 */
#pragma once

// Byte and message counts for the statistics: running totals, and the last second in ten
// slices of 100 ms.

#include <array>
#include <chrono>
#include <cstdint>

#include "CoreTime.h"
#include "RakNetStatistics.h"

namespace RakNet::detail {

class TrafficMetrics {
public:
    static constexpr Microseconds SLICE = std::chrono::milliseconds(100);
    static constexpr size_t SLICES = 10;

    void add(RNSPerSecondMetrics metric, uint64_t bytes, Microseconds now) {
        advance(now);
        totals_[metric] += bytes;
        slices_[current_ % SLICES][metric] += bytes;
    }
    void fill(RakNetStatistics& out, Microseconds now) const {
        const uint64_t slice = now / SLICE;
        for (size_t m = 0; m < RNS_PER_SECOND_METRICS_COUNT; ++m) {
            out.runningTotal[m] = totals_[m];
            out.valueOverLastSecond[m] = 0;
            // With current_ 12 and the clock in slice 15, slices 6 to 12 count. The first test
            // keeps current_ - k from wrapping below zero early on.
            for (uint64_t k = 0; k < SLICES; ++k)
                if (current_ >= k && slice < current_ - k + SLICES) out.valueOverLastSecond[m] += slices_[(current_ - k) % SLICES][m];
        }
    }

private:
    void advance(Microseconds now) {
        const uint64_t slice = now / SLICE;
        // A time earlier than the current slice is counted in the current one.
        if (slice <= current_) return;
        // From 12 to 15 this clears slices 13, 14 and 15; after a long pause ten steps clear the
        // whole ring.
        for (uint64_t k = current_ + 1; k <= slice && k <= current_ + SLICES; ++k) slices_[k % SLICES] = {};
        current_ = slice;
    }
    std::array<uint64_t, RNS_PER_SECOND_METRICS_COUNT> totals_{};
    std::array<std::array<uint64_t, RNS_PER_SECOND_METRICS_COUNT>, SLICES> slices_{};
    uint64_t current_ = 0;
};

}  // namespace RakNet::detail
