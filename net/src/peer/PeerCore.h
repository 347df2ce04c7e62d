#pragma once

// The peer's protocol core, without I/O: fed with received datagrams (bytes, source address,
// time) and with the application's commands; it produces datagrams to send, each with its
// destination, and packets for the application, and says when it next needs to run.
// Not thread-safe: the socket shell serialises all calls.

#include <cstdint>
#include <span>
#include <vector>

#include "Connection.h"
#include "ConnectionSchedule.h"
#include "ConnectionTable.h"
#include "IncomingAdmission.h"
#include "InternalMessages.h"
#include "OfflineMessages.h"
#include "OwnAddresses.h"
#include "PacketPriority.h"
#include "PacketQueue.h"
#include "PeerCoreOffline.h"
#include "PeerSettings.h"
#include "RakNetTypes.h"
#include "RelayTable.h"
#include "SharedReceiveRoom.h"
#include "SlotSet.h"

namespace RakNet::detail {

// RakNet's own receive buffer is this large; anything longer is not RakNet traffic: an
// honest peer never sends more (margin 1x, by construction). Dropped as malformed.
constexpr size_t MAX_DATAGRAM_BYTES = wire::MAXIMUM_MTU;

struct OutgoingDatagram {
    SystemAddress to;
    std::vector<uint8_t> bytes;
    bool dontFragment = false;  // MTU probes must not be fragmented on the way
};

class PeerCore final : private ConnectionHost, private OfflineHost {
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
    // Through a relay, the path is the relay's: every attempt routed through it learns.
    void probeTooLarge(const SystemAddress& to, Microseconds now) {
        offline_.probeTooLarge(to, now);
        for (const SystemAddress& remote : relays_.remotesThrough(to)) offline_.probeTooLarge(remote, now);
    }
    // Datagrams the socket could not take whole (longer than its buffer): counted as oversize.
    void countOversize(uint64_t datagrams) { peerDrops_.add(DropReason::Oversize, datagrams); }
    // Runs every timer that is due, and the connections that have something due.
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
    bool takeRoomFreed() { return packets_.takeRoomFreed(); }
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
                                    Microseconds now) {
        return offline_.connect(*this, target, password, attemptCount, intervalMs, timeoutMs, now);
    }
    // Returns the receipt number, or 0 for bad input.
    uint32_t send(std::span<const uint8_t> data, PacketPriority priority, PacketReliability reliability,
                  uint8_t channel, const AddressOrGUID& target, bool broadcast, uint32_t forceReceipt,
                  Microseconds now);
    void closeConnection(const AddressOrGUID& target, bool notify, uint8_t channel, PacketPriority priority,
                         Microseconds now);
    // Shutdown: a notification to every connection, nothing reported locally.
    void disconnectAll(uint8_t channel, PacketPriority priority, Microseconds now);
    void ping(const SystemAddress& target, bool onlyReplyOnAcceptingConnections, Microseconds now) {
        offline_.ping(*this, target, onlyReplyOnAcceptingConnections, now);
    }

    // --- relaying (not in RakNet; see RelayTable.h)
    RelayTable& relays() { return relays_; }

    // --- settings
    const PeerSettings& settings() const override { return settings_; }
    void setMaximumIncomingConnections(unsigned n) { settings_.maxIncoming = n; }
    void setMaximumConnectionsPerAddress(unsigned n) { settings_.maxPerAddress = n; }
    void setIncomingPassword(std::span<const uint8_t> password) { settings_.setPassword(password); }
    void setOfflinePingResponse(std::span<const uint8_t> data) { settings_.setPingResponse(data); }
    void setOccasionalPing(bool on) {
        settings_.occasionalPing = on;
        touchAll();
    }
    void setTimeoutTime(uint32_t ms, const SystemAddress& target);
    uint32_t timeoutTime(const SystemAddress& target) const;
    void setUnreliableTimeout(uint32_t ms);
    void setAckDelay(Microseconds delay);  // for every connection; see ReliabilityLayer
    void setSendPolicy(const SendPolicy& policy);  // for every connection; see SendPolicy.h
    void setAllowConnectionResponseIPMigration(bool allow) { settings_.allowMigration = allow; }

