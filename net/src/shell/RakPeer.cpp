/*
 * Turns the public peer calls into work on the protocol core, which is reached only through
 * shell_. Settings go through configure, actions through command and questions through query, so
 * the lambdas here run under the shell's lock and must neither block nor call shell_ again.
 * Arguments are checked and host names resolved before that lock is taken. While no core runs,
 * commands and queries return the fallback given as their first argument, whereas settings are
 * stored for the next start. The peer's own state is its GUID and a spare statistics buffer.
 */
#include "RakPeer.h"

#include <cstring>
#include <random>

#include "Clock.h"
#include "SocketApi.h"

namespace RakNet {

using detail::monotonicMicroseconds;
using detail::PeerCore;
using detail::PeerSettings;

namespace {

// Joins two draws into 64 bits, the first shifted to the upper half, and draws again on the
// reserved value.
uint64_t randomGuid() {
    std::random_device device;
    for (;;) {
        const uint64_t g = uint64_t(device()) << 32 | device();
        if (g != UINT64_MAX) return g;  // all ones means "unassigned"
    }
}

// A view, not a copy: the caller's bytes must stay valid until the shell call that uses them
// returns.
std::span<const uint8_t> asBytes(const char* data, size_t length) {
    return {reinterpret_cast<const uint8_t*>(data), length};
}

}  // namespace

// The caller owns the new peer and ends it with DestroyInstance, which accepts null as delete
// does.
RakPeerInterface* RakPeerInterface::GetInstance() { return new RakPeer(); }

void RakPeerInterface::DestroyInstance(RakPeerInterface* instance) { delete instance; }

// The GUID is drawn once per object, so a peer that is shut down and started again keeps its
// identity.
RakPeer::RakPeer() : guid_(randomGuid()) {}

RakPeer::~RakPeer() = default;  // the shell shuts down

// ---------------------------------------------------------------- life cycle

StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned socketDescriptorCount, int) {
    if (IsActive()) return RAKNET_ALREADY_STARTED;
    if (maxConnections == 0) return INVALID_MAX_CONNECTIONS;
    // Exactly one socket is supported, which is why Connect and Ping accept only socket index 0.
    if (!socketDescriptors || socketDescriptorCount != 1) return INVALID_SOCKET_DESCRIPTORS;
    const SocketDescriptor& descriptor = socketDescriptors[0];
    if (descriptor.socketFamily != AF_INET) return SOCKET_FAMILY_NOT_SUPPORTED;

    uint32_t ip = 0;  // INADDR_ANY
    // One zeroed byte more than the field, so a hostAddress that fills its whole array is still a
    // terminated string.
    char host[sizeof(descriptor.hostAddress) + 1] = {};
    std::memcpy(host, descriptor.hostAddress, sizeof(descriptor.hostAddress));
    if (host[0] != '\0') {
        SystemAddress named;  // a dotted address or a host name
        // The lookup may block, so it is done before start takes the shell's locks. Only the
        // address is used from the result; the port comes from the descriptor.
        if (!named.FromString(host)) return SOCKET_FAILED_TO_BIND;
        ip = named.address;
    }
    return shell_.start(guid_, maxConnections, ip, descriptor.port);
}

bool RakPeer::IsActive() const { return shell_.isActive(); }

void RakPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority) {
    shell_.stop(blockDuration, orderingChannel, disconnectionNotificationPriority);
}

// ---------------------------------------------------------------- settings

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed) {
    // configure runs one of the two lambdas, never both: the first edits the stored settings when
    // no core exists, the second changes the running core. A new setting needs both, or it would
    // be lost in one of the two states. Capturing by reference is fine because the lambda runs
    // before configure returns.
    shell_.configure([&](PeerSettings& s) { s.maxIncoming = numberAllowed; },
                     [&](PeerCore& core) { core.setMaximumIncomingConnections(numberAllowed); });
}

void RakPeer::SetMaximumConnectionsPerAddress(unsigned numberAllowed) {
    shell_.configure([&](PeerSettings& s) { s.maxPerAddress = numberAllowed; },
                     [&](PeerCore& core) { core.setMaximumConnectionsPerAddress(numberAllowed); });
}

