// Every captured offline datagram decodes to the fields its .decoded.txt line names, and
// encoding those fields again gives the captured bytes; nothing else is taken for offline.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "OfflineMessages.h"
#include "VectorFiles.h"

using namespace RakNet::wire;

namespace {

std::string address(const RakNet::SystemAddress& a) { return a.toStdString(true, ':'); }

// The bytes go in unescaped, which suits response data that is printable text, as in the captures'
// notation.
std::string quoted(const std::vector<uint8_t>& data) { return "\"" + std::string(data.begin(), data.end()) + "\""; }

// The refusals share one decoded type, so the id is what tells them apart. An id missing from this
// list renders as a question mark, and the comparison with the expected line then fails visibly.
const char* refusalName(uint8_t id) {
    switch (id) {
        case 0x11: return "ID_CONNECTION_ATTEMPT_FAILED";
        case 0x12: return "ID_ALREADY_CONNECTED";
        case 0x14: return "ID_NO_FREE_INCOMING_CONNECTIONS";
        case 0x17: return "ID_CONNECTION_BANNED";
        case 0x1A: return "ID_IP_RECENTLY_CONNECTED";
        default: return "?";
    }
}

// The decoded message in the notation of the .decoded.txt files. Counts of padding bytes
// come from the raw datagram, which the decoder rightly does not keep.
struct Renderer {
    // A view, not a copy: the datagram must outlive the visit. The test builds the renderer from
    // the loop's current datagram and uses it within the same expression.
    std::span<const uint8_t> raw;

    // Both ping ids decode to one type, and the stored id chooses the name.
    std::string operator()(const UnconnectedPing& m) const {
        return std::string(m.id == 0x02 ? "ID_UNCONNECTED_PING_OPEN_CONNECTIONS" : "ID_UNCONNECTED_PING") +
               " time=" + std::to_string(m.time.count()) + " clientGUID=" + std::to_string(m.guid);
    }
    // Nine bytes of data render as 9 bytes followed by the quoted text. Without data the line
    // still ends in a space after the word bytes, and the expected text has to match that too.
    std::string operator()(const UnconnectedPong& m) const {
        return "ID_UNCONNECTED_PONG time=" + std::to_string(m.time.count()) + " serverGUID=" + std::to_string(m.guid) +
               " responseData=" + std::to_string(m.data.size()) + " bytes " + (m.data.empty() ? "" : quoted(m.data));
    }
    // The padding starts at 18, after the id, the magic and the protocol byte. A 1464-byte probe
    // therefore shows pad=1446 and probe MTU 1492. Decoding requires at least 25 bytes, so the
    // subtraction cannot wrap.
    std::string operator()(const OpenConnectionRequest1& m) const {
        const bool zeros = std::all_of(raw.begin() + 18, raw.end(), [](uint8_t b) { return b == 0; });
        return "ID_OPEN_CONNECTION_REQUEST_1 protocol=" + std::to_string(m.protocol) +
               " pad=" + std::to_string(raw.size() - 18) + " zero bytes (all zero: " + (zeros ? "True" : "False") +
               ") -> probe MTU " + std::to_string(m.mtu);
    }
    // This counts the bytes after the 28 fixed ones, 1436 for a reply of 1464, without looking at
    // them. Their contents are compared when the test encodes the message again.
    std::string operator()(const OpenConnectionReply1& m) const {
        return "ID_OPEN_CONNECTION_REPLY_1 serverGUID=" + std::to_string(m.guid) +
               " security=" + std::to_string(int(m.hasSecurity)) + " mtu=" + std::to_string(m.mtu) +
               " trailing=" + std::to_string(raw.size() - 28) + " zero bytes";
    }
    std::string operator()(const OpenConnectionRequest2& m) const {
        return "ID_OPEN_CONNECTION_REQUEST_2 serverAddress=" + address(m.serverAddress) +
               " mtu=" + std::to_string(m.mtu) + " clientGUID=" + std::to_string(m.guid);
    }
    std::string operator()(const OpenConnectionReply2& m) const {
        // Room for two hex digits and the terminating null. The pad bits are described by fixed
        // text, so a stray one would show up in these digits.
        char last[3];
        std::snprintf(last, sizeof last, "%02x", raw.back());
        return "ID_OPEN_CONNECTION_REPLY_2 serverGUID=" + std::to_string(m.guid) +
               " clientAddress=" + address(m.clientAddress) + " mtu=" + std::to_string(m.mtu) + " final byte " +
               last + " = security bit " + std::to_string(int(m.security)) + " + 7 zero pad bits";
    }
    std::string operator()(const OfflineRefusal& m) const {
        return std::string(refusalName(m.id)) + " serverGUID=" + std::to_string(m.guid);
    }
    std::string operator()(const IncompatibleProtocol& m) const {
        return "ID_INCOMPATIBLE_PROTOCOL_VERSION serverProtocol=" + std::to_string(m.protocol) +
               " serverGUID=" + std::to_string(m.guid);
    }
};

// Turns a decoded message back into bytes. Padding of a REPLY_1 is not part of the decoded fields,
// so the captured size decides it: anything over 28 bytes was padded.
struct Encoder {
    size_t rawSize;
    std::vector<uint8_t> operator()(const OpenConnectionReply1& m) const { return encode(m, rawSize > 28); }
    // Takes every other alternative of the variant; overload resolution prefers the plain function
    // above for REPLY_1. A new message type without an encode overload stops the build here.
    template <class M>
    std::vector<uint8_t> operator()(const M& m) const { return encode(m); }
};

// The leading spaces belong to the prefix, because its size is also what the test strips before
// comparing.
const std::string OFFLINE_PREFIX = "    OFFLINE ";

class OfflineVectors : public testing::TestWithParam<std::string> {};

// Decoding is checked against independent text and encoding against the original bytes, so an
// error made alike in both directions still shows in the text.
TEST_P(OfflineVectors, DecodeAsCapturedAndEncodeIdentically) {
    const auto datagrams = vectors::load(GetParam());
    const auto decoded = vectors::loadDecoded(GetParam());
    for (const auto& d : datagrams) {
        SCOPED_TRACE(GetParam() + " line " + std::to_string(d.n));
        const auto& lines = decoded.at(d.n);
        // The second line is read next and holds the classification, so a shorter entry has to end
        // the test here.
        ASSERT_GE(lines.size(), 2u);
        const bool expectOffline = lines[1].starts_with(OFFLINE_PREFIX);
        EXPECT_EQ(isOfflineDatagram(d.bytes), expectOffline);
        const auto message = decodeOffline(d.bytes);
        if (!expectOffline) {
            EXPECT_FALSE(message.has_value());
            // For other datagrams the decoder must refuse by itself; there is nothing to render or
            // encode.
            continue;
        }
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(std::visit(Renderer{d.bytes}, *message), lines[1].substr(OFFLINE_PREFIX.size()));
        EXPECT_EQ(vectors::toHex(std::visit(Encoder{d.bytes.size()}, *message)), vectors::toHex(d.bytes));
    }
}

// The capture names become part of the test names, so they must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AllCaptures, OfflineVectors, testing::ValuesIn(vectors::names()),
                         [](const auto& info) { return info.param; });