    // --- queries
    ConnectionState connectionState(const AddressOrGUID& target) const;
    unsigned short numberOfConnections() const { return static_cast<unsigned short>(table_.connected()); }
    size_t activeSlots() const { return table_.activeSlots(); }
    // A connection attempt or a connection that wants its datagrams read at once.
    bool wantsPromptReads() const;
    // Incoming handshakes under way: half-open ones and connections without their proof.
    size_t pendingIncomingHandshakes() const { return offline_.halfOpenHandshakes() + table_.unproven(); }
    int averagePing(const AddressOrGUID& target) const;
    int lastPing(const AddressOrGUID& target) const;
    RakNetGUID guidFromAddress(const SystemAddress& a) const;
    SystemAddress addressFromGuid(const RakNetGUID& g) const;
    uint64_t guid() const { return guid_; }
    const SystemAddress& boundAddress() const { return own_.bound(); }
    // Bytes held by the connections' buffers and the application queue.
    size_t bytesHeld() const;

private:
    // ConnectionHost and OfflineHost
    uint64_t localGuid() const override { return guid_; }
    const std::vector<uint8_t>& incomingPassword() const override { return settings_.password; }
    const wire::InternalAddresses& internalAddresses() const override { return own_.internal(); }
    bool occasionalPing() const override { return settings_.occasionalPing; }
    bool allowConnectionResponseIPMigration() const override { return settings_.allowMigration; }
    void deliverFromConnection(const Connection& from, std::vector<uint8_t> bytes) override;
    bool hasRoomForPackets() const override { return packets_.hasRoom(); }
    void noteExternalAddress(const SystemAddress& ours) override { own_.noteExternal(ours); }
    ConnectionTable& connections() override { return table_; }
    // A datagram for a remote system reached through a relay goes to the relay in a frame.
    void emit(const SystemAddress& to, std::vector<uint8_t> bytes, bool dontFragment) override;
    size_t framingBytes(const SystemAddress& to) const override;
    void receiveRelayFrame(const SystemAddress& from, std::span<const uint8_t> datagram, Microseconds now);
    void deliver(ApplicationPacket packet) override { packets_.push(std::move(packet), peerDrops_); }
    void countDrop(DropReason reason) override { peerDrops_.add(reason); }
    bool mayTryPassword(const SystemAddress& from, Microseconds now) override {
        return admission_.mayTryPassword(from.address, now, peerDrops_);
    }
    size_t sharedReceiveRoom(const Connection& c) const override {
        return receiveRoom_.leftFor(table_, c, settings_.peerReceiveBytes);
    }
    bool admitProven(const Connection& c) override { return admission_.admit(table_, c, settings_, peerDrops_); }
    void passwordWrong(const SystemAddress& from, const RakNetGUID& guid, Microseconds now) override;
    void startConnection(Connection& c, std::span<const uint8_t> password, Microseconds now) override;

    // The connection for the first connected datagram of a half-open handshake, or null. An
    // unproven connection past MAX_UNPROVEN_CONNECTIONS pushes the oldest out.
    Connection* openFromHalfOpen(const SystemAddress& from, Microseconds now);
    // A connection was refused for want of the shared receive room: the one whose unfinished
    // messages have stalled longest (RECEIVE_STALL_BEFORE_EVICTION at least) is given up.
    void giveUpStalled(const Connection& needing, Microseconds now);
    // The connection's datagrams, as far as its send limit before the proof allows.
    void emitFrom(Connection& c, std::vector<std::vector<uint8_t>>& datagrams);
    // One connection's timers and layer, and what they produced.
    void updateConnection(Connection& c, Microseconds now);
    void flushConnection(Connection& c);  // the receipts it produced
    // Something was done to c: the schedule reads its deadline again, and the shared receive
    // room sees what it holds. Every call that changes a connection is followed by this.
    void touch(const Connection& c) {
        schedule_.touch(c.systemIndex());
        receiveRoom_.note(c);
    }
    void touchAll() {
        table_.forEach([&](const Connection& c) { touch(c); });
    }
    // The schedule, for every connection touched since it was last read.
    void refreshSchedule() const;
    // The application's queue was full and has room again.
    void roomFreed();
    // Touches c, then frees its slot if it has closed.
    void settle(Connection& c) {
        touch(c);
        if (c.outcome() != CloseOutcome::Open) release(c);
    }
    void release(Connection& c);  // reports the end, hands on what waited, frees the slot
    bool isSelf(const AddressOrGUID& t) const {
        return t.rakNetGuid != UNASSIGNED_RAKNET_GUID ? t.rakNetGuid.g == guid_ : own_.includes(t.systemAddress);
    }
    // A packet from a connection slot: its address and GUID carry the slot's index.
    static ApplicationPacket packetFrom(const Connection& from, std::vector<uint8_t> bytes, bool generatedLocally);

    uint64_t guid_;
    OwnAddresses own_;
    PeerSettings settings_;
    ConnectionTable table_;
    PeerCoreOffline offline_;
    IncomingAdmission admission_;
    uint64_t pingKeys_ = 0;  // proof ping keys handed out
    RelayTable relays_;
    uint32_t nextReceipt_ = 1;
    // Read again by the queries as well: what it holds is only a cache of the connections'
    // own deadlines.
    mutable ConnectionSchedule schedule_;
    SharedReceiveRoom receiveRoom_;
    // The application's queue was full and has room again: the next update visits every
    // connection, for what each held back for it (messages, receipts).
    bool visitAll_ = false;
    // Connections that received since sendAcksNow last ran: the only ones that can owe ACKs
    // outside update().
    SlotSet acksOwed_;
    std::vector<uint16_t> due_;  // reused by update()

    std::vector<OutgoingDatagram> outgoing_;
    PacketQueue packets_;
    DropCounters peerDrops_;
    DropCounters closedConnectionDrops_;
    std::vector<std::vector<uint8_t>> scratch_;  // reused per connection update
};

}  // namespace RakNet::detail
