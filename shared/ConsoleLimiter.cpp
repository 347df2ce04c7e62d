/*
 * Keeps one time per kind instead of a counter and a refill timer, and counts the lines it turns
 * down. summary() only reads the counts, so the caller must call summaryShown() once the line is
 * out, or the next summary reports them again.
 */
#include "ConsoleLimiter.h"

#include <algorithm>
#include <utility>

namespace {

constexpr ConsoleLimiter::Clock::duration LINE_INTERVAL =
    ConsoleLimiter::Clock::duration(std::chrono::seconds(1)) / ConsoleLimiter::LINES_PER_SECOND;

}  // namespace

ConsoleLimiter::ConsoleLimiter(std::vector<std::string> kindNames)
    : kindNames_(std::move(kindNames)), nextFree_(kindNames_.size()), leftOut_(kindNames_.size()) {}

bool ConsoleLimiter::allowKind(size_t k, Clock::time_point now) {
    Clock::time_point& next = nextFree_[k];
    // An idle kind starts from now, so quiet time earns no more than one full burst.
    if (next < now) next = now;
    // With 20 lines and 200 ms each the limit is 3.8 s: of lines at one instant the 20th finds
    // exactly 3.8 s and passes, the 21st finds 4 s.
    if (next - now > (BURST_LINES - 1) * LINE_INTERVAL) {
        ++leftOut_[k];
        if (!firstLeftOut_) firstLeftOut_ = now;
        return false;
    }
    next += LINE_INTERVAL;
    return true;
}

void ConsoleLimiter::countUnwritten(Clock::time_point now) {
    ++unwritten_;
    if (!firstLeftOut_) firstLeftOut_ = now;
}

std::optional<std::string> ConsoleLimiter::summary(Clock::time_point now, bool onlyWhenDue) const {
    if (!firstLeftOut_ || (onlyWhenDue && now - *firstLeftOut_ < SUMMARY_INTERVAL)) return std::nullopt;
    // Adding 500 ms rounds to the nearest second: 10.6 s shows as 11.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *firstLeftOut_ + std::chrono::milliseconds(500));
    std::string line = "Lines not shown in the last " + std::to_string(std::max<long long>(1, seconds.count())) + " s:";
    const char* separator = " ";
    for (size_t k = 0; k < kindNames_.size(); ++k) {
        if (leftOut_[k] == 0) continue;
        line += separator;
        line += kindNames_[k];
        line += ' ' + std::to_string(leftOut_[k]);
        separator = ", ";
    }
    if (unwritten_ > 0) line += std::string(separator) + "console full " + std::to_string(unwritten_);
    return line;
}

void ConsoleLimiter::summaryShown() {
    std::fill(leftOut_.begin(), leftOut_.end(), 0);
    unwritten_ = 0;
    firstLeftOut_.reset();
}
