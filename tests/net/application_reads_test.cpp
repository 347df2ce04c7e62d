// What the application's own reads tell the network thread (ApplicationReads): a game client
// that reads once a frame and gets a few dozen datagrams a second has them taken as they come;
// a server with many players, a reader that comes back within milliseconds, and any reader
// before a second has shown how many datagrams come, keep the socket, for a grace of three
// gaps (5 to 50 ms), whose timer is set every second read or less.

#include <gtest/gtest.h>

#include "ApplicationReads.h"

using namespace RakNet::detail;

namespace {

constexpr Microseconds T0 = std::chrono::seconds(5);
constexpr Microseconds MS = std::chrono::milliseconds(1);

struct ReadsCase {
    const char* name;
    Microseconds gap;          // between the application's reads
    double datagramsPerSecond; // arriving meanwhile
    bool sparseAtOnce;
    bool leaveSocket;          // once the rate is known
    Microseconds grace;        // with leaveSocket
};

class Reads : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(Reads, LeaveTheSocketOrHaveItsDatagramsTakenAtOnce) {
    const ReadsCase& c = GetParam();
    ApplicationReads reads;
    double received = 0;
    int graceTimers = 0;
    const int readsInTwoSeconds = int(std::chrono::seconds(2) / c.gap);
    ApplicationReads::Decision last;
    for (int i = 0; i <= readsInTwoSeconds; ++i) {
        last = reads.onRead(T0 + i * c.gap, uint64_t(received), c.sparseAtOnce);
        received += c.datagramsPerSecond * std::chrono::duration<double>(c.gap).count();
        if (i >= readsInTwoSeconds * 3 / 4) graceTimers += last.setGraceTimer;  // the last half second
    }
    EXPECT_NEAR(reads.datagramsPerSecond(), c.datagramsPerSecond, c.datagramsPerSecond / 20 + 1);
    EXPECT_EQ(last.leaveSocket, c.leaveSocket);
    if (!c.leaveSocket) {
        EXPECT_EQ(graceTimers, 0);
        return;
    }
    EXPECT_EQ(last.grace, c.grace);
    EXPECT_GT(graceTimers, 0);
    EXPECT_LE(graceTimers, readsInTwoSeconds / 8 + 2);  // every second read of the last half second at most
}

constexpr Microseconds FRAME = std::chrono::microseconds(16'667);

INSTANTIATE_TEST_SUITE_P(
    Cases, Reads,
    ::testing::Values(ReadsCase{"GameClientHasItsDatagramsTakenAtOnce", FRAME, 60, true, false, {}},
                      ReadsCase{"ServerWithPlayersKeepsTheSocket", FRAME, 480, true, true, 50 * MS},
                      ReadsCase{"QuickReaderKeepsTheSocket", 1 * MS, 60, true, true, 5 * MS},
                      ReadsCase{"MiddleReaderKeepsItForThreeGaps", 10 * MS, 480, true, true, 30 * MS},
                      ReadsCase{"AlwaysLeftWhenAskedTo", FRAME, 60, false, true, 50 * MS}),
    [](const auto& info) { return std::string(info.param.name); });

// Before the first second is over, the rate is unknown: the socket is the reader's.
TEST(Reads, TheSocketIsTheReadersUntilTheRateIsKnown) {
    ApplicationReads reads;
    EXPECT_TRUE(reads.onRead(T0, 0, true).leaveSocket);
    EXPECT_TRUE(reads.onRead(T0 + 20 * MS, 1, true).leaveSocket);
    EXPECT_FALSE(reads.onRead(T0 + std::chrono::seconds(1), 60, true).leaveSocket);
}

// A reader that starts coming once a frame after quick reads takes the longer gap at once,
// and lets it go by an eighth per shorter gap.
TEST(Reads, TheGraceFollowsTheLongestRecentGap) {
    ApplicationReads reads;
    Microseconds at = T0;
    for (int i = 0; i < 10; ++i) reads.onRead(at += 1 * MS, 0, false);
    EXPECT_EQ(reads.onRead(at += 1 * MS, 0, false).grace, 5 * MS);
    EXPECT_EQ(reads.onRead(at += 12 * MS, 0, false).grace, 36 * MS);
    EXPECT_EQ(reads.onRead(at += 4 * MS, 0, false).grace, 33 * MS);  // 12 - (12 - 4) / 8 = 11 ms
}

}  // namespace
