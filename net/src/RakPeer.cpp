/*
 * Runs a protocol core between application threads and one network thread. Application calls lock
 * the mutex, change or query the core, and then wake the network thread where the change may need
 * prompt action. That thread waits on the socket and an eventfd, feeds received datagrams to the
 * core, takes out what the core wants sent and sends it after unlocking. Settings are kept apart
 * from the core, so they can be set before Startup and outlive Shutdown, which destroys the core.
 * A null core means the peer is inactive, and the calls check for it under the lock.
 */
#include "RakPeer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "Clock.h"
#include "LocalAddresses.h"

namespace RakNet {

using detail::Microseconds;
using detail::monotonicMicroseconds;

namespace {

// How often Shutdown looks whether every disconnection notification has been ACKed.
constexpr auto SHUTDOWN_POLL_INTERVAL = std::chrono::milliseconds(2);

// Joins two 32-bit draws into one 64-bit value and draws again if the result is the reserved
// all-ones pattern.
uint64_t randomGuid() {
    std::random_device device;
    for (;;) {
        const uint64_t g = uint64_t(device()) << 32 | device();
        if (g != UINT64_MAX) return g;  // all ones means "unassigned"
    }
}

// Fills the list from the front and leaves the remaining entries unassigned, which
// GetNumberOfAddresses relies on to find the end. Surplus local addresses are ignored.
wire::InternalAddresses makeInternalAddresses(uint16_t port) {
    wire::InternalAddresses list;
    list.fill(UNASSIGNED_SYSTEM_ADDRESS);
    const auto ips = detail::localIPv4Addresses();
    for (size_t i = 0; i < ips.size() && i < list.size(); ++i) {
        list[i].address = ips[i];
        list[i].port = port;
    }
    return list;
}

// Gives a view, not a copy, so the caller's buffer must stay valid for as long as the span is
// used.
std::span<const uint8_t> asBytes(const char* data, size_t length) {
    return {reinterpret_cast<const uint8_t*>(data), length};
}

}  // namespace

// The object is created with new and belongs to the caller, who hands it back through
// DestroyInstance.
RakPeerInterface* RakPeerInterface::GetInstance() { return new RakPeer(); }

void RakPeerInterface::DestroyInstance(RakPeerInterface* instance) { delete instance; }

RakPeer::RakPeer()
    : guid_(randomGuid()),
      internal_(makeInternalAddresses(0)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RakPeer::~RakPeer() {
    // Joins the network thread before the eventfd is closed, because that thread polls the
    // descriptor. Zero means no waiting and no disconnection notifications.
    Shutdown(0);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// ---------------------------------------------------------------- life cycle

StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned socketDescriptorCount, int) {
    // Held until return, so the new thread, which needs this mutex for its first pass through the
    // core, cannot touch the core before Startup has finished.
    std::lock_guard lock(mutex_);
    if (core_) return RAKNET_ALREADY_STARTED;
    if (maxConnections == 0) return INVALID_MAX_CONNECTIONS;
    if (!socketDescriptors || socketDescriptorCount != 1) return INVALID_SOCKET_DESCRIPTORS;
    const SocketDescriptor& descriptor = socketDescriptors[0];
    if (descriptor.socketFamily != AF_INET) return SOCKET_FAMILY_NOT_SUPPORTED;

    uint32_t ip = 0;  // INADDR_ANY
    // One byte longer than the source and zero-filled, so a host address that uses its whole array
    // still ends in a null.
    char host[sizeof(descriptor.hostAddress) + 1] = {};
    std::memcpy(host, descriptor.hostAddress, sizeof(descriptor.hostAddress));
    if (host[0] != '\0') {
        SystemAddress named;  // a dotted address or a host name
        if (!named.FromString(host)) return SOCKET_FAILED_TO_BIND;
        ip = named.address;
    }
    switch (socket_.open(ip, descriptor.port)) {
        case detail::UdpSocket::BindResult::Ok: break;
        case detail::UdpSocket::BindResult::AddressInUse: return SOCKET_PORT_ALREADY_IN_USE;
        case detail::UdpSocket::BindResult::Failed: return SOCKET_FAILED_TO_BIND;
    }
    // The eventfd is made in the constructor, which cannot return an error, so a failure there is
    // reported here, after giving the port back.
    if (wakeFd_ < 0) {
        socket_.close();
        return STARTUP_OTHER_FAILURE;
    }

    // Taken from the socket after binding, so the internal addresses and the core get the port
    // reported there.
    bound_ = socket_.boundAddress();
    internal_ = makeInternalAddresses(bound_.port);
    core_ = std::make_unique<detail::PeerCore>(guid_, maxConnections, bound_, internal_, settings_);

    // Both flags may still be true from an earlier Shutdown. A leftover stop_ would end the new
    // thread at once, and a leftover wakePending_ would make wake() skip its write.
    stop_ = false;
    wakePending_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Undoes the earlier steps, so IsActive stays false and Startup can be tried again.
        core_.reset();
        socket_.close();
        return FAILED_TO_CREATE_NETWORK_THREAD;
    }
    return RAKNET_STARTED;
}

bool RakPeer::IsActive() const {
    std::lock_guard lock(mutex_);
    return core_ != nullptr;
}

// With a non-zero duration, asks the core to disconnect everyone and polls until no slots are
// active and no datagrams are queued, or until the time is up. The network thread keeps running
// meanwhile, since it has to send the notifications and receive the ACKs.
void RakPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority) {
    {
        std::lock_guard lock(mutex_);
        if (!core_) return;
        if (blockDuration > 0)
            core_->disconnectAll(orderingChannel, disconnectionNotificationPriority, monotonicMicroseconds());
    }
    if (blockDuration > 0) {
        wake();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(blockDuration);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (core_->activeSlots() == 0 && !core_->hasDatagrams()) break;
            }
            std::this_thread::sleep_for(SHUTDOWN_POLL_INTERVAL);
        }
    }
    // Called without the mutex: the network thread may need it to finish its cycle, and joining
    // while holding it would deadlock.
    stopThread();
    std::lock_guard lock(mutex_);
    core_.reset();
    // With the core gone this publishes zero, so Receive returns null without locking. Packets not
    // yet fetched are lost with the core.
    publishQueueLength();
    socket_.close();
}

