/*
 * Checks how identifyMessage finds a message's identifier: normally the first byte, but the byte
 * at TIMESTAMPED_ID_OFFSET when the first is TIMESTAMP_MARKER. A table of cases drives one
 * parameterized test, with timestamped building the marked messages. Separate tests cover null
 * data and the byte form of the start message.
 */
#include "Messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct IdentifyCase {
    std::string name;
    std::vector<uint8_t> bytes;
    // No value means the message has no identifier; 0 is a real one, as the ping case shows.
    std::optional<uint8_t> identifier;
};

// The length must be at least 1, as the marker is written unconditionally. The 0x55 filler makes a
// read from a wrong offset show up as a wrong identifier.
std::vector<uint8_t> timestamped(uint8_t identifier, size_t length) {
    std::vector<uint8_t> bytes(length, 0x55);
    bytes[0] = TIMESTAMP_MARKER;
    // A 9-byte message ends just before the identifier, so nothing is written; 10 bytes is the
    // shortest that holds it.
    if (length > TIMESTAMPED_ID_OFFSET) bytes[TIMESTAMPED_ID_OFFSET] = identifier;
    return bytes;
}

class IdentifyMessage : public testing::TestWithParam<IdentifyCase> {};

TEST_P(IdentifyMessage, TakesTheRightByteAndNeverReadsPastTheEnd) {
    const IdentifyCase& c = GetParam();
    // A heap block of exactly the message's length, so that the sanitizer build catches
    // any read beyond it.
    std::unique_ptr<uint8_t[]> message(new uint8_t[c.bytes.size()]);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!c.bytes.empty()) std::memcpy(message.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(identifyMessage(message.get(), c.bytes.size()), c.identifier);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, IdentifyMessage,
    testing::Values(IdentifyCase{"Empty", {}, std::nullopt},
                    IdentifyCase{"OneByte", {ID_PADDLE_POSITION}, ID_PADDLE_POSITION},
                    IdentifyCase{"StartMatchAsItsFourBytes", {0x8C, 0x00, 0x00, 0x00}, ID_START_MATCH},
                    IdentifyCase{"PingIsZero", {0x00, 0x01, 0x02}, uint8_t{0}},
                    IdentifyCase{"LoneTimestampMarker", {TIMESTAMP_MARKER}, std::nullopt},
                    IdentifyCase{"TimestampWithoutItsIdentifier", timestamped(0, 9), std::nullopt},
                    IdentifyCase{"TimestampedMatchState", timestamped(ID_MATCH_STATE, 10), ID_MATCH_STATE},
                    IdentifyCase{"TimestampedLongMessage", timestamped(ID_START_MATCH, 13), ID_START_MATCH},
                    IdentifyCase{"MarkerBehindTheMarkerIsNotFollowed", timestamped(TIMESTAMP_MARKER, 20),
                                 TIMESTAMP_MARKER},
                    IdentifyCase{"MarkerAfterTheFirstByteMeansNothing", {ID_MATCH_STATE, TIMESTAMP_MARKER},
                                 ID_MATCH_STATE}),
    [](const testing::TestParamInfo<IdentifyCase>& info) { return info.param.name; });

// The length is non-zero, so the null pointer alone must lead to no identifier.
TEST(Messages, NullDataHasNoIdentifier) { EXPECT_EQ(identifyMessage(nullptr, 9), std::nullopt); }

TEST(Messages, StartMatchIsTheLittleEndianInt140) {
    const int32_t value = ID_START_MATCH;
    uint8_t bytes[START_MATCH_LENGTH];
    std::memcpy(bytes, &value, sizeof bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), (std::vector<uint8_t>{0x8C, 0x00, 0x00, 0x00}));
}

}  // namespace
