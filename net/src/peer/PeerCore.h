#pragma once

// The peer's protocol core, without I/O: fed with received datagrams (bytes, source address,
// time) and with the application's commands; it produces datagrams to send, each with its
// destination, and packets for the application, and says when it next needs to run.
// Not thread-safe: the socket shell serialises all calls.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "InternalMessages.h"
#include "OfflineMessages.h"
#include "PacketPriority.h"
#include "PeerSettings.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// Limits on what arrives outside a connection, each with its margin against honest RakNet
// 4.081 peers. What they drop is counted in peerDrops().
//
// RakNet's own receive buffer is this large; anything longer is not RakNet traffic: an
// honest peer never sends more (margin 1x, by construction). Dropped as malformed.
constexpr size_t MAX_DATAGRAM_BYTES = wire::MAXIMUM_MTU;
// Half-open incoming handshakes from one IP address: enough for a household behind one NAT,
// too few for one sender to hold every slot. An honest initiator holds one half-open slot
// per attempt (its repeated REQUEST_2 reuses it) for one round trip, so this is eight players
// behind one address connecting in the same instant. Over it, REQUEST_2 goes unanswered and
// the initiator's next request (500 ms later by default) gets its slot: slowed, not cut off.
constexpr size_t MAX_PENDING_HANDSHAKES_PER_IP = 8;
// Half-open incoming handshakes in all: a peer started with many slots still bounds what
// spoofed senders can make it hold (each one owns a reliability layer for ten seconds).
// Sixteen times the game's eight players all connecting at once; over it, as above.
constexpr size_t MAX_PENDING_HANDSHAKES = 64;
// Outgoing connection attempts waiting for REPLY_2 at once; each one costs a timer. Only our
// own application starts them (Connect refuses more).
constexpr size_t MAX_CONNECT_ATTEMPTS = 64;
// Unconnected pings answered per source IP address in one second: a search of the local
// network sends one per interface, and a forged flood must not turn the peer into an
// amplifier aimed at someone else. Past it, pings are ignored (not answered, not delivered).
constexpr unsigned MAX_PONGS_PER_SECOND_PER_ADDRESS = 10;
// Source addresses whose ping count is remembered; with the table full of addresses seen
// lately, pings from new ones are ignored, so a spoofed flood cannot grow it. Old entries are
// swept once a second at most.
constexpr size_t MAX_PING_SOURCES = 4096;
// RakNet's MTU probe sizes, largest first.
constexpr std::array<uint16_t, 3> MTU_PROBE_SIZES = {1492, 1200, 576};

struct OutgoingDatagram {
    SystemAddress to;
    std::vector<uint8_t> bytes;
    bool dontFragment = false;  // MTU probes must not be fragmented on the way
};

struct ApplicationPacket {
    std::vector<uint8_t> data;
    SystemAddress from;  // systemIndex set for packets from a connection slot
    RakNetGUID guid;
    bool generatedLocally = false;
};

// A connection slot of a core: empty or owning one connection. Copying a core copies its
// connections (the fuzzers start every input from a copy of one connected pair).
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot& other)
        : connection_(other.connection_ ? std::make_unique<Connection>(*other.connection_) : nullptr) {}
    ConnectionSlot& operator=(const ConnectionSlot& other) {
        if (this != &other) connection_ = other.connection_ ? std::make_unique<Connection>(*other.connection_) : nullptr;
        return *this;
    }
    ConnectionSlot& operator=(std::unique_ptr<Connection> c) {
        connection_ = std::move(c);
        return *this;
    }
    explicit operator bool() const { return connection_ != nullptr; }
    Connection* get() const { return connection_.get(); }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }
    void reset() { connection_.reset(); }

private:
    std::unique_ptr<Connection> connection_;
};

class PeerCore : private ConnectionHost {
public:
    // internalAddresses: this machine's addresses with the bound port, unused entries
    // unassigned. boundAddress: the socket's own address (IP may be 0.0.0.0).
    PeerCore(uint64_t guid, unsigned maxConnections, const SystemAddress& boundAddress,
             const wire::InternalAddresses& internalAddresses, const PeerSettings& settings = {});
    ~PeerCore() override;

