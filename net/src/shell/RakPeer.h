#pragma once

// The peer's shell: one UDP socket, one network thread and the protocol core between them.
//
// The common path needs no hand-off to the network thread. A Send writes its datagram on the
// caller's thread when nothing has to go before it and the congestion window allows; a
// Receive that finds no packet reads the datagrams waiting on the socket itself. The network
// thread owns the timers: resends, delayed ACKs, keep-alives, pings, handshakes. It sleeps in
// a WaitTimer set to the core's next deadline, and on the socket too unless the
// application has been reading it lately: then it leaves the socket to the application, wakes
// only for its timers (reading the socket then too) and takes the socket back on a second
// timer once the application stops. An application that reads seldom and gets few datagrams
// (a game client) keeps it on the socket all the same (ApplicationReads.h). Handshakes and a
// new connection's first pings keep it on the socket, so their replies and clock samples are
// not delayed.
//
// Locks, always taken in this order, each held briefly and never while waiting:
//   receiveMutex_  socket reads and their buffers, until the core has taken the datagrams;
//   mutex_         the core (and the timer's bookkeeping);
//   sendMutex_     socket writes: taken before mutex_ is given up, so datagrams reach the
//                  wire in the order the core numbered them, whichever thread writes them.
// Startup and Shutdown take all three, so the socket opens and closes under every one.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ApplicationReads.h"
#include "InternalMessages.h"
#include "PeerCore.h"
#include "RakPeerInterface.h"
#include "UdpSocket.h"
#include "WaitTimer.h"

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
    void BeginSendBatch() override;
    void EndSendBatch() override;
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
    RakNetStatistics* GetStatistics(const SystemAddress systemAddress, RakNetStatistics* rns = nullptr) override;
    DropCounters GetDropCounters() const override;

    TrafficCounters GetTrafficCounters() const override;

    // Not in RakNet: for tests, benchmarks and diagnostics.
    size_t GetBytesHeld() const;              // buffered bytes in the core
    // How promptly the peer answers what arrives; the defaults are what it does. The
    // benchmarks set older ways beside it, to measure each part.
    struct Promptness {
        bool tailLossProbe = true;  // ReliabilityLayer::setTailLossProbe
        // ACKs leave when a read ends: right after the network thread's, and when the
        // application's Receive finds nothing more to read (with its sends, if sooner).
        bool acksWhenReadsEnd = true;
        // The longest an ACK waits otherwise (ReliabilityLayer::setAckDelay): an application
        // that stops reading midway. Far below any retransmission timeout.
        detail::Microseconds ackDelay = std::chrono::milliseconds(20);
        // The network thread takes every datagram as it comes while they are few and the
        // application reads seldom (ApplicationReads.h says when).
        bool sparseDatagramsAtOnce = true;
    };
    void SetPromptness(const Promptness& promptness);

private:
    void run();   // the network thread
    // Under mutex_: lets Receive see an empty queue without taking the lock, so an
    // application polling Receive in a loop does not contend with the network thread.
    void publishQueueLength() { queuedPackets_.store(core_ ? core_->queuedPackets() : 0, std::memory_order_release); }
    // Under mutex_: sets the timer to `at` (NEVER: disarmed).
    void armTimer(detail::Microseconds at);
    // Ends every change to the core, under mutex_ (given up here): the core's datagrams are
    // written on this thread, and the network thread's timer follows the core's next
    // deadline (rearm: set again even if unchanged, which clears a fired timer).
    void finishCoreWork(std::unique_lock<std::mutex>& core, std::vector<detail::OutgoingDatagram>& out,
                        bool rearm = false);
    // From Receive: the datagrams waiting on the socket, read on this thread and fed to the
    // core, unless the network thread is reading them just now.
    void takeWaitingDatagrams();
    // Under receiveMutex_: the ACKs the application's last read left waiting, now.
    void sendAcksOwedToReads();
    void stopThread();

    const uint64_t guid_;
    std::mutex receiveMutex_;   // see the order above
    mutable std::mutex mutex_;  // guards everything below except what is marked otherwise
    std::mutex sendMutex_;
    std::unique_ptr<detail::PeerCore> core_;
    detail::PeerSettings settings_;  // may be made before Startup and survives a restart
    wire::InternalAddresses internal_;
    SystemAddress bound_;
    RakNetStatistics statistics_;  // GetStatistics without storage of its own
    detail::Microseconds timerAt_ = detail::NEVER;  // when timer_ fires
    Promptness promptness_;  // set under receiveMutex_ and mutex_
    bool acksOwedToReads_ = false;  // under receiveMutex_: the application's read left ACKs waiting
    bool sendBatchOpen_ = false;  // BeginSendBatch to EndSendBatch

    detail::UdpSocket socket_;  // reads under receiveMutex_, writes under sendMutex_
    std::vector<detail::UdpSocket::Outgoing> wireBatch_;  // under sendMutex_
    // Both live as long as the peer, so a late call never arms another timer.
    detail::WaitTimer timer_;  // the core's next deadline
    detail::WaitTimer grace_;  // the end of the application's grace (see takeWaitingDatagrams)
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Until when the application counts as reading the socket itself (ApplicationReads.h).
    std::atomic<detail::Microseconds> appReadingUntil_{detail::Microseconds{}};
    std::atomic<bool> promptReads_{false};  // the core wants the socket read at once (set under mutex_)
    detail::ApplicationReads appReads_;  // under receiveMutex_
    std::atomic<size_t> queuedPackets_{0};
    std::atomic<uint64_t> datagramsSent_{0}, bytesSent_{0}, datagramsReceived_{0}, bytesReceived_{0};
};

}  // namespace RakNet
