#pragma once

// Unconnected ("offline") datagrams: pings, pongs, the open-connection handshake and its
// refusals. Every decoder takes untrusted bytes and returns a value or nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "CoreTime.h"
#include "RakNetTypes.h"

namespace RakNet::wire {

using detail::WireTime;

extern const std::array<uint8_t, 16> OFFLINE_MAGIC;
constexpr uint8_t RAKNET_PROTOCOL_VERSION = 6;
constexpr size_t UDP_HEADER_ALLOWANCE = 28;  // counted in RakNet's MTU
constexpr uint16_t MAXIMUM_MTU = 1492;
constexpr uint16_t MINIMUM_MTU = 576;
constexpr size_t MAX_OFFLINE_PING_RESPONSE = 399;

struct UnconnectedPing {         // 0x01, or 0x02: "only if you accept connections"
    uint8_t id = 0x01;
    WireTime time{};
    uint64_t guid = 0;           // optional on the wire; 0 when absent
};
struct UnconnectedPong {         // 0x1C
    WireTime time{};
    uint64_t guid = 0;
    std::vector<uint8_t> data;   // 0 to 399 bytes
};
struct OpenConnectionRequest1 {  // 0x05, padded to the probed MTU - 28 bytes
    uint8_t protocol = RAKNET_PROTOCOL_VERSION;
    uint16_t mtu = MAXIMUM_MTU;  // decoded: received length + 28
};
struct OpenConnectionReply1 {    // 0x06
    uint64_t guid = 0;
    bool hasSecurity = false;
    uint16_t mtu = 0;
};
struct OpenConnectionRequest2 {  // 0x07
    SystemAddress serverAddress;
    uint16_t mtu = 0;
    uint64_t guid = 0;
};
struct OpenConnectionReply2 {    // 0x08
    uint64_t guid = 0;
    SystemAddress clientAddress;
    uint16_t mtu = 0;
    bool security = false;
};
struct OfflineRefusal {          // 0x12, 0x14, 0x17, 0x1A (and 0x11, never sent)
    uint8_t id = 0;
    uint64_t guid = 0;
};
struct IncompatibleProtocol {    // 0x19
    uint8_t protocol = RAKNET_PROTOCOL_VERSION;
    uint64_t guid = 0;
};

using OfflineMessage = std::variant<UnconnectedPing, UnconnectedPong, OpenConnectionRequest1,
                                    OpenConnectionReply1, OpenConnectionRequest2, OpenConnectionReply2,
                                    OfflineRefusal, IncompatibleProtocol>;

// RakNet's classification of a received datagram by first byte, length and magic position.
// True for every offline message, including ones this peer only ignores.
bool isOfflineDatagram(std::span<const uint8_t> datagram);
// The offline message in a datagram, or nothing when it is not one or is malformed.
std::optional<OfflineMessage> decodeOffline(std::span<const uint8_t> datagram);

std::vector<uint8_t> encode(const UnconnectedPing& m);
std::vector<uint8_t> encode(const UnconnectedPong& m);
std::vector<uint8_t> encode(const OpenConnectionRequest1& m);  // padded to m.mtu - 28 bytes
// padToMtu: pad with zeros to mtu - 28 bytes, as the raknet-native fork does; stock sends 28.
std::vector<uint8_t> encode(const OpenConnectionReply1& m, bool padToMtu = false);
std::vector<uint8_t> encode(const OpenConnectionRequest2& m);
std::vector<uint8_t> encode(const OpenConnectionReply2& m);
std::vector<uint8_t> encode(const OfflineRefusal& m);
std::vector<uint8_t> encode(const IncompatibleProtocol& m);

}  // namespace RakNet::wire
