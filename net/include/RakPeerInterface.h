#pragma once

// The peer: a UDP endpoint that speaks RakNet 4.081's protocol. The subset of RakNet's
// RakPeerInterface that the game and its tests use, with RakNet's names and semantics.
//
// Threads: the peer runs its own network thread. Send, CloseConnection and the setters may
// be called from any thread; Receive and DeallocatePacket from one application thread.

#include "MessageIdentifiers.h"
#include "PacketPriority.h"
#include "RakNetStatistics.h"
#include "RakNetTypes.h"

namespace RakNet {

class RakPeerInterface {
public:
    static RakPeerInterface* GetInstance();
    static void DestroyInstance(RakPeerInterface* instance);  // shuts down first if needed
    virtual ~RakPeerInterface() = default;

    // Binds the socket and starts the network thread. maxConnections is the number of
    // connection slots; only one IPv4 descriptor is supported.
    virtual StartupResult Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                                  unsigned socketDescriptorCount, int threadPriority = -99999) = 0;
    virtual bool IsActive() const = 0;
    // Sends ID_DISCONNECTION_NOTIFICATION to every connection and waits up to
    // blockDuration ms for it to be acknowledged (0: close at once, sending nothing).
    virtual void Shutdown(unsigned int blockDuration, unsigned char orderingChannel = 0,
                          PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) = 0;

    virtual void SetMaximumIncomingConnections(unsigned short numberAllowed) = 0;
    // Not in RakNet: at most numberAllowed connections, in any state, from one IPv4 address
    // (over it, requests are refused with ID_NO_FREE_INCOMING_CONNECTIONS); 0, the default: no
    // limit. (The default here is for test doubles.)
    virtual void SetMaximumConnectionsPerAddress(unsigned) {}
    virtual unsigned int GetMaximumIncomingConnections() const = 0;
    virtual unsigned short NumberOfConnections() const = 0;
    // 0 to 255 bytes; a remote system must present exactly these bytes to connect.
    // Not in RakNet: after a few wrong passwords an address is not answered for a while,
    // doubling with every further one; each such block reaches the application as a locally
    // generated ID_CONNECTION_BANNED from that address, followed by the block's length in
    // seconds and the address's wrong passwords (two uint32_t in host byte order).
    virtual void SetIncomingPassword(const char* passwordData, int passwordDataLength) = 0;

