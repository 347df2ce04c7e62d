// Classification of datagrams as offline, and what the offline decoders refuse. Each input
// is copied into a buffer of exactly its size, so that a read past the end shows under
// AddressSanitizer.

#include <gtest/gtest.h>

#include <string>

#include "InternalMessages.h"
#include "OfflineMessages.h"
#include "VectorFiles.h"

using namespace RakNet::wire;

namespace {

// The copy stops at the end of the buffer, so a length too short for the magic gives a datagram
// with its tail missing: 24 bytes with the magic at 9 hold its first 15 bytes. The length must be
// at least 1, because the id is written unconditionally.
std::vector<uint8_t> withMagicAt(uint8_t id, size_t length, size_t magicOffset) {
    std::vector<uint8_t> d(length, 0x00);
    d[0] = id;
    for (size_t i = 0; i < OFFLINE_MAGIC.size() && magicOffset + i < length; ++i) d[magicOffset + i] = OFFLINE_MAGIC[i];
    return d;
}

// The text is printed when a case fails, since many cases differ by one byte of length or one
// position of the magic.
struct ClassificationCase {
    const char* what;
    std::vector<uint8_t> datagram;
    bool offline;
};

// The cases sit in pairs around each limit. Pings and out-of-band messages need the magic at 9 and
// 25 bytes, a pong needs it at 17 and 33 bytes, and the id 0x19 needs it at 2 and exactly 26
// bytes, so 25 and 27 both fail although the whole magic fits. Datagrams of up to two bytes count
// as offline whatever they hold, while four zero bytes do not. An id outside the known set stays a
// non-offline datagram even with the magic at 1.
TEST(OfflineClassification, ByFirstByteLengthAndMagicPosition) {
    const ClassificationCase cases[] = {
        {"empty", {}, true},
        {"1 byte", {0x84}, true},
        {"2 bytes", {0x84, 0x00}, true},
        {"4-byte all-zero shutdown datagram", {0, 0, 0, 0}, false},
        {"ping, 25 bytes (no GUID)", withMagicAt(0x01, 25, 9), true},
        {"ping open connections, 33 bytes", withMagicAt(0x02, 33, 9), true},
        {"ping, 24 bytes", withMagicAt(0x01, 24, 9), false},
        {"ping with magic at 1", withMagicAt(0x01, 33, 1), false},
        {"out-of-band, 25 bytes", withMagicAt(0x0D, 25, 9), true},
        {"pong, 33 bytes", withMagicAt(0x1C, 33, 17), true},
        {"pong, 32 bytes", withMagicAt(0x1C, 32, 17), false},
        {"pong with magic at 9", withMagicAt(0x1C, 40, 9), false},
        {"REQUEST_1, 25 bytes", withMagicAt(0x05, 25, 1), true},
        {"REQUEST_1, 24 bytes", withMagicAt(0x05, 24, 1), false},
        {"REPLY_1, 28 bytes", withMagicAt(0x06, 28, 1), true},
        {"REQUEST_2, 34 bytes", withMagicAt(0x07, 34, 1), true},
        {"REPLY_2, 35 bytes", withMagicAt(0x08, 35, 1), true},
        {"attempt failed, 25 bytes", withMagicAt(0x11, 25, 1), true},
        {"already connected, 25 bytes", withMagicAt(0x12, 25, 1), true},
        {"no free connections, 25 bytes", withMagicAt(0x14, 25, 1), true},
        {"banned, 25 bytes", withMagicAt(0x17, 25, 1), true},
        {"recently connected, 25 bytes", withMagicAt(0x1A, 25, 1), true},
        {"banned with magic at 2", withMagicAt(0x17, 25, 2), false},
        {"incompatible, 26 bytes", withMagicAt(0x19, 26, 2), true},
        {"incompatible, 25 bytes", withMagicAt(0x19, 25, 2), false},
        {"incompatible, 27 bytes", withMagicAt(0x19, 27, 2), false},
        {"incompatible with magic at 1", withMagicAt(0x19, 26, 1), false},
        {"connection request id with magic at 1", withMagicAt(0x09, 34, 1), false},
        {"invalid password id with magic at 1", withMagicAt(0x18, 34, 1), false},
        {"data datagram", {0x84, 0x00, 0x00, 0x00, 0x40, 0x00, 0x08, 0x00, 0x00, 0x00, 0x86}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOfflineDatagram(c.datagram), c.offline) << c.what;
}

// The decoder is asked as well as the classifier, so it has to compare the magic itself and may
// not rely on an earlier isOfflineDatagram call. The unchanged datagram is asserted first;
// otherwise the refusals below could have another cause.
TEST(OfflineClassification, EveryMagicByteMatters) {
    const auto good = withMagicAt(0x05, 1464, 1);
    ASSERT_TRUE(isOfflineDatagram(good));
    for (size_t i = 0; i < OFFLINE_MAGIC.size(); ++i) {
        // A fresh copy each round keeps the damage to a single byte.
        auto bad = good;
        // The magic follows the id byte here, hence 1 + i. Flipping a bit changes the byte
        // whatever its value.
        bad[1 + i] ^= 0x01;
        EXPECT_FALSE(isOfflineDatagram(bad)) << "magic byte " << i;
        EXPECT_FALSE(decodeOffline(bad).has_value()) << "magic byte " << i;
    }
}

// Being offline does not imply having a decoded form. The very short datagrams and the out-of-band
// id pass the classification above, yet callers must expect an empty result for them. The
// out-of-band input is 40 bytes, well over its minimum of 25, so length is not what makes it fail.
TEST(OfflineDecoding, IgnoredKindsDecodeToNothing) {
    EXPECT_FALSE(decodeOffline(std::vector<uint8_t>{0x01}).has_value());
    EXPECT_FALSE(decodeOffline(std::vector<uint8_t>{0x05, 0x00}).has_value());
    EXPECT_FALSE(decodeOffline(withMagicAt(0x0D, 40, 9)).has_value());
}

// Each message cut at every length: nothing below the shortest valid length, and the
// variable-length ones keep decoding above it.
struct TruncationCase {
    // The capture's name and the number of the datagram in it, as vectors::datagram takes them.
    const char* capture;
    int line;
    size_t shortestValid;
};

// The loop starts at length 0 and stops one short of the full datagram, so a message whose
// shortest valid length is its whole length, such as the 28-byte stock REPLY_1, must fail at every
// cut. The fork's padded REPLY_1 has the same limit of 28 and must decode at each cut from there
// on.
TEST(OfflineDecoding, TruncatedAtEveryLength) {
    const TruncationCase cases[] = {
        {"fork_reliabilities", 1, 25},          // ping: the GUID is optional
        {"fork_reliabilities", 2, 33},          // pong with "TRAMBOLIX"
        {"fork_session", 1, 25},                // REQUEST_1: any length from 25 is a probe
        {"fork_session", 2, 28},                // REPLY_1, fork-padded to 1464
        {"stock_session", 2, 28},               // REPLY_1, stock 28 bytes
        {"stock_session", 3, 34},               // REQUEST_2
        {"stock_session", 4, 35},               // REPLY_2
        {"fork_server_full", 18, 25},           // refusal
        {"fork_incompatible_protocol", 2, 26},  // exactly 26
    };
    for (const auto& c : cases) {
        const auto full = vectors::datagram(c.capture, c.line).bytes;
        for (size_t length = 0; length < full.size(); ++length) {
            const std::vector<uint8_t> cut(full.begin(), full.begin() + length);
            EXPECT_EQ(decodeOffline(cut).has_value(), length >= c.shortestValid)
                << c.capture << " line " << c.line << " cut to " << length;
        }
    }
}

// The 25 bytes kept are the id, eight bytes of time and the magic, which ends where the GUID would
// begin. The decoded message does not tell a missing GUID from one that is zero.
TEST(OfflineDecoding, PingWithoutGuidHasGuidZero) {
    auto ping = vectors::datagram("fork_reliabilities", 1).bytes;
    ping.resize(25);
    const auto m = decodeOffline(ping);
    ASSERT_TRUE(m.has_value());
    const auto& p = std::get<UnconnectedPing>(*m);
    EXPECT_EQ(p.id, 0x01);
    EXPECT_EQ(p.guid, 0u);
    EXPECT_EQ(p.time, WireTime(0x185));
}

TEST(OfflineDecoding, PongResponseDataUpTo399Bytes) {
    auto pong = vectors::datagram("fork_unconnected_ping", 2).bytes;
    // The captured pong carries no response data, so 33 is the fixed part to which the sizes below
    // are added.
    ASSERT_EQ(pong.size(), 33u);
    pong.resize(33 + MAX_OFFLINE_PING_RESPONSE, 'x');
    const auto longest = decodeOffline(pong);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(std::get<UnconnectedPong>(*longest).data.size(), MAX_OFFLINE_PING_RESPONSE);
    // One byte over the limit is still an offline datagram but no longer decodes: the classifier
    // checks the minimum length of a pong, the decoder also its maximum.
    pong.push_back('x');
    EXPECT_TRUE(isOfflineDatagram(pong));
    EXPECT_FALSE(decodeOffline(pong).has_value());
}

// The encoder shortens oversized data instead of failing, and its limit has to agree with the
// decoder's, or a peer would send pongs that its own kind refuses.
TEST(OfflineEncoding, PongResponseDataIsCutTo399Bytes) {
    UnconnectedPong pong;
    pong.data.assign(1000, 'x');
    const auto bytes = encode(pong);
    EXPECT_EQ(bytes.size(), 33 + MAX_OFFLINE_PING_RESPONSE);
    EXPECT_TRUE(decodeOffline(bytes).has_value());
}

// The 28 bytes are the IPv4 and UDP headers, 20 + 8, so a probe of 1464 bytes reports an MTU of
// 1492. The shortest probe, 25 bytes, gives 53, and 1500 gives 1528, so the result is not clamped
// to a usual range. At 65508 the sum would be 65536, one more than 16 bits can hold.
TEST(OfflineDecoding, Request1MtuIsReceivedLengthPlus28) {
    for (size_t length : {25u, 548u, 1172u, 1464u, 1500u}) {
        auto d = withMagicAt(0x05, length, 1);
        // The protocol byte follows the id and the 16 bytes of magic.
        d[17] = 5;
        const auto m = decodeOffline(d);
        ASSERT_TRUE(m.has_value()) << length;
        EXPECT_EQ(std::get<OpenConnectionRequest1>(*m).mtu, length + 28);
        EXPECT_EQ(std::get<OpenConnectionRequest1>(*m).protocol, 5);
    }
    // No UDP datagram is longer; the MTU field could not hold it.
    EXPECT_FALSE(decodeOffline(withMagicAt(0x05, 65508, 1)).has_value());
}

// The filler is 0xAB rather than zero, so a decoder that insisted on zero padding, or read the
// security flag from it, would fail here.
TEST(OfflineDecoding, Reply1BytesAfterOffset28AreIgnored) {
    auto reply = vectors::datagram("stock_session", 2).bytes;
    reply.resize(1464, 0xAB);
    const auto m = decodeOffline(reply);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(std::get<OpenConnectionReply1>(*m).mtu, 1492);
    EXPECT_FALSE(std::get<OpenConnectionReply1>(*m).hasSecurity);
}

TEST(OfflineDecoding, Reply1WithSecurityIsReportedAsSuch) {
    auto reply = vectors::datagram("stock_session", 2).bytes;
    // Offset 25 is the security flag, after the id, the magic and eight bytes of GUID. The checks
    // keep to the flag and the GUID, which stand before the point where the cookie changes the
    // layout.
    reply[25] = 0x01;
    reply.resize(200, 0x5A);  // cookie and public key follow in a secure reply
    const auto m = decodeOffline(reply);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::get<OpenConnectionReply1>(*m).hasSecurity);
    EXPECT_EQ(std::get<OpenConnectionReply1>(*m).guid, 1797605803277758u);
}

// With 0x7F every bit but the top one is set, so testing the byte for nonzero would wrongly report
// security; the decoder has to look at bit 7 alone.
TEST(OfflineDecoding, Reply2SecurityBitIsTheTopBitOfTheLastByte) {
    auto reply = vectors::datagram("stock_session", 4).bytes;
    reply[34] = 0x80;
    const auto secure = decodeOffline(reply);
    ASSERT_TRUE(secure.has_value());
    EXPECT_TRUE(std::get<OpenConnectionReply2>(*secure).security);
    reply[34] = 0x7F;
    const auto padBitsOnly = decodeOffline(reply);
    ASSERT_TRUE(padBitsOnly.has_value());
    EXPECT_FALSE(std::get<OpenConnectionReply2>(*padBitsOnly).security);
}

// The address starts with its version byte. In REQUEST_2 it follows the id and the magic, at 17;
// in REPLY_2 the server's GUID comes between, which moves it to 25.
TEST(OfflineDecoding, AddressWithAnotherVersionIsRefused) {
    struct Case {
        int line;
        size_t versionOffset;
    };
    for (const Case c : {Case{3, 17}, Case{4, 25}}) {  // REQUEST_2, REPLY_2
        auto d = vectors::datagram("stock_session", c.line).bytes;
        // Proves that the offset really points at the version. Otherwise the loop would overwrite
        // some other field and the refusals would say nothing about addresses.
        ASSERT_EQ(d[c.versionOffset], 0x04);
        for (uint8_t version : {0x00, 0x06, 0xFF}) {
            d[c.versionOffset] = version;
            EXPECT_FALSE(decodeOffline(d).has_value()) << "line " << c.line << " version " << int(version);
        }
    }
}

// A probe is 28 bytes smaller than the MTU it stands for: 1492 gives 1464, 1200 gives 1172 and 576
// gives 548. REPLY_1 is padded by the same rule, but only when the second argument asks for it; by
// default it stays at 28 bytes.
TEST(OfflineEncoding, PaddingFollowsTheMtu) {
    EXPECT_EQ(encode(OpenConnectionRequest1{6, 1492}).size(), 1464u);
    EXPECT_EQ(encode(OpenConnectionRequest1{6, 1200}).size(), 1172u);
    EXPECT_EQ(encode(OpenConnectionRequest1{6, 576}).size(), 548u);
    const OpenConnectionReply1 reply{1, false, 576};
    EXPECT_EQ(encode(reply).size(), 28u);
    EXPECT_EQ(encode(reply, true).size(), 548u);
}

}  // namespace
