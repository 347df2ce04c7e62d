/*
 * Translates between the bytes of connected datagrams and their structures. Byte 0 selects the
 * path: a data datagram goes through decodeDataHeader() and then MessageReader, which walks its
 * messages, while ACKs and NAKs go through decodeAckNak(). The encoders write fields in the order
 * the decoders read them, so a layout change on one side needs the same change on the other.
 * Decoded payloads are views into the input buffer, which must outlive them.
 */
#include "Datagram.h"

#include <bit>
#include <cstring>

#include "SequenceNumbers.h"

namespace RakNet::detail {

namespace {
constexpr uint8_t BIT_VALID = 0x80;
constexpr uint8_t BIT_ACK = 0x40;
constexpr uint8_t BIT_NAK_OR_BANDAS = 0x20;  // NAK on a non-ACK, hasBAndAS on an ACK
constexpr uint8_t BIT_PACKET_PAIR = 0x10;
constexpr uint8_t BIT_CONTINUOUS = 0x08;
constexpr uint8_t BIT_NEEDS_BANDAS = 0x04;
constexpr uint8_t SINGLE_RANGE = 1;
}  // namespace

// Flags that do not belong to the kind are dropped, and low2 is not written. Plain data gives
// 0x80, data with continuousSend 0x88, a NAK 0xA0 and an ACK 0xC0.
uint8_t DatagramHeader::toByte() const {
    uint8_t b = BIT_VALID;
    switch (kind) {
    case DatagramKind::Ack:
        b |= BIT_ACK;
        if (hasBAndAS) b |= BIT_NAK_OR_BANDAS;
        break;
    case DatagramKind::Nak:
        b |= BIT_NAK_OR_BANDAS;
        break;
    case DatagramKind::Data:
        if (packetPair) b |= BIT_PACKET_PAIR;
        if (continuousSend) b |= BIT_CONTINUOUS;
        if (needsBAndAS) b |= BIT_NEEDS_BANDAS;
        break;
    }
    return b;
}

std::optional<DatagramHeader> decodeHeader(uint8_t b) {
    if (!(b & BIT_VALID)) return std::nullopt;
    DatagramHeader h;
    // ACK has to be tested first because bit 0x20 has two meanings: 0xE0 is an ACK with hasBAndAS,
    // 0xA0 is a NAK.
    if (b & BIT_ACK) {
        h.kind = DatagramKind::Ack;
        h.hasBAndAS = b & BIT_NAK_OR_BANDAS;
    } else if (b & BIT_NAK_OR_BANDAS) {
        h.kind = DatagramKind::Nak;
    } else {
        h.kind = DatagramKind::Data;
        h.packetPair = b & BIT_PACKET_PAIR;
        h.continuousSend = b & BIT_CONTINUOUS;
        h.needsBAndAS = b & BIT_NEEDS_BANDAS;
        h.low2 = b & 0x03;
    }
    return h;
}

bool MessageReader::next(WireMessage& m) {
    // The smallest message is 3 header bytes and 1 payload byte, so a shorter tail ends the walk
    // without counting as garbage.
    if (garbage_ || reader_.remaining() < 4) return false;
    const uint8_t flags = reader_.u8();
    // Callers reuse one WireMessage, and fields absent from this message are not assigned below;
    // without the reset they would keep the previous message's values.
    m = WireMessage{};
    m.reliability = flags >> 5;
    m.split = flags & 0x10;
    m.flagsLow4 = flags & 0x0F;
    m.bitLength = reader_.u16be();
    if (hasReliableNumber(m.reliability)) m.reliableNumber = reader_.u24le();
    if (hasSequencingIndex(m.reliability)) m.sequencingIndex = reader_.u24le();
    if (hasOrderingIndex(m.reliability)) {
        m.orderingIndex = reader_.u24le();
        m.channel = reader_.u8();
    }
    if (m.split) {
        m.splitCount = reader_.u32be();
        m.splitId = reader_.u16be();
        m.splitIndex = reader_.u32be();
    }
    // Rounds bits up to whole bytes: a bitLength of 9 takes 2 bytes.
    const size_t payloadBytes = (size_t(m.bitLength) + 7) / 8;
    if (reader_.ok()) m.payload = reader_.bytes(payloadBytes);
    // One check covers the whole group of reads, as failed reads return zero. The split test also
    // rejects a splitCount of 0. Once a message is garbage the start of the next one is unknown,
    // so garbage_ ends the walk for good.
    if (!reader_.ok() || m.bitLength == 0 || m.channel >= ORDERING_CHANNELS ||
        (m.split && m.splitIndex >= m.splitCount)) {
        garbage_ = true;
        return false;
    }
    return true;
}

std::optional<DataHeader> decodeDataHeader(std::span<const uint8_t> d) {
    if (d.size() < DATAGRAM_HEADER_BYTES) return std::nullopt;
    auto h = decodeHeader(d[0]);
    if (!h || h->kind != DatagramKind::Data) return std::nullopt;
    wire::ByteReader r(d.subspan(1, 3));
    return DataHeader{*h, r.u24le()};
}

std::optional<DataDatagram> decodeData(std::span<const uint8_t> d) {
    auto dh = decodeDataHeader(d);
    if (!dh) return std::nullopt;
    DataDatagram out;
    out.header = dh->header;
    out.number = dh->number;
    MessageReader reader(d.subspan(DATAGRAM_HEADER_BYTES));
    WireMessage m;
    while (reader.next(m)) out.messages.push_back(m);
    // Messages read before the garbage are still returned; the caller has to look at this flag.
    out.garbage = reader.garbage();
    out.trailing = reader.remaining();
    return out;
}

std::optional<AckNak> decodeAckNak(std::span<const uint8_t> d) {
    if (d.empty()) return std::nullopt;
    auto h = decodeHeader(d[0]);
    if (!h || h->kind == DatagramKind::Data) return std::nullopt;
    wire::ByteReader r(d.subspan(1));
    AckNak out;
    out.header = *h;
    // The float sits between the header byte and the count, so it must be consumed first or the
    // count would be read from its bytes.
    if (h->kind == DatagramKind::Ack && h->hasBAndAS) out.as = std::bit_cast<float>(r.u32be());
    const uint16_t count = r.u16be();
    // Bounds the count before reserve() uses it: a count of 3 needs at least 12 bytes left.
    // Two-number entries take 7 bytes, so the loop still checks each read.
    if (!r.ok() || count > MAX_RANGES_PER_DATAGRAM || size_t(count) * MIN_RANGE_BYTES > r.remaining())
        return std::nullopt;
    out.ranges.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        const bool single = r.u8() != 0;
        NumberRange range;
        range.start = r.u24le();
        range.end = single ? range.start : r.u24le();
        // One bad range rejects the whole list. A range running across the wrap of the 24-bit
        // numbers also has its start after its end.
        if (!r.ok() || range.start > range.end) return std::nullopt;
        if (h->kind == DatagramKind::Ack && range.end == SEQUENCE_MASK) return std::nullopt;
        out.ranges.push_back(range);
    }
    out.trailing = r.remaining();
    return out;
}