// Every other vector test iterates over the captures; without them they would have nothing to check.
TEST(VectorFiles, CapturesArePresent) {
    EXPECT_GE(vectors::names().size(), 14u) << "no captures in " << vectors::directory()
                                            << " (the repository's tests/net/vectors folder)";
}

// The captures hold offline messages of every kind this peer sends or must read.
TEST(OfflineVectorsCoverage, EveryKindAppears) {
    // One flag per alternative of the variant, found by index. Adding a message type makes the
    // test fail until a capture contains it.
    std::vector<bool> seen(std::variant_size_v<OfflineMessage>, false);
    std::vector<size_t> request1Sizes;
    bool paddedReply1 = false, stockReply1 = false;
    for (const auto& name : vectors::names()) {
        for (const auto& d : vectors::load(name)) {
            const auto m = decodeOffline(d.bytes);
            if (!m) continue;
            seen[m->index()] = true;
            if (std::holds_alternative<OpenConnectionRequest1>(*m)) request1Sizes.push_back(d.bytes.size());
            // The conditional picks which flag to set; 28 bytes is the size of an unpadded reply.
            if (std::holds_alternative<OpenConnectionReply1>(*m)) (d.bytes.size() > 28 ? paddedReply1 : stockReply1) = true;
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant index " << i;
    // These are the probes for the MTUs 1492, 1200 and 576, each 28 bytes larger than the
    // datagram.
    for (size_t size : {1464u, 1172u, 548u})
        EXPECT_NE(std::find(request1Sizes.begin(), request1Sizes.end(), size), request1Sizes.end()) << size;
    EXPECT_TRUE(paddedReply1);
    EXPECT_TRUE(stockReply1);
}

}  // namespace