void RakPeer::stopThread() {
    // Set before the wake-up, so the thread finds it true once ppoll returns.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

void RakPeer::wake() {
    // Joins wake-ups together: ten Sends before the network thread next clears the flag cost one
    // write to the eventfd.
    if (wakePending_.exchange(true)) return;  // a wake-up is already on its way
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
}

// ---------------------------------------------------------------- the network thread

void RakPeer::run() {
    std::vector<detail::OutgoingDatagram> outgoing;
    Microseconds deadline{};  // run the core once at start
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stop_) {
        const Microseconds now = monotonicMicroseconds();
        fds[0].revents = fds[1].revents = 0;
        // A deadline already reached, including the zero used to force another cycle, takes the
        // other branch, which polls without waiting but still picks up ready descriptors.
        if (deadline > now) {
            timespec timeout{};
            timespec* wait = nullptr;  // no deadline: sleep until a datagram or a wake-up
            if (deadline != detail::NEVER) {
                // Splits microseconds into seconds and nanoseconds: 1,500,000 µs gives 1 s and
                // 500,000,000 ns.
                const uint64_t us = (deadline - now).count();
                timeout.tv_sec = static_cast<time_t>(us / 1'000'000);
                timeout.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
                wait = &timeout;
            }
            ::ppoll(fds, 2, wait, nullptr);
        } else {
            const timespec zero{};
            ::ppoll(fds, 2, &zero, nullptr);
        }
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd counter to zero. Without it the descriptor would stay
            // readable and ppoll would return at once every time.
            uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof(count));
        }
        // Cleared before the core runs, so a Send made after this point wakes us again.
        wakePending_ = false;
        if (stop_) break;

        // A lasting empty vector lets both sides of the choice below be references, so the
        // received burst is not copied.
        static const std::vector<detail::UdpSocket::Received> nothing;
        // POLLERR too: reading clears a pending socket error, which would otherwise keep ppoll awake.
        const auto& burst = (fds[0].revents & (POLLIN | POLLERR)) ? socket_.receiveBurst() : nothing;
        // The clock is read again because ppoll may have slept for long since the first reading.
        const Microseconds afterReceive = monotonicMicroseconds();
        {
            std::lock_guard lock(mutex_);
            for (const auto& d : burst) core_->receive(d.from, d.bytes, afterReceive);
            core_->update(afterReceive);  // ACKs for this burst leave now, not on a later cycle
            core_->takeDatagrams(outgoing);
            // Asked after receive and update, since both can change when the core next needs to
            // run.
            deadline = core_->nextDeadline();
            publishQueueLength();
        }
        uint64_t bytesOut = 0, bytesIn = 0;
        for (const auto& d : outgoing) {
            // A failed send is reported to the core as a probe that was too large. The lock is
            // taken again only for this, so application threads don't wait on the sends.
            if (!socket_.sendTo(d.to, d.bytes, d.dontFragment)) {
                std::lock_guard lock(mutex_);
                core_->probeTooLarge(d.to, monotonicMicroseconds());
                deadline = {};  // the next, smaller probe leaves on the next cycle
            }
            bytesOut += d.bytes.size();
        }
        for (const auto& d : burst) bytesIn += d.bytes.size();
        // Relaxed order is enough because these are independent totals and no other data is
        // published through them.
        datagramsSent_.fetch_add(outgoing.size(), std::memory_order_relaxed);
        bytesSent_.fetch_add(bytesOut, std::memory_order_relaxed);
        datagramsReceived_.fetch_add(burst.size(), std::memory_order_relaxed);
        bytesReceived_.fetch_add(bytesIn, std::memory_order_relaxed);
        outgoing.clear();
        // A full burst may have left datagrams in the socket, so the zero deadline makes the next
        // cycle poll without sleeping.
        if (burst.size() == detail::RECEIVE_BURST) deadline = {};  // more may be waiting
    }
}

