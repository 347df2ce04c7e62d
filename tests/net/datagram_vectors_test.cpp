// The connected-datagram codec against the captured RakNet traffic: every data, ACK and NAK
// datagram decodes to what the decoded capture says, parses to its exact end, and encoding
// the decoded content gives back the captured bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Datagram.h"
#include "VectorFiles.h"

using namespace RakNet::detail;
using RakNet::wire::ByteWriter;

namespace {

// The mask keeps the index inside the eight names, and the raw number is still printed, so 3 gives
// "RELIABLE_ORDERED(3)".
std::string reliabilityName(uint8_t r) {
    static const char* names[] = {"UNRELIABLE", "UNRELIABLE_SEQUENCED", "RELIABLE", "RELIABLE_ORDERED",
                                  "RELIABLE_SEQUENCED", "UNRELIABLE_WITH_ACK_RECEIPT",
                                  "RELIABLE_WITH_ACK_RECEIPT", "RELIABLE_ORDERED_WITH_ACK_RECEIPT"};
    return std::string(names[r & 7]) + "(" + std::to_string(r) + ")";
}

std::string hex(std::span<const uint8_t> b) {
    std::string s;
    // Two hex digits and the terminating zero that snprintf writes.
    char buf[3];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

std::string renderHeader(uint8_t byte) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "hdr=%02x", byte);
    return buf;
}

// A range of one number is written without its end, so {3,3}, {8,9} becomes "[3, 8..9]".
std::string renderRanges(const std::vector<NumberRange>& ranges) {
    std::string s = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(ranges[i].start);
        if (ranges[i].end != ranges[i].start) s += ".." + std::to_string(ranges[i].end);
    }
    return s + "]";
}

// The result is compared as text with the capture's line, so spacing, field order and the choice
// of fields are all part of the format. Optional numbers appear only when the reliability carries
// them, since otherwise the struct members hold nothing that came from the wire.
std::string renderMessage(const WireMessage& m) {
    // Bits and bytes are both shown because a payload need not fill its last byte: 9 bits occupy 2
    // bytes.
    std::string s = "msg rel=" + reliabilityName(m.reliability) + " split=" + std::to_string(m.split) +
                    " flagsLow4=" + std::to_string(m.flagsLow4) + " bits=" + std::to_string(m.bitLength) +
                    "(" + std::to_string(m.payload.size()) + " bytes)";
    if (hasReliableNumber(m.reliability)) s += " rel#=" + std::to_string(m.reliableNumber);
    if (hasSequencingIndex(m.reliability)) s += " seq#=" + std::to_string(m.sequencingIndex);
    if (hasOrderingIndex(m.reliability))
        s += " ord#=" + std::to_string(m.orderingIndex) + " ch=" + std::to_string(m.channel);
    if (m.split) {
        s += " splitCount=" + std::to_string(m.splitCount) + " splitId=" + std::to_string(m.splitId) +
             " splitIndex=" + std::to_string(m.splitIndex);
        // Later fragments are shown by their first payload bytes.
        if (m.splitIndex > 0) s += " data=" + hex(m.payload.first(std::min<size_t>(8, m.payload.size()))) + "...";
    }
    return s;
}

// The decode of one connected datagram as the decoded captures write it.
std::vector<std::string> render(std::span<const uint8_t> d) {
    std::vector<std::string> lines;
    // decodeData refuses an ACK, so trying it first and decodeAckNak second sorts the datagrams
    // without looking at the header here.
    if (auto data = decodeData(d)) {
        const auto& h = data->header;
        lines.push_back("DATA " + renderHeader(d[0]) + " packetPair=" + std::to_string(h.packetPair) +
                        " continuousSend=" + std::to_string(h.continuousSend) +
                        " needsBAndAS=" + std::to_string(h.needsBAndAS) + " low2=" + std::to_string(h.low2) +
                        " datagram#=" + std::to_string(data->number));
        for (const auto& m : data->messages) lines.push_back(renderMessage(m));
        // Garbage and leftover bytes get lines of their own. A datagram that does not parse to its
        // exact end therefore yields more lines than the capture lists, and the size check in the
        // test fails.
        if (data->garbage) lines.push_back("garbage");
        if (data->trailing) lines.push_back("trailing " + std::to_string(data->trailing));
    } else if (auto an = decodeAckNak(d)) {
        const bool ack = an->header.kind == DatagramKind::Ack;
        std::string s = (ack ? "ACK " : "NAK ") + renderHeader(d[0]);
        if (ack) s += " hasBAndAS=" + std::to_string(an->header.hasBAndAS);
        s += " count=" + std::to_string(an->ranges.size()) + " ranges=" + renderRanges(an->ranges);
        lines.push_back(s);
        if (an->trailing) lines.push_back("trailing " + std::to_string(an->trailing));
    } else {
        lines.push_back("undecodable");
    }
    return lines;
}

// Drops the indentation and the " ::" part, which describes the payload's meaning and is not
// something this codec knows. "  msg rel=... :: ID_X" becomes "msg rel=...". The line must contain
// a character other than a space, or substr throws.
std::string trimmed(const std::string& line) {
    auto s = line.substr(line.find_first_not_of(' '));
    auto cut = s.find(" ::");
    return cut == std::string::npos ? s : s.substr(0, cut);
}

}  // namespace

