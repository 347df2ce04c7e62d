// Decoding rules of the connected-datagram codec for inputs the captures do not contain:
// garbage messages, short tails, malformed range lists.

#include <gtest/gtest.h>

#include <vector>

#include "Datagram.h"
#include "VectorFiles.h"

using namespace RakNet::detail;

namespace {
std::vector<uint8_t> bytes(const char* hex) { return vectors::fromHex(hex); }
}  // namespace

TEST(DatagramCodec, GarbageMessageEndsParsingAndKeepsEarlierMessages) {
    // First message always: RELIABLE, 8 bits, reliable number 5, payload 0x86.
    const std::string good = "400008050000" "86";
    struct Case {
        const char* what;
        std::string second;
        bool garbage;
        // Counts the leading good message too, so 1 means the second part added nothing and 2
        // means it decoded.
        size_t messages;
    };
    // In "channel 32" the bytes are 0x60 for RELIABLE_ORDERED, 0x0008 bits, 3-byte reliable and
    // ordering numbers, then the channel, where 0x20 is one past the last valid 31. "payload
    // truncated" announces 0x0020 bits, which is 4 bytes, but only 2 follow. The last two cases
    // leave fewer than 4 bytes, which ends parsing without the garbage flag.
    const Case cases[] = {
        {"length 0", "00000000", true, 1},
        {"channel 32", "600008010000000000" "20" "aa", true, 1},
        {"channel 31 is fine", "600008010000000000" "1f" "aa", false, 2},
        {"split index equal to count", "50000801000000000002" "0000" "00000002" "aa", true, 1},
        {"split count 0", "50000801000000000000" "0000" "00000000" "aa", true, 1},
        {"payload truncated", "0000200102", true, 1},
        {"header truncated", "60000801", true, 1},
        {"three trailing bytes are ignored", "000008", false, 1},
        {"fewer than 4 bytes of zero padding", "0000", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 0x84 is a data header and the next three bytes are datagram number 0. The buffer has a
        // name because message payloads are views into it and are read further down.
        auto d = bytes(("84000000" + good + c.second).c_str());
        auto dg = decodeData(d);
        ASSERT_TRUE(dg);
        EXPECT_EQ(dg->garbage, c.garbage);
        ASSERT_EQ(dg->messages.size(), c.messages);
        EXPECT_EQ(dg->messages[0].reliableNumber, 5u);
        EXPECT_EQ(dg->messages[0].payload[0], 0x86);
    }
}

TEST(DatagramCodec, HeaderByteClassifiesDatagrams) {
    EXPECT_FALSE(decodeHeader(0x00));
    EXPECT_FALSE(decodeHeader(0x7f));
    EXPECT_EQ(decodeHeader(0x84)->kind, DatagramKind::Data);
    EXPECT_EQ(decodeHeader(0xc0)->kind, DatagramKind::Ack);
    // 0xe0 is the ACK byte 0xc0 with bit 0x20 added, the bit that announces the float ahead of the
    // range count.
    EXPECT_TRUE(decodeHeader(0xe0)->hasBAndAS);
    EXPECT_EQ(decodeHeader(0xa0)->kind, DatagramKind::Nak);
    EXPECT_FALSE(decodeData(bytes("840000")));  // no room for the datagram number
    EXPECT_FALSE(decodeData(bytes("c0000101000000")));  // an ACK is not data
}

TEST(DatagramCodec, RangeListRules) {
    struct Case {
        const char* what;
        const char* hex;
        bool ok;
        std::vector<NumberRange> ranges;
    };
    // After the header byte comes a big-endian 2-byte count, then per range a flag: 01 is followed
    // by one 3-byte little-endian number, 00 by start and end. So 00 010000 030000 is 1..3.
    const Case cases[] = {
        {"single", "c0000101000000", true, {{0, 0}}},
        {"range", "c0000100010000030000", true, {{1, 3}}},
        {"start after end", "c0000100050000030000", false, {}},
        {"ACK ending at 0xFFFFFF", "c0000100000000ffffff", false, {}},
        {"ACK single 0xFFFFFF", "c0000101ffffff", false, {}},
        {"NAK may end at 0xFFFFFF", "a0000100000000ffffff", true, {{0, 0xFFFFFF}}},
        {"AS float skipped", "e03f8000000001010a0000", true, {{10, 10}}},
        {"count larger than the bytes", "c0000301000000", false, {}},
        {"truncated end", "c00001000100000300", false, {}},
        {"empty list", "c00000", true, {}},
        {"no count", "c000", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto an = decodeAckNak(bytes(c.hex));
        ASSERT_EQ(an.has_value(), c.ok);
        if (an) {
            EXPECT_EQ(an->ranges, c.ranges);
        }
    }
}

TEST(DatagramCodec, RangeListIsCutToFitAndCountsWhatItWrote) {
    // Start and end differ, so a range takes 1 + 3 + 3 = 7 bytes, and the skipped number between
    // neighbours (2, 5, 8...) keeps them separate.
    std::vector<NumberRange> ranges;
    for (uint32_t i = 0; i < 1000; ++i) ranges.push_back({i * 3, i * 3 + 1});
    std::vector<uint8_t> out;
    const size_t written = encodeAckNak(DatagramKind::Ack, ranges, 1464, out);
    // (1464 - 3) / 7 is 208: 3 + 208 * 7 = 1459 bytes fit, while one more range would need 1466.
    EXPECT_EQ(written, (1464 - 3) / 7);
    EXPECT_LE(out.size(), 1464u);
    auto an = decodeAckNak(out);
    ASSERT_TRUE(an);
    ASSERT_EQ(an->ranges.size(), written);
    EXPECT_EQ(an->ranges.back(), ranges[written - 1]);
}