    // --- input
    void receive(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    // A REQUEST_1 probe to `to` could not leave: the kernel knows the path's MTU is smaller.
    // As RakNet does when its send reports a datagram too large, the attempt goes on with the
    // next smaller probe at once instead of repeating this size.
    void probeTooLarge(const SystemAddress& to, Microseconds now);
    // Runs every timer that is due and every connection's reliability layer.
    void update(Microseconds now);
    // Right after send(): what the connections have queued goes out now where nothing must go
    // first and the window allows (with their waiting ACKs); the rest, and every timer, is
    // left to update().
    void sendQueuedAtOnce(Microseconds now);
    // Every connection's waiting ACKs and NAKs, now (ReliabilityLayer::sendAcksNow); false
    // when none waited.
    bool sendAcksNow(Microseconds now);
    Microseconds nextDeadline() const;

    // --- output
    void takeDatagrams(std::vector<OutgoingDatagram>& out);  // appends and clears
    bool hasDatagrams() const { return !outgoing_.empty(); }
    bool takePacket(ApplicationPacket& out);
    // The queue was full and has room again since the last call: connections may have
    // messages waiting for it, so the core should run soon.
    bool takeRoomFreed();
    size_t queuedPackets() const { return packets_.size(); }
    // What the peer itself dropped, outside any connection: strangers, handshake caps,
    // malformed offline traffic, packets for a full queue.
    const DropCounters& peerDrops() const { return peerDrops_; }
    // Everything dropped: the peer's own, and that of every connection, open or closed.
    DropCounters totalDrops() const;
    // One connection's statistics, drops included; false when there is no such connection.
    bool statistics(const SystemAddress& target, RakNetStatistics& out, Microseconds now) const;
    void clearPackets();

    // --- commands
    ConnectionAttemptResult connect(const SystemAddress& target, std::span<const uint8_t> password,
                                    unsigned attemptCount, unsigned intervalMs, uint32_t timeoutMs,
                                    Microseconds now);
    // Returns the receipt number, or 0 for bad input.
    uint32_t send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                  uint8_t channel, const AddressOrGUID& target, bool broadcast, uint32_t forceReceipt,
                  Microseconds now);
    void closeConnection(const AddressOrGUID& target, bool notify, uint8_t channel, PacketPriority priority,
                         Microseconds now);
    // Shutdown: a notification to every connection, nothing reported locally.
    void disconnectAll(uint8_t channel, PacketPriority priority, Microseconds now);
    void ping(const SystemAddress& target, bool onlyReplyOnAcceptingConnections, Microseconds now);

    // --- settings
    const PeerSettings& settings() const { return settings_; }
    void setMaximumIncomingConnections(unsigned n) { settings_.maxIncoming = n; }
    void setIncomingPassword(std::span<const uint8_t> password) { settings_.setPassword(password); }
    void setOfflinePingResponse(std::span<const uint8_t> data) { settings_.setPingResponse(data); }
    void setOccasionalPing(bool on) { settings_.occasionalPing = on; }
    void setTimeoutTime(uint32_t ms, const SystemAddress& target);
    uint32_t timeoutTime(const SystemAddress& target) const;
    void setUnreliableTimeout(uint32_t ms);
    void setAckDelay(Microseconds delay);  // for every connection; see ReliabilityLayer
    void setTailLossProbe(bool on);        // for every connection; see ReliabilityLayer
    void setAllowConnectionResponseIPMigration(bool allow) { settings_.allowMigration = allow; }

    // --- queries
    ConnectionState connectionState(const AddressOrGUID& target) const;
    unsigned short numberOfConnections() const;
    size_t activeSlots() const { return byAddress_.size(); }
    // A connection attempt or a connection that wants its datagrams read at once.
    bool wantsPromptReads() const;
    size_t pendingIncomingHandshakes() const;
    int averagePing(const AddressOrGUID& target) const;
    int lastPing(const AddressOrGUID& target) const;
    RakNetGUID guidFromAddress(const SystemAddress& a) const;
    SystemAddress addressFromGuid(const RakNetGUID& g) const;
    uint64_t guid() const { return guid_; }
    const SystemAddress& boundAddress() const { return bound_; }
    // Bytes held by the connections' buffers and the application queue.
    size_t bytesHeld() const;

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