void encodeMessage(const WireMessage& m, wire::ByteWriter& w) {
    w.u8(uint8_t(m.reliability << 5 | (m.split ? 0x10 : 0)));
    w.u16be(m.bitLength);
    if (hasReliableNumber(m.reliability)) w.u24le(m.reliableNumber);
    if (hasSequencingIndex(m.reliability)) w.u24le(m.sequencingIndex);
    if (hasOrderingIndex(m.reliability)) {
        w.u24le(m.orderingIndex);
        w.u8(m.channel);
    }
    if (m.split) {
        w.u32be(m.splitCount);
        w.u16be(m.splitId);
        w.u32be(m.splitIndex);
    }
    // Copied whole, whatever bitLength says. The reader derives the size from bitLength, so a
    // mismatch would shift every message after this one.
    w.bytes(m.payload);
}

void encodeDataHeader(const DatagramHeader& header, uint32_t number, std::span<uint8_t, DATAGRAM_HEADER_BYTES> at) {
    // Works on a copy so the kind can be forced to Data whatever the caller passed.
    DatagramHeader h = header;
    h.kind = DatagramKind::Data;
    number &= SEQUENCE_MASK;
    at[0] = h.toByte();
    at[1] = uint8_t(number);  // 24 bits, little-endian
    at[2] = uint8_t(number >> 8);
    at[3] = uint8_t(number >> 16);
}

void encodeDataHeader(const DatagramHeader& header, uint32_t number, wire::ByteWriter& w) {
    uint8_t bytes[DATAGRAM_HEADER_BYTES];
    encodeDataHeader(header, number, bytes);
    w.bytes(bytes, sizeof bytes);
}

size_t encodeAckNak(DatagramKind kind, std::span<const NumberRange> ranges, size_t maxBytes,
                    std::vector<uint8_t>& out) {
    DatagramHeader h;
    h.kind = kind;
    wire::ByteWriter w(out);
    const size_t begin = out.size();
    // The most this datagram takes, reserved at once: ACKs go out all the time.
    size_t most = 3;
    for (const auto& r : ranges) {
        // Stops once the estimate reaches maxBytes, so a long list does not reserve more than one
        // datagram needs; the last range added may overshoot slightly.
        if (most >= maxBytes) break;
        most += rangeBytes(r);
    }
    out.reserve(begin + most);
    w.u8(h.toByte());
    const size_t countAt = out.size();
    w.u16be(0);
    size_t written = 0;
    for (const auto& r : ranges) {
        // Sizes count from begin because out may already hold bytes. With maxBytes 12, single
        // ranges grow the datagram from 3 to 7 to 11 bytes and the third is left for the caller.
        // The first range is written even if it does not fit.
        if (written > 0 && out.size() - begin + rangeBytes(r) > maxBytes) break;
        if (written == 0xFFFF) break;
        const bool single = r.start == r.end;
        w.u8(single ? SINGLE_RANGE : 0);
        w.u24le(r.start);
        if (!single) w.u24le(r.end);
        ++written;
    }
    // The count is known only now, so it replaces the two zero bytes written earlier, big-endian.
    out[countAt] = uint8_t(written >> 8);
    out[countAt + 1] = uint8_t(written);
    return written;
}

}  // namespace RakNet::detail