    virtual ConnectionAttemptResult Connect(const char* host, unsigned short remotePort,
                                            const char* passwordData, int passwordDataLength,
                                            PublicKey* publicKey = nullptr, unsigned connectionSocketIndex = 0,
                                            unsigned sendConnectionAttemptCount = 12,
                                            unsigned timeBetweenSendConnectionAttemptsMS = 500,
                                            TimeMS timeoutTime = 0) = 0;
    // With notification: ID_DISCONNECTION_NOTIFICATION goes out and the slot closes once it is
    // acknowledged. Without: the slot closes at once and ID_CONNECTION_LOST is delivered locally.
    virtual void CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                                 unsigned char orderingChannel = 0,
                                 PacketPriority disconnectionNotificationPriority = LOW_PRIORITY) = 0;
    virtual ConnectionState GetConnectionState(const AddressOrGUID systemIdentifier) = 0;

    // Queues one message; returns its receipt number (1, 2, 3, ...), or 0 for bad input.
    // Sending to a system that is not connected does nothing. broadcast: every connected
    // system except systemIdentifier (UNASSIGNED_SYSTEM_ADDRESS: all of them).
    virtual uint32_t Send(const char* data, const int length, PacketPriority priority,
                          PacketReliability reliability, char orderingChannel,
                          const AddressOrGUID systemIdentifier, bool broadcast,
                          uint32_t forceReceiptNumber = 0) = 0;
    // Not in RakNet: a batch of sends, for an application that sends to many systems at once
    // (a broadcast of states at the end of a frame). From BeginSendBatch to EndSendBatch, Send
    // only queues; EndSendBatch writes what may leave in one system call (sendmmsg) instead of
    // one per Send. What the window holds back waits for the network thread, as ever. A batch
    // left open is sent by the network thread with its next timer. (Test doubles: nothing.)
    virtual void BeginSendBatch() {}
    virtual void EndSendBatch() {}
    // The next message for the application, or null. Give each one back with DeallocatePacket.
    virtual Packet* Receive() = 0;
    virtual void DeallocatePacket(Packet* packet) = 0;

    virtual bool Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                      unsigned connectionSocketIndex = 0) = 0;
    virtual void SetOfflinePingResponse(const char* data, const unsigned int length) = 0;  // 0-399 bytes
    virtual void SetOccasionalPing(bool doPing) = 0;
    virtual int GetAveragePing(const AddressOrGUID systemIdentifier) = 0;  // ms, -1 if unknown
    virtual int GetLastPing(const AddressOrGUID systemIdentifier) const = 0;

    // UNASSIGNED_SYSTEM_ADDRESS: every connection and the default for new ones.
    virtual void SetTimeoutTime(TimeMS timeMS, const SystemAddress target) = 0;
    virtual TimeMS GetTimeoutTime(const SystemAddress target) = 0;
    virtual void SetUnreliableTimeout(TimeMS timeoutMS) = 0;
    virtual void AllowConnectionResponseIPMigration(bool allow) = 0;

    // This machine's IPv4 addresses as the handshake lists them, with the bound port.
    virtual unsigned int GetNumberOfAddresses() = 0;
    virtual SystemAddress GetInternalID(const SystemAddress systemAddress = UNASSIGNED_SYSTEM_ADDRESS,
                                        const int index = 0) const = 0;
    virtual SystemAddress GetMyBoundAddress(const int socketIndex = 0) = 0;
    virtual const RakNetGUID GetMyGUID() const = 0;
    virtual RakNetGUID GetGuidFromSystemAddress(const SystemAddress input) const = 0;
    virtual SystemAddress GetSystemAddressFromGuid(const RakNetGUID input) const = 0;

    // The statistics of the connection with systemAddress, written to rns (or, when rns is
    // null, to storage in the peer that the next call overwrites); null when not connected.
    // (The defaults here are for test doubles, which have no connections.)
    virtual RakNetStatistics* GetStatistics(const SystemAddress, RakNetStatistics* = nullptr) { return nullptr; }
    // Not in RakNet: everything the peer dropped since Startup, by reason: outside any
    // connection (strangers, handshake caps, malformed offline datagrams, packets for a full
    // queue) and inside its connections, closed ones included.
    virtual DropCounters GetDropCounters() const { return {}; }
    // Not in RakNet: the datagrams and bytes the peer's socket sent and received since Startup.
    virtual TrafficCounters GetTrafficCounters() const { return {}; }

    // Not in RakNet: relaying, for two systems that cannot reach each other (both behind NATs
    // that give a new port for every destination). While started:
    // - an end reaches `remote` through `relay`: every datagram for `remote` goes to `relay`
    //   in a frame marked with `tag`, and frames from `relay` with `tag` arrive as `remote`'s,
    //   so connections to `remote` work as if it were reached directly;
    // - a relay forwards frames of `tag` between `a` and `b`, from either to the other and to
    //   nobody else, at most `bytesPerSecond` for the pair (both ways together), and all pairs
    //   within SetRelayRate's total (0: none). False when the pair cannot be kept.
    virtual void AddRelayRoute(const SystemAddress&, const SystemAddress&, uint64_t) {}
    virtual void RemoveRelayRoute(const SystemAddress&) {}
    virtual bool AddRelayPair(uint64_t, const SystemAddress&, const SystemAddress&, uint32_t) { return false; }
    virtual void RemoveRelayPair(uint64_t) {}
    virtual void SetRelayRate(uint64_t) {}
};

}  // namespace RakNet
