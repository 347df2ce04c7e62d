#pragma once

// Messages the peers exchange inside connected datagrams that never reach the application
// as such: the connected handshake, pings and pongs, the invalid-password answer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ByteStream.h"
#include "CoreTime.h"
#include "RakNetTypes.h"

namespace RakNet::wire {

using detail::WireTime;

using InternalAddresses = std::array<SystemAddress, MAXIMUM_NUMBER_OF_INTERNAL_IDS>;

constexpr size_t ADDRESS_SIZE = 7;
constexpr size_t CONNECTION_REQUEST_HEADER_SIZE = 18;  // id, GUID, time, security byte
constexpr size_t CONNECTION_REQUEST_ACCEPTED_SIZE = 96;
constexpr size_t NEW_INCOMING_CONNECTION_SIZE = 94;
// RakNet's own acceptance checks: shorter messages are ignored; longer but short ones are
// read as far as they go, the fields after the end (or after an unreadable address)
// keeping their defaults.
constexpr size_t CONNECTION_REQUEST_ACCEPTED_MIN_SIZE = 26;
constexpr size_t NEW_INCOMING_CONNECTION_MIN_SIZE = 24;
constexpr size_t CONNECTED_PING_SIZE = 9;
constexpr size_t CONNECTED_PONG_SIZE = 17;
constexpr size_t INVALID_PASSWORD_SIZE = 2;
constexpr uint32_t INVALID_PASSWORD_BITS = 9;   // the length RakNet puts in the message header

// 7 bytes: 0x04, the inverted octets, the port big-endian. Reading fails (the reader's
// failure flag is set, the unassigned address returned) on any other version.
void writeAddress(ByteWriter& w, const SystemAddress& a);
SystemAddress readAddress(ByteReader& r);

struct ConnectionRequest {              // 0x09, RELIABLE
    uint64_t guid = 0;
    WireTime time{};
    bool security = false;
    std::vector<uint8_t> password;      // every byte after offset 18, 0 to 255 of them
};
struct ConnectionRequestAccepted {      // 0x10, 96 bytes, RELIABLE_ORDERED channel 0
    SystemAddress clientAddress;
    uint16_t systemIndex = 0;
    InternalAddresses internalAddresses;  // unused entries are UNASSIGNED_SYSTEM_ADDRESS
    WireTime requestTime{};             // echoed from the request (initiator's clock)
    WireTime replyTime{};               // responder's clock
};
struct NewIncomingConnection {          // 0x13, 94 bytes, RELIABLE_ORDERED channel 0
    SystemAddress serverAddress;
    InternalAddresses internalAddresses;
    WireTime pongTime{};                // ACCEPTED's replyTime, echoed
    WireTime time{};                    // initiator's clock
};
struct ConnectedPing {                  // 0x00, exactly 9 bytes
    WireTime time{};
};
struct ConnectedPong {                  // 0x03, exactly 17 bytes
    WireTime pingTime{};
    WireTime pongTime{};
};

std::vector<uint8_t> encode(const ConnectionRequest& m);  // password cut to 255 bytes
std::vector<uint8_t> encode(const ConnectionRequestAccepted& m);
std::vector<uint8_t> encode(const NewIncomingConnection& m);
std::vector<uint8_t> encode(const ConnectedPing& m);
std::vector<uint8_t> encode(const ConnectedPong& m);
// RakNet sends its 9-byte answer with a length of 9 bits: the id and the GUID's top byte.
std::vector<uint8_t> encodeInvalidPassword(uint64_t responderGuid);

std::optional<ConnectionRequest> decodeConnectionRequest(std::span<const uint8_t> m);
std::optional<ConnectionRequestAccepted> decodeConnectionRequestAccepted(std::span<const uint8_t> m);
std::optional<NewIncomingConnection> decodeNewIncomingConnection(std::span<const uint8_t> m);
// At least 2 bytes: the id and the GUID's top byte.
std::optional<ConnectedPing> decodeConnectedPing(std::span<const uint8_t> m);  // exactly 9 bytes
std::optional<ConnectedPong> decodeConnectedPong(std::span<const uint8_t> m);  // exactly 17 bytes

}  // namespace RakNet::wire