unsigned int RakPeer::GetMaximumIncomingConnections() const {
    return shell_.readSettings([](const PeerSettings& s) { return s.maxIncoming; });
}

void RakPeer::SetIncomingPassword(const char* passwordData, int passwordDataLength) {
    // Null data or a length of zero or less becomes an empty password. The test must precede the
    // cast, since -1 as size_t would be an enormous length.
    const auto password = asBytes(passwordData, passwordData && passwordDataLength > 0 ? size_t(passwordDataLength) : 0);
    shell_.configure([&](PeerSettings& s) { s.setPassword(password); },
                     [&](PeerCore& core) { core.setIncomingPassword(password); });
}

void RakPeer::SetOfflinePingResponse(const char* data, const unsigned int length) {
    // The length is unsigned here, so only null data needs the fallback to an empty response.
    const auto response = asBytes(data, data ? length : 0);
    shell_.configure([&](PeerSettings& s) { s.setPingResponse(response); },
                     [&](PeerCore& core) { core.setOfflinePingResponse(response); });
}

void RakPeer::SetOccasionalPing(bool doPing) {
    shell_.configure([&](PeerSettings& s) { s.occasionalPing = doPing; },
                     [&](PeerCore& core) { core.setOccasionalPing(doPing); });
}

void RakPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target) {
    shell_.configure(
        [&](PeerSettings& s) {
            // Without a core there is no connection to apply a per-system timeout to, so only the
            // default is stored and a call naming a target does nothing.
            if (target == UNASSIGNED_SYSTEM_ADDRESS) s.timeoutMs = timeMS;
        },
        [&](PeerCore& core) { core.setTimeoutTime(timeMS, target); });
}

TimeMS RakPeer::GetTimeoutTime(const SystemAddress target) {
    // The default is read first because query needs its fallback before it locks. Nesting
    // readSettings inside the query would lock the same non-recursive mutex twice. It is returned
    // only when no core runs; otherwise the core answers for the target.
    const TimeMS byDefault = shell_.readSettings([](const PeerSettings& s) { return s.timeoutMs; });
    return shell_.query(byDefault, [&](const PeerCore& core) { return core.timeoutTime(target); });
}

void RakPeer::SetUnreliableTimeout(TimeMS timeoutMS) {
    shell_.configure([&](PeerSettings& s) { s.unreliableTimeoutMs = timeoutMS; },
                     [&](PeerCore& core) { core.setUnreliableTimeout(timeoutMS); });
}

void RakPeer::AllowConnectionResponseIPMigration(bool allow) {
    shell_.configure([&](PeerSettings& s) { s.allowMigration = allow; },
                     [&](PeerCore& core) { core.setAllowConnectionResponseIPMigration(allow); });
}

// ---------------------------------------------------------------- connections

ConnectionAttemptResult RakPeer::Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                         int passwordDataLength, PublicKey*, unsigned connectionSocketIndex,
                                         unsigned sendConnectionAttemptCount,
                                         unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime) {
    // IsActive is only an early test, made without holding the lock afterwards. If the peer stops
    // during the lookup, command finds no core and returns INVALID_PARAMETER as well.
    if (!host || remotePort == 0 || connectionSocketIndex != 0 || !IsActive()) return INVALID_PARAMETER;
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return CANNOT_RESOLVE_DOMAIN_NAME;  // may block: no lock
    const auto password = asBytes(passwordData, passwordData && passwordDataLength > 0 ? size_t(passwordDataLength) : 0);
    // The clock is read inside the lambda, after any wait for the lock or the resolver, so the
    // core gets the time at which it really starts the attempt.
    return shell_.command(INVALID_PARAMETER, [&](PeerCore& core) {
        return core.connect(target, password, sendConnectionAttemptCount, timeBetweenSendConnectionAttemptsMS,
                            timeoutTime, monotonicMicroseconds());
    });
}

void RakPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority) {
    // Also publishes the queue: closing without notification reports ID_CONNECTION_LOST at once.
    shell_.command(false, [&](PeerCore& core) {
        // The true returned below only satisfies command, which needs a result type; it does not
        // tell whether the target was found.
        core.closeConnection(target, sendDisconnectionNotification, orderingChannel,
                             disconnectionNotificationPriority, monotonicMicroseconds());
        return true;
    });
}

