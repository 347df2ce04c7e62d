/*
 * Puts a 25-byte header of mark, magic and route tag in front of a datagram, and takes it off
 * again. Decoding copies nothing: the frame's datagram points into the received bytes, so it is
 * usable only while they are.
 */
#include "RelayFrames.h"

#include <algorithm>

#include "ByteStream.h"
#include "OfflineMessages.h"

namespace RakNet::wire {

// The length is tested first, which keeps the reads at fixed offsets inside the bytes. A bare
// header passes here, though decoding refuses it.
bool isRelayFrame(std::span<const uint8_t> bytes) {
    return bytes.size() >= RELAY_FRAME_HEADER && bytes[0] == RELAY_FRAME_ID &&
           std::equal(OFFLINE_MAGIC.begin(), OFFLINE_MAGIC.end(), bytes.begin() + 1);
}

std::optional<RelayFrame> decodeRelayFrame(std::span<const uint8_t> bytes) {
    // A frame carries a datagram: an empty one is no frame.
    if (!isRelayFrame(bytes) || bytes.size() == RELAY_FRAME_HEADER) return std::nullopt;
    // 17 is the mark plus the 16 magic bytes, so the reader starts at the tag.
    ByteReader r(bytes.subspan(17));
    RelayFrame frame;
    frame.tag = r.u64be();
    frame.datagram = bytes.subspan(RELAY_FRAME_HEADER);
    return frame;
}

std::vector<uint8_t> encodeRelayFrame(uint64_t tag, std::span<const uint8_t> datagram) {
    std::vector<uint8_t> out;
    out.reserve(RELAY_FRAME_HEADER + datagram.size());
    ByteWriter w(out);
    w.u8(RELAY_FRAME_ID);
    w.bytes(OFFLINE_MAGIC);
    w.u64be(tag);
    w.bytes(datagram);
    return out;
}

}  // namespace RakNet::wire
