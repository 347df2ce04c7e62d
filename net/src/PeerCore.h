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
#include "RakNetTypes.h"

namespace RakNet::detail {

// RakNet's own receive buffer is this large; anything longer is not RakNet traffic.
constexpr size_t MAX_DATAGRAM_BYTES = wire::MAXIMUM_MTU;
// Half-open incoming handshakes from one IP address: enough for a household behind one NAT,
// too few for one sender to hold every slot.
constexpr size_t MAX_PENDING_HANDSHAKES_PER_IP = 8;
// Half-open incoming handshakes in all: a peer started with many slots still bounds what
// spoofed senders can make it hold (each one owns a reliability layer for ten seconds).
constexpr size_t MAX_PENDING_HANDSHAKES = 64;
// Outgoing connection attempts waiting for REPLY_2 at once; each one costs a timer.
constexpr size_t MAX_CONNECT_ATTEMPTS = 64;
// Packets waiting for the application. Past these, new packets are dropped and counted, so an
// application that stops calling Receive cannot make the peer grow without end.
constexpr size_t MAX_QUEUED_PACKETS = 32'768;
constexpr size_t MAX_QUEUED_PACKET_BYTES = 16u << 20;
constexpr size_t MAX_PASSWORD_BYTES = 255;       // RakNet's limit
constexpr uint32_t DEFAULT_TIMEOUT_MS = 10'000;  // RakNet's release-build default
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

class PeerCore : private ConnectionHost {
public:
    // internalAddresses: this machine's addresses with the bound port, unused entries
    // unassigned. boundAddress: the socket's own address (IP may be 0.0.0.0).
    PeerCore(uint64_t guid, unsigned maxConnections, const SystemAddress& boundAddress,
             const wire::InternalAddresses& internalAddresses);
    ~PeerCore() override;

    // --- input
    void receive(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    // Runs every timer that is due and every connection's reliability layer.
    void update(Microseconds now);
    // Right after send(): what the connections have queued goes out now where nothing must go
    // first and the window allows (with their waiting ACKs); the rest, and every timer, is
    // left to update().
    void sendQueuedAtOnce(Microseconds now);
    Microseconds nextDeadline() const;

    // --- output
    void takeDatagrams(std::vector<OutgoingDatagram>& out);  // appends and clears
    bool hasDatagrams() const { return !outgoing_.empty(); }
    bool takePacket(ApplicationPacket& out);
    size_t queuedPackets() const { return packets_.size(); }
    uint64_t droppedPackets() const { return droppedPackets_; }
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
    void setMaximumIncomingConnections(unsigned n) { maxIncoming_ = n; }
    unsigned maximumIncomingConnections() const { return maxIncoming_; }
    void setIncomingPassword(std::span<const uint8_t> password);
    void setOfflinePingResponse(std::span<const uint8_t> data);
    void setOccasionalPing(bool on) { occasionalPing_ = on; }
    void setTimeoutTime(uint32_t ms, const SystemAddress& target);
    uint32_t timeoutTime(const SystemAddress& target) const;
    void setUnreliableTimeout(uint32_t ms);
    void setAckDelay(Microseconds delay);  // for every connection; see ReliabilityLayer
    void setAllowConnectionResponseIPMigration(bool allow) { allowMigration_ = allow; }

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

    // ConnectionHost
    uint64_t localGuid() const override { return guid_; }
    const std::vector<uint8_t>& incomingPassword() const override { return password_; }
    const wire::InternalAddresses& internalAddresses() const override { return internal_; }
    bool occasionalPing() const override { return occasionalPing_; }
    bool allowConnectionResponseIPMigration() const override { return allowMigration_; }
    void deliverFromConnection(const Connection& from, std::vector<uint8_t> bytes) override;
    void noteExternalAddress(const SystemAddress& ours) override;

    // offline messages (PeerCoreOffline.cpp)
    void handleOffline(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    void onRequest1(const SystemAddress& from, const wire::OpenConnectionRequest1& m);
    void onRequest2(const SystemAddress& from, const wire::OpenConnectionRequest2& m, Microseconds now);
    void onReply1(const SystemAddress& from, const wire::OpenConnectionReply1& m);
    void onReply2(const SystemAddress& from, const wire::OpenConnectionReply2& m, Microseconds now);
    void onRefusal(const SystemAddress& from, uint8_t id, uint64_t responderGuid);
    void onUnconnectedPing(const SystemAddress& from, const wire::UnconnectedPing& m);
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
    void deliver(ApplicationPacket packet);
    void deliverByte(uint8_t id, const SystemAddress& from, const RakNetGUID& guid);

    static uint64_t addressKey(const SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    uint64_t guid_;
    SystemAddress bound_;
    wire::InternalAddresses internal_;
    SystemAddress external_;  // our address as the first remote system reported it
    std::vector<std::unique_ptr<Connection>> slots_;
    std::unordered_map<uint64_t, uint16_t> byAddress_;  // address -> slot index
    std::vector<ConnectAttempt> attempts_;

    unsigned maxIncoming_ = 0;
    std::vector<uint8_t> password_;
    std::vector<uint8_t> pingResponse_;
    bool occasionalPing_ = false;
    bool allowMigration_ = false;
    uint32_t defaultTimeoutMs_ = DEFAULT_TIMEOUT_MS;
    uint32_t unreliableTimeoutMs_ = 1000;  // RakNet's default
    Microseconds ackDelay_ = 0;
    uint32_t nextReceipt_ = 1;

    std::vector<OutgoingDatagram> outgoing_;
    std::deque<ApplicationPacket> packets_;
    size_t packetBytes_ = 0;
    uint64_t droppedPackets_ = 0;
    std::vector<std::vector<uint8_t>> scratch_;  // reused per connection update
};

}  // namespace RakNet::detail