TEST(DatagramVectors, EveryConnectedDatagramDecodesAsCaptured) {
    int checked = 0;
    for (const auto& name : vectors::names()) {
        const auto decoded = vectors::loadDecoded(name);
        for (const auto& dg : vectors::load(name)) {
            SCOPED_TRACE(name + " line " + std::to_string(dg.n));
            auto it = decoded.find(dg.n);
            // Fatal, because the iterator is dereferenced next.
            ASSERT_NE(it, decoded.end());
            const auto& expected = it->second;  // header line, then the decoded lines
            // Index 1 is read below to tell offline datagrams from connected ones, so a header
            // line alone is not enough.
            ASSERT_GE(expected.size(), 2u);
            if (trimmed(expected[1]).rfind("OFFLINE", 0) == 0) {
                EXPECT_LT(dg.bytes[0], 0x80) << "offline messages never have bit 7 set";
                continue;
            }
            const auto got = render(dg.bytes);
            // The capture's header line has no counterpart in render(), hence the - 1 here and the
            // i + 1 below. The assertion is fatal because the loop indexes expected by the size of
            // got.
            ASSERT_EQ(got.size(), expected.size() - 1);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], trimmed(expected[i + 1]));
            ++checked;
        }
    }
    // Without this floor the test would pass with no captures loaded, or with every datagram taken
    // for an offline one.
    EXPECT_GT(checked, 500);  // the captures hold well over 500 connected datagrams
}

// Decode, then encode the same content: the bytes must be the captured ones.
static std::vector<uint8_t> reencode(std::span<const uint8_t> d) {
    // Stays empty when neither decoder accepts the input, so the comparison with the captured
    // bytes then fails.
    std::vector<uint8_t> out;
    ByteWriter w(out);
    if (auto data = decodeData(d)) {
        // The header and the messages go through one writer in wire order. The messages still
        // refer to the bytes of d, which must outlive this loop.
        encodeDataHeader(data->header, data->number, w);
        for (const auto& m : data->messages) encodeMessage(m, w);
    } else if (auto an = decodeAckNak(d)) {
        // 1464 is the size limit in bytes. A list that exceeded it would be cut short and no
        // longer match, so this round trip suits captures whose lists fit.
        encodeAckNak(an->header.kind, an->ranges, 1464, out);
    }
    return out;
}

TEST(DatagramVectors, EncodingTheDecodedContentIsByteIdentical) {
    struct Case {
        const char* file;
        int line;
    };
    const Case cases[] = {
        {"fork_session", 5},  {"fork_session", 7},  {"fork_session", 9},  {"fork_session", 15},
        {"fork_session", 17}, {"fork_session", 20}, {"stock_session", 5}, {"stock_session", 9},
        {"stock_invalid_password", 7}, {"script_ack_nak_ranges", 6}, {"script_ack_nak_ranges", 18},
        {"script_ack_nak_ranges", 19}, {"script_ack_nak_ranges", 21}, {"fork_reliabilities", 11},
        {"fork_reliabilities", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.line));
        const auto dg = vectors::datagram(c.file, c.line);
        EXPECT_EQ(hex(reencode(dg.bytes)), hex(dg.bytes));
    }
}

TEST(DatagramVectors, HandBuiltMessagesMatchTheCapture) {
    // ID_INVALID_PASSWORD: 9 bits of a 2-byte payload, RELIABLE, reliable number 0.
    const uint8_t password[] = {0x18, 0x00};
    WireMessage m;
    m.reliability = WIRE_RELIABLE;
    // Set apart from the payload size: 9 bits round up to 2 bytes, and of the second byte only the
    // top bit counts.
    m.bitLength = 9;
    m.payload = password;
    std::vector<uint8_t> out;
    ByteWriter w(out);
    // Only needsBAndAS is set; the other header fields, like the message's reliable number above,
    // keep their defaults and must match the capture that way.
    DatagramHeader h;
    h.needsBAndAS = true;
    encodeDataHeader(h, 0, w);
    encodeMessage(m, w);
    EXPECT_EQ(hex(out), hex(vectors::datagram("stock_invalid_password", 7).bytes));

    // The NAK and ACK range lists of the gap script.
    const std::vector<NumberRange> nak = {{3, 3}, {5, 5}, {8, 9}};
    // Together the two lists cover 2 to 10 with no overlap: 3, 5, 8 and 9 are reported missing,
    // the rest received. Ranges are inclusive at both ends.
    const std::vector<NumberRange> ack = {{2, 2}, {4, 4}, {6, 7}, {10, 10}};
    // The buffer still holds the password datagram, and the next comparison is over its whole
    // content.
    out.clear();
    // The return value counts ranges, not datagram numbers: three ranges here stand for four
    // numbers.
    EXPECT_EQ(encodeAckNak(DatagramKind::Nak, nak, 1464, out), 3u);
    EXPECT_EQ(hex(out), hex(vectors::datagram("script_ack_nak_ranges", 18).bytes));
    out.clear();
    EXPECT_EQ(encodeAckNak(DatagramKind::Ack, ack, 1464, out), 4u);
    EXPECT_EQ(hex(out), hex(vectors::datagram("script_ack_nak_ranges", 19).bytes));
}
