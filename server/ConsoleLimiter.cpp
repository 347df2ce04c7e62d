/*
 * Limits console lines with a separate allowance for each kind, held as one point in time that
 * moves forward with each line let through. Refused lines, and those the caller reports as
 * unwritten, are counted from the first one on. Making a summary does not clear the counts;
 * summaryShown does, so a summary that could not be shown can be made again later.
 */
#include "ConsoleLimiter.h"

#include <algorithm>

namespace {

// Converted to the clock's own unit before dividing: whole seconds divided by, say, 5 would give
// an interval of 0.
constexpr ConsoleLimiter::Clock::duration LINE_INTERVAL =
    ConsoleLimiter::Clock::duration(std::chrono::seconds(1)) / ConsoleLimiter::LINES_PER_SECOND;

const char* kindName(LineKind kind) {
    switch (kind) {
        case LineKind::Ping: return "ping";
        case LineKind::Connection: return "connection";
        case LineKind::Disconnection: return "disconnection";
        case LineKind::IncompatibleProtocol: return "incompatible protocol";
        case LineKind::UnknownMessage: return "unknown message";
        case LineKind::BlockedAddress: return "blocked address";
        case LineKind::Count: break;
    }
    return "other";
}

}  // namespace

bool ConsoleLimiter::allow(LineKind kind, Clock::time_point now) {
    const size_t k = static_cast<size_t>(kind);
    Clock::time_point& next = nextFree_[k];
    // Idle time is not saved up, so a quiet kind never gets more than one full burst.
    if (next < now) next = now;
    // With an interval of 100 ms and a burst of 3, lines at one instant find the time 0, 100 and
    // 200 ms ahead and pass. A fourth finds 300 ms, above the limit of 200, and is refused until
    // 100 ms later. A refusal does not move the time, so a flood cannot lengthen its own wait.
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
    // The added half second rounds to the nearest second: 2.6 s shows as 3, and 0.3 s becomes 0,
    // which the next line raises to 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *firstLeftOut_ + std::chrono::milliseconds(500));
    std::string line = "Lines not shown in the last " + std::to_string(std::max<long long>(1, seconds.count())) + " s:";
    const char* separator = " ";
    for (size_t k = 0; k < KINDS; ++k) {
        if (leftOut_[k] == 0) continue;
        line += separator;
        line += kindName(static_cast<LineKind>(k));
        line += ' ' + std::to_string(leftOut_[k]);
        separator = ", ";
    }
    if (unwritten_ > 0) line += std::string(separator) + "console full " + std::to_string(unwritten_);
    return line;
}

void ConsoleLimiter::summaryShown() {
    leftOut_.fill(0);
    unwritten_ = 0;
    firstLeftOut_.reset();
}
