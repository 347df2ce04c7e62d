#pragma once

// The peer's shell: one UDP socket, one network thread and the protocol core between them.
//
// The network thread sleeps in ppoll until a datagram arrives, the core's next deadline
// passes, or the application wakes it through an eventfd (every Send does, so a message
// leaves at once instead of waiting for a fixed update cycle). The core is guarded by one
// mutex, held only while the core runs, never across a system call; the application's
// commands take it briefly and the packet queue for Receive lives in the core.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "InternalMessages.h"
#include "PeerCore.h"
#include "RakPeerInterface.h"
#include "SocketWaiter.h"
#include "UdpSocket.h"

namespace RakNet {

class RakPeer final : public RakPeerInterface {
public:
    RakPeer();
    ~RakPeer() override;
    RakPeer(const RakPeer&) = delete;
    RakPeer& operator=(const RakPeer&) = delete;

    StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                          unsigned socketDescriptorCount, int threadPriority = -99999) override;
    bool IsActive() const override;
    void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                  PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) override;

    void SetMaximumIncomingConnections(unsigned short numberAllowed) override;
    unsigned int GetMaximumIncomingConnections() const override;
    unsigned short NumberOfConnections() const override;
    void SetIncomingPassword(const char* passwordData, int passwordDataLength) override;

    ConnectionAttemptResult Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                    int passwordDataLength, PublicKey* publicKey = nullptr,
                                    unsigned connectionSocketIndex = 0, unsigned sendConnectionAttemptCount = 12,
                                    unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                    TimeMS timeoutTime = 0) override;
    void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                         unsigned char orderingChannel = 0,
                         PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) override;
    ConnectionState GetConnectionState(const AddressOrGUID systemIdentifier) override;

    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                  uint32_t forceReceiptNumber = 0) override;
    Packet* Receive() override;
    void DeallocatePacket(Packet* packet) override;

    bool Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
              unsigned connectionSocketIndex = 0) override;
    void SetOfflinePingResponse(const char* data, const unsigned int length) override;
    void SetOccasionalPing(bool doPing) override;
    int GetAveragePing(const AddressOrGUID systemIdentifier) override;
    int GetLastPing(const AddressOrGUID systemIdentifier) const override;

    void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) override;
    TimeMS GetTimeoutTime(const SystemAddress target) override;
    void SetUnreliableTimeout(TimeMS timeoutMS) override;
    void AllowConnectionResponseIPMigration(bool allow) override;

    unsigned int GetNumberOfAddresses() override;
    SystemAddress GetInternalID(const SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS,
                                const int index = 0) const override;
    SystemAddress GetMyBoundAddress(const int socketIndex = 0) override;
    const RakNetGUID GetMyGUID() const override;
    RakNetGUID GetGuidFromSystemAddress(const SystemAddress input) const override;
    SystemAddress GetSystemAddressFromGuid(const RakNetGUID input) const override;

    // Not in RakNet: for tests, benchmarks and diagnostics.
    struct TrafficCounters {
        uint64_t datagramsSent = 0, bytesSent = 0;          // UDP payload bytes
        uint64_t datagramsReceived = 0, bytesReceived = 0;
    };
    TrafficCounters GetTrafficCounters() const;
    uint64_t GetDroppedPacketCount() const;   // packets dropped because the queue was full
    size_t GetBytesHeld() const;              // buffered bytes in the core

private:
    // Settings that may be made before Startup and survive a restart.
    struct Settings {
        unsigned maxIncoming = 0;
        std::vector<uint8_t> password;
        std::vector<uint8_t> pingResponse;
        bool occasionalPing = false;
        uint32_t timeoutMs = detail::DEFAULT_TIMEOUT_MS;
        uint32_t unreliableTimeoutMs = 1000;
        bool allowMigration = false;
    };

    void run();   // the network thread
    // Under mutex_: lets Receive see an empty queue without taking the lock, so an
    // application polling Receive in a loop does not contend with the network thread.
    void publishQueueLength() { queuedPackets_.store(core_ ? core_->queuedPackets() : 0, std::memory_order_release); }
    void wake();  // from any thread: the network thread re-runs the core soon
    void stopThread();

    const uint64_t guid_;
    mutable std::mutex mutex_;  // guards everything below except the thread's own state
    std::unique_ptr<detail::PeerCore> core_;
    Settings settings_;
    wire::InternalAddresses internal_;
    SystemAddress bound_;

    detail::UdpSocket socket_;  // used by the network thread only while it runs
    detail::SocketWaiter waiter_;  // lives as long as the peer, so a late Send always has it to wake
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> wakePending_{false};
    std::atomic<size_t> queuedPackets_{0};
    std::atomic<uint64_t> datagramsSent_{0}, bytesSent_{0}, datagramsReceived_{0}, bytesReceived_{0};
};

}  // namespace RakNet