// Without a core the answer is IS_NOT_CONNECTED, the same value a caller can treat as no
// connection.
ConnectionState RakPeer::GetConnectionState(const AddressOrGUID systemIdentifier) {
    return shell_.query(IS_NOT_CONNECTED, [&](const PeerCore& core) { return core.connectionState(systemIdentifier); });
}

unsigned short RakPeer::NumberOfConnections() const {
    return shell_.query<unsigned short>(0, [](const PeerCore& core) { return core.numberOfConnections(); });
}

uint32_t RakPeer::Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber) {
    // Zero means nothing was sent, as it also does when the peer is not started; the length must
    // be positive before it is cast to size_t.
    if (!data || length <= 0) return 0;
    // Read before command because inSendBatch takes the same lock that command holds while the
    // lambda runs; asking from inside would deadlock.
    const bool batching = shell_.inSendBatch();
    return shell_.command(uint32_t(0), [&](PeerCore& core) {
        const auto now = monotonicMicroseconds();
        // One clock reading serves both queuing and sending. The channel is cast through uint8_t
        // because char may be signed: -1 arrives as 255.
        const uint32_t receipt = core.send(asBytes(data, size_t(length)), priority, reliability,
                                           static_cast<uint8_t>(orderingChannel), systemIdentifier, broadcast,
                                           forceReceiptNumber, now);
        // The fast path: the datagram leaves from this thread; what cannot leave yet (the window
        // is full, a resend goes first) waits for the network thread. A send to ourselves lands
        // in our own queue, published here too. In a batch, the batch's end sends it.
        if (receipt && !batching) core.sendQueuedAtOnce(now);
        return receipt;
    });
}

// The open batch belongs to the shell and not to a thread, so commands from other threads are held
// back meanwhile too. Each begin needs its end: until then command returns without writing
// datagrams or moving the network thread's timer.
void RakPeer::BeginSendBatch() { shell_.beginSendBatch(); }
void RakPeer::EndSendBatch() { shell_.endSendBatch(); }

// Returns null when there is no packet. Otherwise the caller owns the result and must hand it to
// DeallocatePacket, which matches the separate allocations of the packet and its data.
Packet* RakPeer::Receive() {
    detail::ApplicationPacket p;
    if (!shell_.takePacket(p)) return nullptr;
    auto* packet = new Packet;
    packet->systemAddress = p.from;
    packet->guid = p.guid;
    packet->length = static_cast<unsigned>(p.data.size());
    // The core deals in whole bytes, so a packet of 5 bytes reports 40 bits.
    packet->bitSize = static_cast<BitSize_t>(p.data.size() * 8);
    packet->data = new unsigned char[p.data.size()];
    std::memcpy(packet->data, p.data.data(), p.data.size());
    packet->wasGeneratedLocally = p.generatedLocally;
    return packet;
}

void RakPeer::DeallocatePacket(Packet* packet) {
    if (!packet) return;
    // The data is freed first, while the packet that points to it still exists.
    delete[] packet->data;
    delete packet;
}

bool RakPeer::Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex) {
    if (!host || connectionSocketIndex != 0 || !IsActive()) return false;
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return false;
    // True means the ping was handed to the core, not that an answer came; false covers bad
    // arguments, a failed lookup and a peer that is not running.
    return shell_.command(false, [&](PeerCore& core) {
        core.ping(target, onlyReplyOnAcceptingConnections, monotonicMicroseconds());
        return true;
    });
}

void RakPeer::AddRelayRoute(const SystemAddress& remote, const SystemAddress& relay, uint64_t tag) {
    // Relay routes, pairs and rates are given to the running core, not to the stored settings, so
    // these calls do nothing before Startup.
    shell_.command(false, [&](PeerCore& core) {
        core.relays().addRoute(remote, relay, tag);
        return true;
    });
}

void RakPeer::RemoveRelayRoute(const SystemAddress& remote) {
    shell_.command(false, [&](PeerCore& core) {
        core.relays().removeRoute(remote);
        return true;
    });
}

