// The directory's list and its per-address limits, on their own.

#include <gtest/gtest.h>

#include "AddressLimiter.h"
#include "ServerRegistry.h"

namespace {

// Every listing shares one IP, so the port alone makes two addresses differ. The free seats and
// reach keep their defaults unless a test sets them.
ServerListing listing(const char* code, uint16_t port) {
    ServerListing l;
    l.code = code;
    l.address = RakNet::SystemAddress("198.18.0.9", port);
    l.name = "s";
    l.version = "1.0";
    return l;
}

TEST(ServerRegistry, TheOldestHeartbeatGivesWayWhenFull) {
    ServerRegistry list(2);
    EXPECT_FALSE(list.put(listing("AAAAAAAA", 1), 100));
    EXPECT_FALSE(list.put(listing("BBBBBBBB", 2), 200));
    // A heartbeat of the first makes the second the oldest.
    EXPECT_FALSE(list.put(listing("AAAAAAAA", 1), 300));
    // The heartbeats now stand at 300 for port 1 and 200 for port 2, so port 2 goes. put returns
    // the evicted address, and nothing when it had room or only refreshed an entry.
    const auto evicted = list.put(listing("CCCCCCCC", 3), 400);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->port, 2);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.findByCode("BBBBBBBB"), nullptr);
    EXPECT_FALSE(list.codeTaken("BBBBBBBB")) << "its code is free again";
    ASSERT_NE(list.findByCode("CCCCCCCC"), nullptr);
    EXPECT_EQ(list.newest(5).front().code, "CCCCCCCC");
    EXPECT_EQ(list.newest(1).size(), 1u);
}

TEST(ServerRegistry, ARefreshKeepsTheCodeAndReachAndExpiryTakesTheSilentOnes) {
    ServerRegistry list(10);
    ServerListing first = listing("AAAAAAAA", 1);
    list.put(first, 100);
    // Set on the stored entry itself; the heartbeat below carries no such reach, so a put that
    // replaced the whole listing would lose it.
    list.findByAddress(first.address)->reach = Reach::BehindNat;
    // Port 1 again, hence the same server under another code: the entry is matched by address and
    // keeps its first code.
    ServerListing heartbeat = listing("ZZZZZZZZ", 1);
    heartbeat.freeSeats = 2;
    list.put(heartbeat, 5000);
    list.put(listing("BBBBBBBB", 2), 200);
    const ServerListing* refreshed = list.findByCode("AAAAAAAA");
    ASSERT_NE(refreshed, nullptr);
    EXPECT_EQ(refreshed->freeSeats, 2);
    EXPECT_EQ(refreshed->reach, Reach::BehindNat);
    EXPECT_FALSE(list.codeTaken("ZZZZZZZZ"));

    // The heartbeat at 200 lies before 1000 and expires; the refreshed one at 5000 stays.
    const auto gone = list.expire(1000);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].port, 2);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.remove(first.address));
    EXPECT_FALSE(list.remove(first.address));
    EXPECT_EQ(list.size(), 0u);
}

TEST(AddressLimiter, ABurstThenTheRateAndABoundedTable) {
    // Two tokens a second, five at most, two addresses. After the burst, 400 ms bring 0.8 tokens
    // and 500 ms a whole one, so the refusal at 400 must not use up the fraction.
    AddressLimiter limiter(2, 5, 2);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(1, 0)) << i;
    EXPECT_FALSE(limiter.allow(1, 0));
    EXPECT_FALSE(limiter.allow(1, 400)) << "0.8 tokens back";
    EXPECT_TRUE(limiter.allow(1, 500));
    EXPECT_TRUE(limiter.allow(2, 500));
    // Two addresses tracked: a third is refused while neither bucket has refilled.
    EXPECT_FALSE(limiter.allow(3, 600));
    // At 600 the buckets hold about 0.2 and 4.2 of 5, so neither can be dropped.
    EXPECT_EQ(limiter.trackedAddresses(), 2u);
    // Once they have, they are forgotten and the newcomer gets its own bucket.
    EXPECT_TRUE(limiter.allow(3, 10'000));
    EXPECT_LE(limiter.trackedAddresses(), 2u);
}

}  // namespace