// ---------------------------------------------------------------- settings

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed) {
    std::lock_guard lock(mutex_);
    // Stored for a later Startup and, if a core is running, applied to it as well. The other
    // setters follow the same pattern.
    settings_.maxIncoming = numberAllowed;
    if (core_) core_->setMaximumIncomingConnections(numberAllowed);
}

unsigned int RakPeer::GetMaximumIncomingConnections() const {
    std::lock_guard lock(mutex_);
    return settings_.maxIncoming;
}

void RakPeer::SetIncomingPassword(const char* passwordData, int passwordDataLength) {
    // A null pointer or a length of zero or less counts as an empty password.
    const size_t length = passwordData && passwordDataLength > 0 ? size_t(passwordDataLength) : 0;
    std::lock_guard lock(mutex_);
    settings_.setPassword(asBytes(passwordData, length));
    if (core_) core_->setIncomingPassword(settings_.password);
}

void RakPeer::SetOfflinePingResponse(const char* data, const unsigned int length) {
    std::lock_guard lock(mutex_);
    settings_.setPingResponse(asBytes(data, data ? length : 0));
    if (core_) core_->setOfflinePingResponse(settings_.pingResponse);
}

void RakPeer::SetOccasionalPing(bool doPing) {
    {
        std::lock_guard lock(mutex_);
        settings_.occasionalPing = doPing;
        if (core_) core_->setOccasionalPing(doPing);
    }
    // The network thread may be asleep until a deadline worked out under the old setting, so it
    // has to run the core again.
    wake();
}

void RakPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target) {
    {
        std::lock_guard lock(mutex_);
        // Only the unassigned address changes the stored default; a timeout for one particular
        // system goes to the core alone and is lost at Shutdown.
        if (target == UNASSIGNED_SYSTEM_ADDRESS) settings_.timeoutMs = timeMS;
        if (core_) core_->setTimeoutTime(timeMS, target);
    }
    wake();
}