    // ConnectionHost
    uint64_t localGuid() const override { return guid_; }
    const std::vector<uint8_t>& incomingPassword() const override { return settings_.password; }
    const wire::InternalAddresses& internalAddresses() const override { return internal_; }
    bool occasionalPing() const override { return settings_.occasionalPing; }
    bool allowConnectionResponseIPMigration() const override { return settings_.allowMigration; }
    void deliverFromConnection(const Connection& from, std::vector<uint8_t> bytes) override;
    bool hasRoomForPackets() const override;
    void noteExternalAddress(const SystemAddress& ours) override;

    // offline messages (PeerCoreOffline.cpp)
    void handleOffline(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    void onRequest1(const SystemAddress& from, const wire::OpenConnectionRequest1& m);
    void onRequest2(const SystemAddress& from, const wire::OpenConnectionRequest2& m, Microseconds now);
    void onReply1(const SystemAddress& from, const wire::OpenConnectionReply1& m);
    void onReply2(const SystemAddress& from, const wire::OpenConnectionReply2& m, Microseconds now);
    void onRefusal(const SystemAddress& from, uint8_t id, uint64_t responderGuid);
    void onUnconnectedPing(const SystemAddress& from, const wire::UnconnectedPing& m, Microseconds now);
    bool pingAllowed(uint32_t ip, Microseconds now);
    void onUnconnectedPong(const SystemAddress& from, const wire::UnconnectedPong& m);
    void runConnectAttempts(Microseconds now);
    ConnectAttempt* findAttempt(const SystemAddress& a);
    void dropAttempt(const SystemAddress& a);

    // connection table
    Connection* findByAddress(const SystemAddress& a) const;
    Connection* findByGuid(uint64_t g) const;
    Connection* find(const AddressOrGUID& t) const;
    Connection* createSlot(const SystemAddress& remote, uint64_t remoteGuid, uint16_t mtu, SlotState state,
                           uint32_t timeoutMs, Microseconds now);
    void flushConnection(Connection& c);  // datagrams and receipts it produced
    void settle(Connection& c);           // frees the slot if the connection has closed
    size_t connectedIncoming() const;
    size_t pendingIncomingFrom(uint32_t ip) const;
    bool isSelf(const AddressOrGUID& t) const;
    SystemAddress selfAddress() const;

    void emit(const SystemAddress& to, std::vector<uint8_t> bytes, bool dontFragment = false);
    // Queues a packet for the application, or drops and counts it when the queue is full.
    void deliver(ApplicationPacket packet);
    static ApplicationPacket packetFrom(const Connection& from, std::vector<uint8_t> bytes);
    // Queues it even when the queue is full (reports of a connection's end).
    void deliverAlways(ApplicationPacket packet);
    void deliverByte(uint8_t id, const SystemAddress& from, const RakNetGUID& guid);

    static uint64_t addressKey(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    uint64_t guid_;
    SystemAddress bound_;
    wire::InternalAddresses internal_;
    SystemAddress external_;  // our address as the first remote system reported it
    std::vector<ConnectionSlot> slots_;
    std::unordered_map<uint64_t, uint16_t> byAddress_;  // address -> slot index
    std::vector<ConnectAttempt> attempts_;

    PeerSettings settings_;
    struct PingWindow {
        Microseconds start;
        unsigned count = 0;
    };
    std::unordered_map<uint32_t, PingWindow> pingWindows_;  // source IP -> its pings this second
    Microseconds pingWindowsSweptAt_{};
    uint32_t nextReceipt_ = 1;

    std::vector<OutgoingDatagram> outgoing_;
    std::deque<ApplicationPacket> packets_;
    size_t packetBytes_ = 0;
    bool roomFreed_ = false;
    DropCounters peerDrops_;
    DropCounters closedConnectionDrops_;
    std::vector<std::vector<uint8_t>> scratch_;  // reused per connection update
};

}  // namespace RakNet::detail
