/*
 * Declares the concrete peer behind RakPeerInterface: one object holds a fixed GUID, the shell
 * that runs the network side, and one statistics buffer. Startup comes before any traffic and
 * Shutdown ends it, while the object itself lives on between the two. What arrives is polled
 * through Receive and handed back through DeallocatePacket. Most methods name the remote system by
 * address, by GUID or by either.
 */
#pragma once

// RakNet's RakPeerInterface over the peer's shell (CoreShell: one UDP socket, one network
// thread and the protocol core between them): arguments checked and converted, each call
// passed to the core under the shell's lock.


#include "CoreShell.h"
#include "RakPeerInterface.h"

namespace RakNet {

// Default arguments are chosen by the static type of the caller's pointer, so a call through
// RakPeerInterface takes the interface's defaults and not these. Keep the two sets equal when
// either changes.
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
    void SetMaximumConnectionsPerAddress(unsigned numberAllowed) override;
    unsigned int GetMaximumIncomingConnections() const override;
    unsigned short NumberOfConnections() const override;
    void SetIncomingPassword(const char* passwordData, int passwordDataLength) override;

    // The result covers only the start of the attempt; how it ends is learned later through
    // Receive. The defaults describe 12 attempts 500 ms apart, about 6 seconds.
    ConnectionAttemptResult Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                    int passwordDataLength, PublicKey* publicKey = nullptr,
                                    unsigned connectionSocketIndex = 0, unsigned sendConnectionAttemptCount = 12,
                                    unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                    TimeMS timeoutTime = 0) override;
    // Without the notification the remote side is not told, and notices only when its own timeout
    // runs out.
    void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                         unsigned char orderingChannel = 0,
                         PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) override;
    ConnectionState GetConnectionState(const AddressOrGUID systemIdentifier) override;

    // With broadcast set, systemIdentifier names the one system to leave out instead of the
    // target.
    uint32_t Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                  char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                  uint32_t forceReceiptNumber = 0) override;
    // Nothing closes the batch automatically, so the caller must reach EndSendBatch on each path
    // out, early returns included.
    void BeginSendBatch() override;
    void EndSendBatch() override;
    // Null when nothing is waiting. A packet goes back to DeallocatePacket of this same peer, not
    // to delete.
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
    // With rns null the figures live in statistics_, which the next such call overwrites; pass
    // storage to keep them.
    RakNetStatistics* GetStatistics(const SystemAddress systemAddress, RakNetStatistics* rns = nullptr) override;
    DropCounters GetDropCounters() const override;

    TrafficCounters GetTrafficCounters() const override;
    // The remote address alone identifies a route on removal, whereas a relay pair is removed by
    // its tag.
    void AddRelayRoute(const SystemAddress& remote, const SystemAddress& relay, uint64_t tag) override;
    void RemoveRelayRoute(const SystemAddress& remote) override;
    bool AddRelayPair(uint64_t tag, const SystemAddress& a, const SystemAddress& b, uint32_t bytesPerSecond) override;
    void RemoveRelayPair(uint64_t tag) override;
    void SetRelayRate(uint64_t totalBytesPerSecond) override;

    // Not in RakNet: for tests, benchmarks and diagnostics.
    size_t GetBytesHeld() const;              // buffered bytes in the core
    using Promptness = detail::Promptness;
    void SetPromptness(const Promptness& promptness);

private:
    // Const, so the peer keeps its identity across a restart. Declared before shell_, so it is
    // already set when shell_ is constructed.
    const uint64_t guid_;
    detail::CoreShell shell_;
    RakNetStatistics statistics_;  // GetStatistics without storage of its own, under the shell's lock
};

}  // namespace RakNet
