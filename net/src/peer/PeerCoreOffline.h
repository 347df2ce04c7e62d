#pragma once

// The unconnected half of the peer core: pings and pongs, the open-connection handshake as
// responder and as initiator (with its request schedule), and the refusals. It keeps the
// connection attempts, the half-open handshakes and the ping counts; everything else it asks
// of its host, the core.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ConnectionTable.h"
#include "CoreTime.h"
#include "HalfOpenTable.h"
#include "KeyedHash.h"
#include "OfflineMessages.h"
#include "PacketQueue.h"
#include "PeerSettings.h"
#include "PingLimiter.h"
#include "RakNetStatistics.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// Limits on what arrives outside a connection, each with its margin against honest RakNet
// 4.081 peers. What they drop is counted in the core's peerDrops().
//
// Outgoing connection attempts waiting for REPLY_2 at once; each one costs a timer. Only our
// own application starts them (Connect refuses more).
constexpr size_t MAX_CONNECT_ATTEMPTS = 64;
// RakNet's MTU probe sizes, largest first.
constexpr std::array<uint16_t, 3> MTU_PROBE_SIZES = {1492, 1200, 576};

// What the offline half needs from the core that holds it.
class OfflineHost {
public:
    virtual ~OfflineHost() = default;
    virtual uint64_t localGuid() const = 0;
    virtual const PeerSettings& settings() const = 0;
    virtual ConnectionTable& connections() = 0;
    virtual void emit(const SystemAddress& to, std::vector<uint8_t> bytes, bool dontFragment) = 0;
    // The bytes that emit adds around a datagram for `to` (a relay's frame), which a probe
    // leaves room for so that it measures the path it takes.
    virtual size_t framingBytes(const SystemAddress& to) const = 0;
    // A packet for the application, dropped and counted when its queue is full.
    virtual void deliver(ApplicationPacket packet) = 0;
    virtual void countDrop(DropReason reason) = 0;
    // Whether `from` may try a password now (false, and counted, while it is blocked).
    virtual bool mayTryPassword(const SystemAddress& from, Microseconds now) = 0;
    // The initiator's connection, just created on REPLY_2: its request leaves at once.
    virtual void startConnection(Connection& c, std::span<const uint8_t> password, Microseconds now) = 0;
};

class PeerCoreOffline {
public:
    // key: of the per-address ping counts.
    explicit PeerCoreOffline(const SecretKey& key) : pingLimiter_(key) {}

    // An offline datagram (wire::isOfflineDatagram).
    void receive(OfflineHost& host, const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    ConnectionAttemptResult connect(OfflineHost& host, const SystemAddress& target, std::span<const uint8_t> password,
                                    unsigned attemptCount, unsigned intervalMs, uint32_t timeoutMs, Microseconds now);
    // Sends the connection requests that are due and gives up the attempts that ran out.
    void runAttempts(OfflineHost& host, Microseconds now);
    // See PeerCore::probeTooLarge.
    void probeTooLarge(const SystemAddress& to, Microseconds now);
    void ping(OfflineHost& host, const SystemAddress& target, bool onlyReplyOnAcceptingConnections, Microseconds now);

    Microseconds nextDeadline() const;
    // The half-open handshake of an address, taken out of the table; its first connected
    // datagram makes its connection. Null when there is none.
    std::optional<HalfOpen> takeHalfOpen(const SystemAddress& from);
    void expireHalfOpen(Microseconds now) { halfOpen_.expire(now); }
    size_t halfOpenHandshakes() const { return halfOpen_.size(); }
    bool hasAttempts() const { return !attempts_.empty(); }
    bool isAttempting(const SystemAddress& target) const;
    void dropAttempt(const SystemAddress& target);
    void dropAttempts() { attempts_.clear(); }

private:
    struct ConnectAttempt {
        SystemAddress target;
        std::vector<uint8_t> password;
        unsigned attemptCount;
        Microseconds interval;
        uint32_t timeoutMs;
        unsigned requestsSent = 0;
        Microseconds nextRequestAt;
    };
    // Which of MTU_PROBE_SIZES the request numbered `request` (from 0) probes.
    static size_t probeSizeIndex(const ConnectAttempt& a, unsigned request);
    static unsigned probeDivisor(const ConnectAttempt& a);

    void onRequest1(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionRequest1& m);
    // requestBytes: the datagram's length, for the send limit before a connection's proof.
    void onRequest2(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionRequest2& m,
                    size_t requestBytes, Microseconds now);
    void onReply1(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionReply1& m);
    void onReply2(OfflineHost& host, const SystemAddress& from, const wire::OpenConnectionReply2& m, Microseconds now);
    void onRefusal(OfflineHost& host, const SystemAddress& from, uint8_t id, uint64_t responderGuid);
    void onUnconnectedPing(OfflineHost& host, const SystemAddress& from, const wire::UnconnectedPing& m,
                           Microseconds now);
    void onUnconnectedPong(OfflineHost& host, const SystemAddress& from, const wire::UnconnectedPong& m);
    ConnectAttempt* findAttempt(const SystemAddress& a);
    static void deliverByte(OfflineHost& host, uint8_t id, const SystemAddress& from, const RakNetGUID& guid);

    std::vector<ConnectAttempt> attempts_;
    HalfOpenTable halfOpen_;
    PingLimiter pingLimiter_;
};

}  // namespace RakNet::detail