TimeMS RakPeer::GetTimeoutTime(const SystemAddress target) {
    std::lock_guard lock(mutex_);
    return core_ ? core_->timeoutTime(target) : settings_.timeoutMs;
}

void RakPeer::SetUnreliableTimeout(TimeMS timeoutMS) {
    std::lock_guard lock(mutex_);
    settings_.unreliableTimeoutMs = timeoutMS;
    if (core_) core_->setUnreliableTimeout(timeoutMS);
}

void RakPeer::AllowConnectionResponseIPMigration(bool allow) {
    std::lock_guard lock(mutex_);
    settings_.allowMigration = allow;
    if (core_) core_->setAllowConnectionResponseIPMigration(allow);
}

// ---------------------------------------------------------------- connections

ConnectionAttemptResult RakPeer::Connect(const char* host, unsigned short remotePort, const char* passwordData,
                                         int passwordDataLength, PublicKey*, unsigned connectionSocketIndex,
                                         unsigned sendConnectionAttemptCount,
                                         unsigned timeBetweenSendConnectionAttemptsMS, TimeMS timeoutTime) {
    if (!host || remotePort == 0 || connectionSocketIndex != 0 || !IsActive()) return INVALID_PARAMETER;
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return CANNOT_RESOLVE_DOMAIN_NAME;  // may block: no lock
    const size_t length = passwordData && passwordDataLength > 0 ? size_t(passwordDataLength) : 0;
    ConnectionAttemptResult result;
    {
        std::lock_guard lock(mutex_);
        // Checked again because Shutdown may have run while the name was being resolved without
        // the lock.
        if (!core_) return INVALID_PARAMETER;
        result = core_->connect(target, asBytes(passwordData, length), sendConnectionAttemptCount,
                                timeBetweenSendConnectionAttemptsMS, timeoutTime, monotonicMicroseconds());
    }
    wake();
    return result;
}

void RakPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority) {
    {
        std::lock_guard lock(mutex_);
        if (!core_) return;
        core_->closeConnection(target, sendDisconnectionNotification, orderingChannel,
                               disconnectionNotificationPriority, monotonicMicroseconds());
        publishQueueLength();  // closing without notification reports ID_CONNECTION_LOST at once
    }
    wake();
}

ConnectionState RakPeer::GetConnectionState(const AddressOrGUID systemIdentifier) {
    std::lock_guard lock(mutex_);
    return core_ ? core_->connectionState(systemIdentifier) : IS_NOT_CONNECTED;
}

unsigned short RakPeer::NumberOfConnections() const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->numberOfConnections() : 0;
}

uint32_t RakPeer::Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber) {
    // Zero is also the result when the peer is inactive, so callers can treat it as nothing sent.
    if (!data || length <= 0) return 0;
    uint32_t receipt;
    {
        std::lock_guard lock(mutex_);
        if (!core_) return 0;
        receipt = core_->send(asBytes(data, size_t(length)), priority, reliability,
                              static_cast<uint8_t>(orderingChannel), systemIdentifier, broadcast,
                              forceReceiptNumber, monotonicMicroseconds());
        publishQueueLength();  // a send to ourselves lands in our own queue
    }
    if (receipt) wake();
    return receipt;
}

Packet* RakPeer::Receive() {
    // Pairs with the release store in publishQueueLength. A non-zero value is only a hint, as
    // another thread may take the packet first, so the queue is checked again under the lock.
    if (queuedPackets_.load(std::memory_order_acquire) == 0) return nullptr;
    detail::ApplicationPacket p;
    bool roomFreed = false;
    {
        std::lock_guard lock(mutex_);
        const bool got = core_ && core_->takePacket(p);
        roomFreed = got && core_->takeRoomFreed();
        publishQueueLength();
        if (!got) return nullptr;
    }
    if (roomFreed) wake();  // messages held back for room move on now
    // Built after unlocking, so allocation and copying don't hold up the network thread. The
    // caller owns the packet and its separate data array until DeallocatePacket frees both.
    auto* packet = new Packet;
    packet->systemAddress = p.from;
    packet->guid = p.guid;
    packet->length = static_cast<unsigned>(p.data.size());
    packet->bitSize = static_cast<BitSize_t>(p.data.size() * 8);
    packet->data = new unsigned char[p.data.size()];
    std::memcpy(packet->data, p.data.data(), p.data.size());
    packet->wasGeneratedLocally = p.generatedLocally;
    return packet;
}

