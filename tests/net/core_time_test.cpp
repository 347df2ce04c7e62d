// Time in the protocol core: a bare number never passes for a time, and the millisecond
// conversions at the edges truncate as RakNet's millisecond clock does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "CoreTime.h"

using namespace RakNet::detail;
using namespace std::chrono_literals;

// A count of milliseconds cannot be handed over where microseconds are meant, nor a time
// read back as a bare count; a std::chrono span converts, with its unit.
static_assert(!std::is_convertible_v<uint64_t, Microseconds>);
static_assert(!std::is_convertible_v<uint32_t, Microseconds>);
static_assert(!std::is_convertible_v<int, Microseconds>);
static_assert(!std::is_convertible_v<Microseconds, uint64_t>);
static_assert(std::is_convertible_v<std::chrono::milliseconds, Microseconds>);
// A message's millisecond field takes no bare number either, and no Microseconds, which would
// lose its sub-millisecond part: that goes through wholeMilliseconds().
static_assert(!std::is_convertible_v<uint64_t, WireTime>);
static_assert(!std::is_convertible_v<Microseconds, WireTime>);
static_assert(Microseconds(5ms) == 5000us);

TEST(CoreTime, MillisecondsConvertAtTheEdgesTruncatingTowardsZero) {
    EXPECT_EQ(fromMilliseconds(0), 0us);
    EXPECT_EQ(fromMilliseconds(250), 250ms);
    EXPECT_EQ(fromMilliseconds(UINT32_MAX), std::chrono::milliseconds(UINT32_MAX));  // the largest timeout setting
    EXPECT_EQ(wholeMilliseconds(999us), 0u);
    EXPECT_EQ(wholeMilliseconds(1999us), 1u);
    EXPECT_EQ(wholeMilliseconds(fromMilliseconds(123'456)), 123'456u);
    EXPECT_EQ(wholeMilliseconds(NEVER), UINT64_MAX / 1000);
    EXPECT_GT(NEVER, fromMilliseconds(UINT64_MAX / 1000));  // no reading reaches it
}
