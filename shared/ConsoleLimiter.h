#pragma once

// Which of the console lines that outside senders cause a program shows. Each kind has an
// allowance of its own (a burst, refilled at a steady rate), so that a flood of one kind
// neither fills the console nor hides the lines of another. What is left out is counted, and
// one summary line tells how many lines of each kind were left out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ConsoleLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Lines of one kind shown at once: eight players joining or leaving together fit, as do
    // the servers behind one address starting together.
    static constexpr int BURST_LINES = 20;
    // Lines of one kind shown per second after a burst: more than a person reads.
    static constexpr int LINES_PER_SECOND = 5;
    // The summary comes this long after the first line left out since the last summary.
    static constexpr Clock::duration SUMMARY_INTERVAL = std::chrono::seconds(10);

    // kindNames: what the summary calls each kind of line, by the kind's number (the value of
    // the program's enumeration of its kinds).
    explicit ConsoleLimiter(std::vector<std::string> kindNames);

    // True when a line of this kind may be shown now, which uses one of its allowance; false
    // when it is left out, which is counted.
    template <typename Kind>
    bool allow(Kind kind, Clock::time_point now) {
        return allowKind(static_cast<size_t>(kind), now);
    }
    // A line that was to be shown, but the console had no room for it.
    void countUnwritten(Clock::time_point now);

    // The summary line of what was left out, or nothing when nothing was. With onlyWhenDue,
    // only once SUMMARY_INTERVAL has passed since the first line left out; without, at once
    // (when the program stops).
    //   "Lines not shown in the last 10 s: ping 5586, unknown message 4, console full 2"
    std::optional<std::string> summary(Clock::time_point now, bool onlyWhenDue = true) const;
    // The summary was shown: its counts start again.
    void summaryShown();

private:
    bool allowKind(size_t kind, Clock::time_point now);

    std::vector<std::string> kindNames_;
    // Per kind, when the allowance will have a line again for every line taken (GCRA).
    std::vector<Clock::time_point> nextFree_;
    std::vector<uint64_t> leftOut_;
    uint64_t unwritten_ = 0;
    std::optional<Clock::time_point> firstLeftOut_;
};
