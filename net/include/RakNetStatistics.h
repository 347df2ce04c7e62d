#pragma once

// Per-connection statistics, in RakNet's shape for the fields RakNet users read, followed by
// this peer's own counters: messages sent, resent and received, and what was thrown away, by
// reason.

#include <array>
#include <cstdint>
#include <string>

#include "PacketPriority.h"
#include "RakNetTypes.h"

namespace RakNet {

using TimeUS = uint64_t;  // microseconds on the peer's clock

enum RNSPerSecondMetrics {
    USER_MESSAGE_BYTES_PUSHED,              // bytes handed to Send
    USER_MESSAGE_BYTES_SENT,                // of those, bytes that went out for the first time
    USER_MESSAGE_BYTES_RESENT,              // bytes of reliable messages sent again
    USER_MESSAGE_BYTES_RECEIVED_PROCESSED,  // message bytes received and passed on
    USER_MESSAGE_BYTES_RECEIVED_IGNORED,    // message bytes received and dropped
    ACTUAL_BYTES_SENT,                      // whole datagrams, ACKs included
    ACTUAL_BYTES_RECEIVED,
    RNS_PER_SECOND_METRICS_COUNT
};

// Why something received was thrown away. Counted per connection and, for what arrives
// outside any connection, per peer.
enum class DropReason : uint8_t {
    MalformedDatagram,  // not decodable, too short or too long
    MalformedMessage,   // a message inside a datagram that no correct sender writes
    Stranger,           // a connected datagram from an address without a connection
    HandshakeCap,       // a handshake given up for want of room: pushed out of the full
                        // half-open table by a newer one, or proven with every slot taken
    DuplicateDatagram,  // a datagram number received before: ACKed again, only its reliable messages taken
    DuplicateMessage,   // a reliable message or fragment received before
    StaleDatagram,      // a datagram number too old to tell whether it is a duplicate
    DatagramJump,       // a datagram number further ahead than its sender can have come since last heard
    StaleMessage,       // an ordered or sequenced message older than one delivered
    ReliableWindow,     // a reliable number implausibly far ahead of the lowest missing one
    AckRangeLimit,      // too many ACK ranges waiting: ignored unACKed, the sender resends
    UnsentAck,          // an ACK or NAK naming a datagram number never sent: changes nothing
    StrayDisconnection, // a disconnection notification not as peers send one (reliable ordered, alone)
    SplitMalformed,     // a fragment inconsistent with its split message
    SplitLimit,         // a new split message over the reassembly limits: ignored unACKed
    SplitStale,         // an incomplete split message given up after its time-out
    OrderingLimit,      // over the limit of messages held back for ordering
    QueueFull,          // no room in the receive queues: ignored unACKed, or dropped if unreliable
    Oversize,           // a datagram longer than any RakNet peer sends (1 492 bytes)
    AddressCap,         // a connection request over the limit of connections from one address
    PasswordWrong,      // a connection request with a wrong password (answered, and counted
                        // towards the address's block)
    PasswordBlocked,    // a connection request from an address blocked after wrong passwords
    PingLimit,          // an unconnected ping over its address's rate: not answered
    Unproven,           // an incoming connection given up before it showed that it receives at
                        // its address (timed out, or its slot was needed for a newer one)
    SendLimit,          // not a received one: a datagram not sent to an address without that
                        // proof, as it would pass three times what the address sent
    Closing,            // a message from a connection that is closing: not the application's
    Stalled,            // a connection whose unfinished messages made no progress, given up
                        // for another connection's room (see PEER_RECEIVE_BYTES)
    RelayRefused,       // a relay frame of no route or pair, from outside its pair, or over a rate (not in RakNet)
    Count
};

constexpr size_t DROP_REASON_COUNT = size_t(DropReason::Count);

// The console name of a reason, for status lines.
const char* dropReasonName(DropReason reason);

struct DropCounters;
// The counters that are not zero, for a status line: "stranger 3, queue full 1"; "none".
std::string dropSummary(const DropCounters& drops);

struct DropCounters {
    std::array<uint64_t, DROP_REASON_COUNT> counts{};

    void add(DropReason reason, uint64_t n = 1) { counts[size_t(reason)] += n; }
    uint64_t operator[](DropReason reason) const { return counts[size_t(reason)]; }
    uint64_t total() const {
        uint64_t n = 0;
        for (uint64_t c : counts) n += c;
        return n;
    }
    DropCounters& operator+=(const DropCounters& other) {
        for (size_t i = 0; i < DROP_REASON_COUNT; ++i) counts[i] += other.counts[i];
        return *this;
    }
};

// Not in RakNet: what a peer's socket has carried since Startup.
struct TrafficCounters {
    uint64_t datagramsSent = 0, bytesSent = 0;          // UDP payload bytes
    uint64_t datagramsReceived = 0, bytesReceived = 0;
};

struct RakNetStatistics {
    // --- as RakNet 4.081
    uint64_t valueOverLastSecond[RNS_PER_SECOND_METRICS_COUNT] = {};
    uint64_t runningTotal[RNS_PER_SECOND_METRICS_COUNT] = {};
    TimeUS connectionStartTime = 0;
    bool isLimitedByCongestionControl = false;  // messages wait while the window is full
    uint64_t BPSLimitByCongestionControl = 0;     // not computed by this peer: always 0
    bool isLimitedByOutgoingBandwidthLimit = false;  // this peer has no bandwidth limit
    uint64_t BPSLimitByOutgoingBandwidthLimit = 0;
    unsigned int messageInSendBuffer[NUMBER_OF_PRIORITIES] = {};
    double bytesInSendBuffer[NUMBER_OF_PRIORITIES] = {};
    unsigned int messagesInResendBuffer = 0;  // reliable messages sent and not yet ACKed
    uint64_t bytesInResendBuffer = 0;
    float packetlossLastSecond = 0;  // resent bytes / (sent + resent bytes), 0 to 1
    float packetlossTotal = 0;

    // --- this peer's own
    uint64_t messagesSent = 0;      // first transmissions, fragments counted one each
    uint64_t messagesResent = 0;
    uint64_t messagesCopied = 0;    // repair copies sent beside later messages (not resends)
    uint64_t messagesReceived = 0;  // passed on to the connection
    DropCounters drops;
};

}  // namespace RakNet
