// The sliding congestion window: how it opens, when it shrinks, and that it never closes.

#include <gtest/gtest.h>

#include "ReliabilityCongestion.h"

using namespace RakNet::detail;

namespace {
constexpr uint32_t D = 1464;  // one datagram at MTU 1492
}

TEST(ReliabilityCongestion, OpensOneDatagramPerAckInSlowStartOnlyWithABacklog) {
    SlidingWindow w(D);
    EXPECT_EQ(w.window(), D);
    EXPECT_TRUE(w.inSlowStart());
    EXPECT_EQ(w.budget(0), D);
    EXPECT_EQ(w.budget(1000), D - 1000);
    EXPECT_EQ(w.budget(5000), 0u);
    w.onAck(0, false);  // nothing waiting: the window stays
    EXPECT_EQ(w.window(), D);
    for (uint32_t n = 1; n <= 4; ++n) w.onAck(n, true);
    EXPECT_EQ(w.window(), 5.0 * D);
}

TEST(ReliabilityCongestion, ResendDuringBacklogStartsOverOncePerRound) {
    SlidingWindow w(D);
    for (uint32_t n = 0; n < 9; ++n) w.onAck(n, true);
    ASSERT_EQ(w.window(), 10.0 * D);
    w.onResend(false, 20, false);  // no backlog: no reaction
    EXPECT_EQ(w.window(), 10.0 * D);
    w.onResend(true, 20, false);  // the timeout's
    EXPECT_EQ(w.window(), D);
    EXPECT_TRUE(w.inSlowStart());  // below the new threshold of 5 datagrams
    for (uint32_t n = 10; n < 14; ++n) w.onAck(n, true);  // acks from before the back-off
    EXPECT_EQ(w.window(), 5.0 * D);
    w.onResend(true, 30, false);  // same round: no second back-off
    EXPECT_EQ(w.window(), 5.0 * D);
    // Past the threshold the window grows by about a datagram per round, not per ACK.
    w.onAck(20, true);
    EXPECT_FALSE(w.inSlowStart());
    const double before = w.window();
    w.onAck(20, true);
    EXPECT_EQ(w.window(), before);
    w.onAck(21, true);
    EXPECT_NEAR(w.window(), before + double(D) * D / before, 1.0);
}

TEST(ReliabilityCongestion, AResendANakAskedForHalvesTheWindowOncePerRound) {
    SlidingWindow w(D);
    for (uint32_t n = 0; n < 9; ++n) w.onAck(n, true);
    ASSERT_EQ(w.window(), 10.0 * D);
    w.onResend(true, 20, true);
    EXPECT_EQ(w.window(), 5.0 * D);
    w.onResend(true, 21, true);  // same round: no second back-off
    EXPECT_EQ(w.window(), 5.0 * D);
    w.onAck(20, true);  // the next round
    w.onResend(true, 30, true);
    EXPECT_NEAR(w.window(), 3.0 * D, 1.0);  // (5 + 1) / 2
}

TEST(ReliabilityCongestion, NeverBelowOneDatagramNorAboveTheCap) {
    SlidingWindow w(D);
    w.onResend(true, 1, false);  // at one datagram already: nothing to halve
    EXPECT_EQ(w.window(), D);
    w.onNak(true);
    EXPECT_EQ(w.window(), D);
    SlidingWindow open(D);  // slow start all the way: one datagram per ACK until the cap
    for (uint32_t n = 0; n < 2 * MAX_WINDOW_DATAGRAMS; ++n) open.onAck(n, true);
    EXPECT_EQ(open.window(), double(D) * MAX_WINDOW_DATAGRAMS);
}
