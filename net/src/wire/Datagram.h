#pragma once

// The connected-datagram codec: the header byte, the messages of a data datagram, and the
// range lists of ACK and NAK datagrams. Pure functions over bytes; decoding never throws and
// never allocates from a length it has not checked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ByteStream.h"

namespace RakNet::detail {

enum class DatagramKind { Data, Ack, Nak };

// Flag bits of byte 0. Data datagrams use the last three; ACKs may set hasBAndAS.
struct DatagramHeader {
    DatagramKind kind = DatagramKind::Data;
    bool hasBAndAS = false;
    bool packetPair = false;
    bool continuousSend = false;
    bool needsBAndAS = false;
    uint8_t low2 = 0;  // bits 1..0, zero on the wire; kept for display

    uint8_t toByte() const;
};

// The header byte; nullopt when bit 7 (valid) is clear or ACK and NAK are both set.
std::optional<DatagramHeader> decodeHeader(uint8_t byte);

// Wire reliability codes 0..4 and the sizes they imply.
constexpr uint8_t WIRE_UNRELIABLE = 0;
constexpr uint8_t WIRE_UNRELIABLE_SEQUENCED = 1;
constexpr uint8_t WIRE_RELIABLE = 2;
constexpr uint8_t WIRE_RELIABLE_ORDERED = 3;
constexpr uint8_t WIRE_RELIABLE_SEQUENCED = 4;

constexpr bool hasReliableNumber(uint8_t r) { return r == 2 || r == 3 || r == 4; }
constexpr bool hasSequencingIndex(uint8_t r) { return r == 1 || r == 4; }
// RakNet's reader also takes an ordering index for code 7, which no correct sender emits.
constexpr bool hasOrderingIndex(uint8_t r) { return r == 1 || r == 3 || r == 4 || r == 7; }

constexpr size_t DATAGRAM_HEADER_BYTES = 4;  // header byte + 24-bit datagram number
constexpr uint32_t ORDERING_CHANNELS = 32;
// As RakNet: a channel number past the last one means channel 0.
constexpr uint8_t clampChannel(uint8_t channel) { return channel < ORDERING_CHANNELS ? channel : 0; }
constexpr size_t SPLIT_FIELDS_BYTES = 10;    // count (4) + id (2) + index (4)
// The 16-bit length field counts bits, so one message carries at most 8191 bytes.
constexpr size_t MAX_MESSAGE_PAYLOAD_BYTES = 0xFFFF / 8;

// One message inside a data datagram. payload points into the datagram it was read from
// (or into the caller's buffer when encoding).
struct WireMessage {
    uint8_t reliability = 0;  // 0..4 from a correct sender; 5..7 read with RakNet's layouts
    bool split = false;
    uint8_t flagsLow4 = 0;    // zero on the wire; kept for display
    uint16_t bitLength = 0;
    uint32_t reliableNumber = 0;
    uint32_t sequencingIndex = 0;
    uint32_t orderingIndex = 0;
    uint8_t channel = 0;
    uint32_t splitCount = 0;
    uint16_t splitId = 0;
    uint32_t splitIndex = 0;
    std::span<const uint8_t> payload;
};

// Bytes a message with this reliability takes in front of its payload: flags and the 16-bit
// length, then the fields its reliability and splitting add.
constexpr size_t messageHeaderBytes(uint8_t reliability, bool split) {
    return 3 + (hasReliableNumber(reliability) ? 3 : 0) + (hasSequencingIndex(reliability) ? 3 : 0) +
           (hasOrderingIndex(reliability) ? 4 : 0) + (split ? SPLIT_FIELDS_BYTES : 0);
}
// The largest message header: RELIABLE_SEQUENCED with split fields.
constexpr size_t MAX_MESSAGE_HEADER_BYTES = messageHeaderBytes(WIRE_RELIABLE_SEQUENCED, true);

// Reads the messages of a data datagram one at a time, without allocating. Stops when
// fewer than 4 bytes remain (RakNet's rule) or at the first garbage message, after which
// garbage() is true; the messages before it stay valid.
class MessageReader {
public:
    // body: the datagram after its 4-byte header.
    explicit MessageReader(std::span<const uint8_t> body) : reader_(body) {}
    bool next(WireMessage& out);
    bool garbage() const { return garbage_; }
    // Bytes left unread after the last message (fewer than 4 once next() returned false
    // without garbage).
    size_t remaining() const { return reader_.remaining(); }

private:
    wire::ByteReader reader_;
    bool garbage_ = false;
};

// A data datagram, decoded in one go (tests and tools; the layer uses MessageReader).
struct DataDatagram {
    DatagramHeader header;
    uint32_t number = 0;
    std::vector<WireMessage> messages;
    bool garbage = false;    // parsing ended at a garbage message
    size_t trailing = 0;     // bytes after the last message (0 to 3 when not garbage)
};

// The datagram number, or nullopt when the header says this is not a data datagram or
// fewer than 4 bytes are there.
struct DataHeader {
    DatagramHeader header;
    uint32_t number = 0;
};
std::optional<DataHeader> decodeDataHeader(std::span<const uint8_t> datagram);
std::optional<DataDatagram> decodeData(std::span<const uint8_t> datagram);

// An inclusive range of datagram numbers.
struct NumberRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const NumberRange&) const = default;
};

// Smallest possible range entry: the "single" byte and one 24-bit number.
constexpr size_t MIN_RANGE_BYTES = 4;
// A range list never holds more entries than fit in the largest datagram RakNet sends.
constexpr size_t MAX_RANGES_PER_DATAGRAM = 1500 / MIN_RANGE_BYTES;

struct AckNak {
    DatagramHeader header;
    float as = 0;  // only when header.hasBAndAS
    std::vector<NumberRange> ranges;
    size_t trailing = 0;  // bytes after the range list
};

// An ACK or NAK datagram. nullopt when malformed: truncated, more ranges than the limit,
// a range whose start is after its end, or (ACK only, as RakNet) an end of 0xFFFFFF.
std::optional<AckNak> decodeAckNak(std::span<const uint8_t> datagram);

// Encoders producing RakNet's exact bytes. A message's payload must hold ceil(bitLength/8)
// bytes; reliability must be 0..4.
void encodeMessage(const WireMessage& m, wire::ByteWriter& w);
void encodeDataHeader(const DatagramHeader& header, uint32_t number, wire::ByteWriter& w);
// The same header written over the first DATAGRAM_HEADER_BYTES of a datagram whose messages
// were written after room left for it.
void encodeDataHeader(const DatagramHeader& header, uint32_t number, std::span<uint8_t, DATAGRAM_HEADER_BYTES> at);
// Writes as many of ranges as fit in maxBytes (at least one); returns how many it wrote.
size_t encodeAckNak(DatagramKind kind, std::span<const NumberRange> ranges, size_t maxBytes,
                    std::vector<uint8_t>& out);
// Bytes one range takes in a range list.
constexpr size_t rangeBytes(const NumberRange& r) { return r.start == r.end ? 4 : 7; }

}  // namespace RakNet::detail
