#pragma once

// Everything the application may set on a peer, with its defaults, in one place. While a
// protocol core runs, it holds them, and the shell changes them through it; the shell holds
// them only while there is no core (set before Startup, kept from Shutdown for the next).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "KeyedHash.h"
#include "OfflineMessages.h"
#include "RakNetTypes.h"
#include "ReliabilityLimits.h"
#include "SendPolicy.h"

namespace RakNet::detail {

constexpr uint32_t DEFAULT_TIMEOUT_MS = 10'000;  // RakNet's release-build default
// Packets waiting for the application, so that one that stops calling Receive cannot make the
// peer grow without end. At the limit, connections stop handing messages on (back-pressure:
// their layers then ignore new data unACKed, and the senders resend it once there is room);
// packets from outside any connection are dropped and counted (DropReason::QueueFull). The
// one-byte packets that report a connection's end are always queued: there is at most one
// per connection that reached the application. An honest sender is only slowed down, never
// cut off, by these.
constexpr size_t MAX_QUEUED_PACKETS = 32'768;
constexpr size_t MAX_QUEUED_PACKET_BYTES = 16u << 20;

struct PeerSettings {
    unsigned maxIncoming = 0;
    // Connections in any state from one IPv4 address; 0: no limit (RakNet has none).
    unsigned maxPerAddress = 0;
    // The key of the peer's keyed hashes and of its proof pings; the shell draws one at
    // random, the core's default (zero) keeps tests repeatable.
    SecretKey secret{};
    std::vector<uint8_t> password;      // at most MAX_PASSWORD_LENGTH bytes
    std::vector<uint8_t> pingResponse;  // at most wire::MAX_OFFLINE_PING_RESPONSE bytes
    bool occasionalPing = false;
    uint32_t timeoutMs = DEFAULT_TIMEOUT_MS;
    uint32_t unreliableTimeoutMs = DEFAULT_UNRELIABLE_TIMEOUT_MS;  // 0: never expire
    bool allowMigration = false;
    // How long an ACK may wait to leave with data (see ReliabilityLayer::setAckDelay); 0 sends
    // every ACK in the first update.
    Microseconds ackDelay{};
    SendPolicy sendPolicy;
    // Not settable through RakPeerInterface: tests shrink these to reach every limit.
    ReceiveLimits receiveLimits;
    size_t peerReceiveBytes = PEER_RECEIVE_BYTES;
    size_t maxQueuedPackets = MAX_QUEUED_PACKETS;
    size_t maxQueuedPacketBytes = MAX_QUEUED_PACKET_BYTES;

    void setPassword(std::span<const uint8_t> bytes) { password = firstBytes(bytes, MAX_PASSWORD_LENGTH); }
    void setPingResponse(std::span<const uint8_t> bytes) {
        pingResponse = firstBytes(bytes, wire::MAX_OFFLINE_PING_RESPONSE);
    }
    static std::vector<uint8_t> firstBytes(std::span<const uint8_t> bytes, size_t limit) {
        return {bytes.begin(), bytes.begin() + std::min(bytes.size(), limit)};
    }
};

}  // namespace RakNet::detail
