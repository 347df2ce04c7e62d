#pragma once

// Not in RakNet: a datagram carried by a relay between two systems that cannot reach each
// other. The frame is the relay mark, RakNet's offline magic (so it can never be read as a
// connected datagram), a 64-bit route tag that only the relay and the two ends know, then the
// datagram itself. A RakNet 4.081 peer that receives one ignores it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace RakNet::wire {

// Below 0x80, so no connected datagram starts with it, and not one of RakNet's offline ids.
constexpr uint8_t RELAY_FRAME_ID = 0x7F;
constexpr size_t RELAY_FRAME_HEADER = 1 + 16 + 8;

struct RelayFrame {
    uint64_t tag = 0;
    std::span<const uint8_t> datagram;  // inside the decoded bytes
};

// Whether the bytes are a relay frame (mark and magic); its tag and datagram when they are.
bool isRelayFrame(std::span<const uint8_t> bytes);
std::optional<RelayFrame> decodeRelayFrame(std::span<const uint8_t> bytes);
std::vector<uint8_t> encodeRelayFrame(uint64_t tag, std::span<const uint8_t> datagram);

}  // namespace RakNet::wire
