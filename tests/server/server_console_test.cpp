// The server's console: which lines the limiter lets through and when its summary comes (on a
// fake clock), and the writer thread, which takes lines while its stream does not.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleLimiter.h"
#include "ConsoleLineKinds.h"
#include "ConsoleWriter.h"
#include "GatedStream.h"

namespace {

using namespace std::chrono_literals;
using Clock = ConsoleLimiter::Clock;

// Lines of one kind asked for at `at`; how many were let through.
int allowed(ConsoleLimiter& limiter, LineKind kind, int lines, Clock::time_point at) {
    int shown = 0;
    for (int i = 0; i < lines; ++i) shown += limiter.allow(kind, at);
    return shown;
}

TEST(ConsoleLimiter, EachKindHasABurstRefilledAtASteadyRate) {
    ConsoleLimiter limiter(lineKindNames());
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(allowed(limiter, LineKind::Ping, 1000, t0), ConsoleLimiter::BURST_LINES);
    // Another kind is not held back by the flood of the first.
    EXPECT_EQ(allowed(limiter, LineKind::Connection, 3, t0), 3);
    // One line per 1/LINES_PER_SECOND s comes back, no more.
    EXPECT_EQ(allowed(limiter, LineKind::Ping, 10, t0 + 1000ms / ConsoleLimiter::LINES_PER_SECOND), 1);
    EXPECT_EQ(allowed(limiter, LineKind::Ping, 100, t0 + 1s + 1000ms / ConsoleLimiter::LINES_PER_SECOND),
              ConsoleLimiter::LINES_PER_SECOND);
    // Quiet long enough, the whole burst is there again, and not more.
    EXPECT_EQ(allowed(limiter, LineKind::Ping, 1000, t0 + 60s), ConsoleLimiter::BURST_LINES);
}

TEST(ConsoleLimiter, TheSummaryCountsWhatWasLeftOutOnceItIsDue) {
    ConsoleLimiter limiter(lineKindNames());
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(limiter.summary(t0 + 1h), std::nullopt) << "nothing left out, nothing to say";
    EXPECT_EQ(limiter.summary(t0, false), std::nullopt);

    allowed(limiter, LineKind::Ping, ConsoleLimiter::BURST_LINES + 5586, t0);
    allowed(limiter, LineKind::UnknownMessage, ConsoleLimiter::BURST_LINES + 4, t0 + 2s);
    limiter.countUnwritten(t0 + 3s);
    limiter.countUnwritten(t0 + 3s);
    EXPECT_EQ(limiter.summary(t0 + ConsoleLimiter::SUMMARY_INTERVAL - 1ms), std::nullopt);
    const std::string expected = "Lines not shown in the last 10 s: ping 5586, unknown message 4, console full 2";
    EXPECT_EQ(limiter.summary(t0 + ConsoleLimiter::SUMMARY_INTERVAL), expected);
    // At the end it comes at once, whether due or not.
    EXPECT_EQ(limiter.summary(t0 + 100ms, false), "Lines not shown in the last 1 s: ping 5586, unknown message 4, console full 2");

    limiter.summaryShown();
    EXPECT_EQ(limiter.summary(t0 + 1h), std::nullopt) << "the counts start again";
    // The next period starts with the next line left out.
    allowed(limiter, LineKind::Disconnection, ConsoleLimiter::BURST_LINES + 1, t0 + 20s);
    EXPECT_EQ(limiter.summary(t0 + 29s), std::nullopt);
    EXPECT_EQ(limiter.summary(t0 + 30s), "Lines not shown in the last 10 s: disconnection 1");
}

// write() never waits for its stream: with the stream stalled it takes lines until the buffer
// is full, refuses the rest, and once the stream moves again every line it took comes out
// once, in order.
TEST(ConsoleWriter, TakesLinesWhileItsStreamIsStalledAndDropsWhatDoesNotFit) {
    GatedStream stalled;
    constexpr size_t BUFFER = 64;
    std::vector<std::string> taken;
    {
        ConsoleWriter writer(stalled.stream, BUFFER);
        auto writes = std::async(std::launch::async, [&] {
            int refused = 0;
            for (int i = 0; i < 100; ++i) {
                const std::string line = "line " + std::to_string(i);
                if (writer.write(line)) {
                    taken.push_back(line);
                } else {
                    ++refused;
                }
            }
            return refused;
        });
        const bool returned = writes.wait_for(10s) == std::future_status::ready;
        stalled.open();
        ASSERT_TRUE(returned) << "write() waited for the stalled stream";
        const int refused = writes.get();
        EXPECT_GT(refused, 0);
        // What the thread had taken before the stream stalled, plus one buffer full.
        EXPECT_LE(taken.size(), 2 * BUFFER / std::string("line 0\n").size() + 2);
        ASSERT_TRUE(writer.drain(10s));
        EXPECT_TRUE(writer.write("after"));
        taken.push_back("after");
    }  // the destructor writes what is still buffered
    std::string expected;
    for (const std::string& line : taken) expected += line + "\n";
    EXPECT_EQ(stalled.text(), expected);
}

}  // namespace