bool RakPeer::AddRelayPair(uint64_t tag, const SystemAddress& a, const SystemAddress& b, uint32_t bytesPerSecond) {
    return shell_.command(false, [&](PeerCore& core) {
        // Unlike the other relay calls, this one passes on the core's own result, so false can
        // mean either a refusal by the core or a peer that is not started.
        return core.relays().addPair(tag, a, b, bytesPerSecond, monotonicMicroseconds());
    });
}

void RakPeer::RemoveRelayPair(uint64_t tag) {
    shell_.command(false, [&](PeerCore& core) {
        core.relays().removePair(tag);
        return true;
    });
}

void RakPeer::SetRelayRate(uint64_t totalBytesPerSecond) {
    shell_.command(false, [&](PeerCore& core) {
        core.relays().setTotalRate(totalBytesPerSecond);
        return true;
    });
}

int RakPeer::GetAveragePing(const AddressOrGUID systemIdentifier) {
    // -1 is the answer when the peer is not started.
    return shell_.query(-1, [&](const PeerCore& core) { return core.averagePing(systemIdentifier); });
}

int RakPeer::GetLastPing(const AddressOrGUID systemIdentifier) const {
    return shell_.query(-1, [&](const PeerCore& core) { return core.lastPing(systemIdentifier); });
}

// ---------------------------------------------------------------- addresses and identity

unsigned int RakPeer::GetNumberOfAddresses() {
    // This is the caller's own copy, so the loop below needs no lock. Counting stops at the first
    // unassigned entry: two addresses followed by empty slots give 2, and GetInternalID then takes
    // indexes 0 and 1.
    const auto internal = shell_.internalAddresses();
    unsigned n = 0;
    while (n < internal.size() && !internal[n].IsUnassigned()) ++n;
    return n;
}

SystemAddress RakPeer::GetInternalID(const SystemAddress systemAddress, const int index) const {
    const auto internal = shell_.internalAddresses();
    // Only the peer's own addresses can be asked for, by passing the unassigned address. The
    // negative test comes before the cast, which would turn -1 into a huge index.
    if (systemAddress != UNASSIGNED_SYSTEM_ADDRESS || index < 0 || size_t(index) >= internal.size())
        return UNASSIGNED_SYSTEM_ADDRESS;
    return internal[size_t(index)];
}

SystemAddress RakPeer::GetMyBoundAddress(const int socketIndex) {
    return socketIndex == 0 ? shell_.boundAddress() : UNASSIGNED_SYSTEM_ADDRESS;
}

const RakNetGUID RakPeer::GetMyGUID() const { return RakNetGUID(guid_); }

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress input) const {
    // The unassigned address stands for this peer, so its GUID is returned even before Startup,
    // without asking the core.
    if (input == UNASSIGNED_SYSTEM_ADDRESS) return RakNetGUID(guid_);
    return shell_.query(UNASSIGNED_RAKNET_GUID, [&](const PeerCore& core) { return core.guidFromAddress(input); });
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID input) const {
    return shell_.query(UNASSIGNED_SYSTEM_ADDRESS, [&](const PeerCore& core) { return core.addressFromGuid(input); });
}

TrafficCounters RakPeer::GetTrafficCounters() const { return shell_.traffic(); }

RakNetStatistics* RakPeer::GetStatistics(const SystemAddress systemAddress, RakNetStatistics* rns) {
    // Without a caller's buffer the result goes into the member, which the next such call
    // overwrites.
    RakNetStatistics* out = rns ? rns : &statistics_;
    return shell_.query<RakNetStatistics*>(nullptr, [&](const PeerCore& core) {
        // The buffer is filled under the core's lock, so the figures belong to one moment. Null
        // means the core had no statistics for the address, or that no core runs.
        return core.statistics(systemAddress, *out, monotonicMicroseconds()) ? out : nullptr;
    });
}

DropCounters RakPeer::GetDropCounters() const {
    return shell_.query(DropCounters{}, [](const PeerCore& core) { return core.totalDrops(); });
}

void RakPeer::SetPromptness(const Promptness& promptness) { shell_.setPromptness(promptness); }

size_t RakPeer::GetBytesHeld() const {
    return shell_.query<size_t>(0, [](const PeerCore& core) { return core.bytesHeld(); });
}

}  // namespace RakNet