void RakPeer::DeallocatePacket(Packet* packet) {
    if (!packet) return;
    delete[] packet->data;
    delete packet;
}

bool RakPeer::Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex) {
    if (!host || connectionSocketIndex != 0 || !IsActive()) return false;
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort)) return false;
    {
        std::lock_guard lock(mutex_);
        if (!core_) return false;
        core_->ping(target, onlyReplyOnAcceptingConnections, monotonicMicroseconds());
    }
    wake();
    return true;
}

int RakPeer::GetAveragePing(const AddressOrGUID systemIdentifier) {
    std::lock_guard lock(mutex_);
    return core_ ? core_->averagePing(systemIdentifier) : -1;
}

int RakPeer::GetLastPing(const AddressOrGUID systemIdentifier) const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->lastPing(systemIdentifier) : -1;
}

// ---------------------------------------------------------------- addresses and identity

unsigned int RakPeer::GetNumberOfAddresses() {
    std::lock_guard lock(mutex_);
    // Counts entries up to the first unassigned one. The list exists from construction, so this
    // also works before Startup.
    unsigned n = 0;
    while (n < internal_.size() && !internal_[n].IsUnassigned()) ++n;
    return n;
}

SystemAddress RakPeer::GetInternalID(const SystemAddress systemAddress, const int index) const {
    std::lock_guard lock(mutex_);
    // Answers only for this peer itself, which is named by the unassigned address.
    if (systemAddress != UNASSIGNED_SYSTEM_ADDRESS || index < 0 || size_t(index) >= internal_.size())
        return UNASSIGNED_SYSTEM_ADDRESS;
    return internal_[size_t(index)];
}

SystemAddress RakPeer::GetMyBoundAddress(const int socketIndex) {
    std::lock_guard lock(mutex_);
    // bound_ keeps its last value after Shutdown, so the core check is what stops an old address
    // from being returned.
    return core_ && socketIndex == 0 ? bound_ : UNASSIGNED_SYSTEM_ADDRESS;
}

// Needs no lock, because guid_ is const and set in the constructor.
const RakNetGUID RakPeer::GetMyGUID() const { return RakNetGUID(guid_); }

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress input) const {
    std::lock_guard lock(mutex_);
    // The unassigned address stands for this peer, so its own GUID is returned even without a
    // core.
    if (input == UNASSIGNED_SYSTEM_ADDRESS) return RakNetGUID(guid_);
    return core_ ? core_->guidFromAddress(input) : UNASSIGNED_RAKNET_GUID;
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID input) const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->addressFromGuid(input) : UNASSIGNED_SYSTEM_ADDRESS;
}

RakPeer::TrafficCounters RakPeer::GetTrafficCounters() const {
    // The four loads are separate, so counts read during traffic may come from slightly different
    // moments.
    return {datagramsSent_.load(std::memory_order_relaxed), bytesSent_.load(std::memory_order_relaxed),
            datagramsReceived_.load(std::memory_order_relaxed), bytesReceived_.load(std::memory_order_relaxed)};
}

RakNetStatistics* RakPeer::GetStatistics(const SystemAddress systemAddress, RakNetStatistics* rns) {
    std::lock_guard lock(mutex_);
    // Without a caller's buffer the result goes into a shared member, which the next such call
    // overwrites. Threads that query at the same time should each pass their own.
    RakNetStatistics* out = rns ? rns : &statistics_;
    return core_ && core_->statistics(systemAddress, *out, monotonicMicroseconds()) ? out : nullptr;
}

DropCounters RakPeer::GetDropCounters() const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->totalDrops() : DropCounters{};
}

size_t RakPeer::GetBytesHeld() const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->bytesHeld() : 0;
}

}  // namespace RakNet
