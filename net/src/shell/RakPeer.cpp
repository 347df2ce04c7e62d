#include "RakPeer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "Clock.h"
#include "LocalAddresses.h"
#include "SocketApi.h"

namespace RakNet {

using detail::Microseconds;
using detail::monotonicMicroseconds;

namespace {

// How often Shutdown looks whether every disconnection notification has been ACKed.
constexpr auto SHUTDOWN_POLL_INTERVAL = std::chrono::milliseconds(2);
// A timer due within this long whose deadline has moved later is set again from the
// application's thread; one due later is left to fire early (see finishCoreWork). A few
// milliseconds: a 60 Hz game comes back within a frame, a poller within a millisecond.
constexpr Microseconds TIMER_PUT_OFF_HORIZON = std::chrono::milliseconds(5);
uint64_t randomGuid() {
    std::random_device device;
    for (;;) {
        const uint64_t g = uint64_t(device()) << 32 | device();
        if (g != UINT64_MAX) return g;  // all ones means "unassigned"
    }
}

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

std::span<const uint8_t> asBytes(const char* data, size_t length) {
    return {reinterpret_cast<const uint8_t*>(data), length};
}

}  // namespace

RakPeerInterface* RakPeerInterface::GetInstance() { return new RakPeer(); }

void RakPeerInterface::DestroyInstance(RakPeerInterface* instance) { delete instance; }

RakPeer::RakPeer()
    : guid_(randomGuid()),
      internal_(makeInternalAddresses(0)) {
    settings_.ackDelay = promptness_.ackDelay;
    settings_.tailLossProbe = promptness_.tailLossProbe;
}

RakPeer::~RakPeer() { Shutdown(0); }

// ---------------------------------------------------------------- life cycle

StartupResult RakPeer::Startup(unsigned int maxConnections, SocketDescriptor* socketDescriptors,
                               unsigned socketDescriptorCount, int) {
    std::scoped_lock lock(receiveMutex_, mutex_, sendMutex_);
    if (core_) return RAKNET_ALREADY_STARTED;
    if (maxConnections == 0) return INVALID_MAX_CONNECTIONS;
    if (!socketDescriptors || socketDescriptorCount != 1) return INVALID_SOCKET_DESCRIPTORS;
    const SocketDescriptor& descriptor = socketDescriptors[0];
    if (descriptor.socketFamily != AF_INET) return SOCKET_FAMILY_NOT_SUPPORTED;

    uint32_t ip = 0;  // INADDR_ANY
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
    if (!timer_.usable() || !grace_.usable()) {
        socket_.close();
        return STARTUP_OTHER_FAILURE;
    }

    bound_ = socket_.boundAddress();
    internal_ = makeInternalAddresses(bound_.port);
    core_ = std::make_unique<detail::PeerCore>(guid_, maxConnections, bound_, internal_, settings_);

    stop_ = false;
    appReadingUntil_ = Microseconds{};
    promptReads_ = false;
    appReads_ = {};
    armTimer({});  // the network thread's first cycle runs at once
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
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

void RakPeer::Shutdown(unsigned int blockDuration, unsigned char orderingChannel,
                       PacketPriority disconnectionNotificationPriority) {
    {
        std::lock_guard lock(mutex_);
        if (!core_) return;
        if (blockDuration > 0) {
            core_->disconnectAll(orderingChannel, disconnectionNotificationPriority, monotonicMicroseconds());
            armTimer({});
        }
    }
    if (blockDuration > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(blockDuration);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (core_->activeSlots() == 0 && !core_->hasDatagrams()) break;
            }
            std::this_thread::sleep_for(SHUTDOWN_POLL_INTERVAL);
        }
    }
    stopThread();
    std::scoped_lock lock(receiveMutex_, mutex_, sendMutex_);
    core_.reset();
    sendBatchOpen_ = false;
    publishQueueLength();
    socket_.close();
    armTimer(detail::NEVER);
}

void RakPeer::stopThread() {
    stop_ = true;
    timer_.fireAfter({});  // at once; the thread sees stop_ after any re-arming
    if (thread_.joinable()) thread_.join();
}

void RakPeer::armTimer(Microseconds at) {
    timerAt_ = at;
    if (at == detail::NEVER) {
        timer_.disarm();
        return;
    }
    const Microseconds now = monotonicMicroseconds();
    timer_.fireAfter(at > now ? at - now : Microseconds{});
}

void RakPeer::finishCoreWork(std::unique_lock<std::mutex>& core, std::vector<detail::OutgoingDatagram>& out,
                             bool rearm) {
    core_->takeDatagrams(out);
    Microseconds at = core_->nextDeadline();
    // A handshake or a new connection's first pings: the network thread reads the socket
    // at once again, woken now if it has left the socket to the application.
    const bool prompt = core_->wantsPromptReads();
    if (prompt != promptReads_.load(std::memory_order_relaxed)) {
        promptReads_.store(prompt, std::memory_order_relaxed);
        if (prompt) at = {};
    }
    // From the application's threads the timer is brought forward, but put off only when it
    // is about to fire: a deadline that moved later (an ACK that went along with data, a
    // probe ended by an ACK) costs a system call when it matters, not one for every Send
    // and Receive, nor a network thread woken for nothing.
    if (rearm || at < timerAt_ || (at > timerAt_ && timerAt_ < monotonicMicroseconds() + TIMER_PUT_OFF_HORIZON))
        armTimer(at);
    publishQueueLength();
    if (out.empty()) {
        core.unlock();
        return;
    }
    std::vector<SystemAddress> tooLarge;  // connection probes larger than the path: rare
    {
        std::lock_guard sending(sendMutex_);
        core.unlock();
        uint64_t bytes = 0;
        wireBatch_.clear();
        for (const auto& d : out) {
            wireBatch_.push_back({d.to, d.bytes, d.dontFragment});
            bytes += d.bytes.size();
        }
        socket_.sendBatch(wireBatch_, tooLarge);
        datagramsSent_.fetch_add(out.size(), std::memory_order_relaxed);
        bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
    }
    out.clear();
    if (tooLarge.empty()) return;
    // The kernel knows the path is smaller: the next smaller probe leaves at once, from the
    // network thread, instead of after the request interval.
    core.lock();
    if (core_) {
        const Microseconds now = monotonicMicroseconds();
        for (const SystemAddress& to : tooLarge) core_->probeTooLarge(to, now);
        armTimer({});
    }
    core.unlock();
}

void RakPeer::takeWaitingDatagrams() {
    std::unique_lock reading(receiveMutex_, std::try_to_lock);
    if (!reading) {
        // The network thread is reading. What it reads is in the queue once it lets go (it
        // publishes the queue first): waiting for that beats missing it until the next read.
        reading.lock();
        if (queuedPackets_.load(std::memory_order_acquire) > 0) return;
    }
    if (!socket_.isOpen()) return;  // not started
    const Microseconds readAt = monotonicMicroseconds();
    const auto reads = appReads_.onRead(readAt, datagramsReceived_.load(std::memory_order_relaxed),
                                        promptness_.sparseDatagramsAtOnce);
    if (reads.leaveSocket) appReadingUntil_.store(readAt + reads.grace, std::memory_order_relaxed);
    if (reads.setGraceTimer) grace_.fireAfter(reads.grace);
    const auto& burst = socket_.receiveBurst();
    if (burst.empty()) {
        if (acksOwedToReads_) sendAcksOwedToReads();
        return;
    }
    const Microseconds now = monotonicMicroseconds();
    uint64_t bytes = 0;
    std::unique_lock lock(mutex_);
    if (!core_) return;
    for (const auto& d : burst) {
        core_->receive(d.from, d.bytes, now);
        bytes += d.bytes.size();
    }
    datagramsReceived_.fetch_add(burst.size(), std::memory_order_relaxed);
    bytesReceived_.fetch_add(bytes, std::memory_order_relaxed);
    acksOwedToReads_ = promptness_.acksWhenReadsEnd;
    reading.unlock();  // only now: the burst's bytes live in the socket's buffers
    // What is due at once (a NAK for a gap, the ACK of a second datagram) leaves from here too
    // rather than from a network thread woken for it; so do answers to offline messages. The
    // waiting ACKs go when this read ends; the rest is the network thread's, when it is due.
    if (promptness_.acksWhenReadsEnd && core_->nextDeadline() <= now) core_->update(now);
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
}

void RakPeer::sendAcksOwedToReads() {
    acksOwedToReads_ = false;
    std::unique_lock lock(mutex_);
    if (!core_ || !core_->sendAcksNow(monotonicMicroseconds())) return;  // they went with a send
    // The timer set for these ACKs is put off now: a system call, not a network thread woken
    // for nothing.
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out, true);
}

// ---------------------------------------------------------------- the network thread

void RakPeer::run() {
    std::vector<detail::OutgoingDatagram> outgoing;
    bool moreWaiting = false;  // the last read filled a whole burst
    while (!stop_) {
        const Microseconds now = monotonicMicroseconds();
        const Microseconds appReadingUntil = appReadingUntil_.load(std::memory_order_relaxed);
        const bool appReading = now < appReadingUntil && !promptReads_.load(std::memory_order_relaxed);
        // While the application reads the socket, only the timers wake us: the core's, and
        // the grace timer, which fires once the application has stopped reading.
        const bool secondReady = detail::waitForTimers(timer_, appReading ? &grace_ : nullptr, &socket_, moreWaiting);
        if (stop_) break;
        if (appReading && secondReady) {
            grace_.clear();
            // Fired before the end (the application sets it a little short): follow the end.
            const Microseconds end = appReadingUntil_.load(std::memory_order_relaxed);
            const Microseconds t = monotonicMicroseconds();
            if (end > t) grace_.fireAfter(end - t);
        }

        // Always read: cheap when nothing waits, and it keeps ACKs and pings prompt even while
        // the application reads the socket only once a frame.
        std::unique_lock reading(receiveMutex_);
        const auto& burst = socket_.receiveBurst();
        const Microseconds afterReceive = monotonicMicroseconds();
        std::unique_lock lock(mutex_);
        uint64_t bytesIn = 0;
        for (const auto& d : burst) {
            core_->receive(d.from, d.bytes, afterReceive);
            bytesIn += d.bytes.size();
        }
        moreWaiting = burst.size() == detail::RECEIVE_BURST;
        const bool readSome = !burst.empty();
        datagramsReceived_.fetch_add(burst.size(), std::memory_order_relaxed);
        bytesReceived_.fetch_add(bytesIn, std::memory_order_relaxed);
        publishQueueLength();      // before an application waiting for the socket looks
        reading.unlock();  // only now: the burst's bytes live in the socket's buffers
        core_->update(afterReceive);
        if (promptness_.acksWhenReadsEnd && readSome) core_->sendAcksNow(afterReceive);
        // Re-armed even when unchanged: setting the timer also clears its expiry.
        finishCoreWork(lock, outgoing, true);
    }
}

// ---------------------------------------------------------------- settings

void RakPeer::SetMaximumIncomingConnections(unsigned short numberAllowed) {
    std::lock_guard lock(mutex_);
    settings_.maxIncoming = numberAllowed;
    if (core_) core_->setMaximumIncomingConnections(numberAllowed);
}

unsigned int RakPeer::GetMaximumIncomingConnections() const {
    std::lock_guard lock(mutex_);
    return settings_.maxIncoming;
}

void RakPeer::SetIncomingPassword(const char* passwordData, int passwordDataLength) {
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
    std::unique_lock lock(mutex_);
    settings_.occasionalPing = doPing;
    if (!core_) return;
    core_->setOccasionalPing(doPing);
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
}

void RakPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target) {
    std::unique_lock lock(mutex_);
    if (target == UNASSIGNED_SYSTEM_ADDRESS) settings_.timeoutMs = timeMS;
    if (!core_) return;
    core_->setTimeoutTime(timeMS, target);
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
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
    std::unique_lock lock(mutex_);
    if (!core_) return INVALID_PARAMETER;
    const ConnectionAttemptResult result =
        core_->connect(target, asBytes(passwordData, length), sendConnectionAttemptCount,
                       timeBetweenSendConnectionAttemptsMS, timeoutTime, monotonicMicroseconds());
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
    return result;
}

void RakPeer::CloseConnection(const AddressOrGUID target, bool sendDisconnectionNotification,
                              unsigned char orderingChannel, PacketPriority disconnectionNotificationPriority) {
    std::unique_lock lock(mutex_);
    if (!core_) return;
    core_->closeConnection(target, sendDisconnectionNotification, orderingChannel,
                           disconnectionNotificationPriority, monotonicMicroseconds());
    // Also publishes the queue: closing without notification reports ID_CONNECTION_LOST at once.
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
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
    if (!data || length <= 0) return 0;
    std::unique_lock lock(mutex_);
    if (!core_) return 0;
    const Microseconds now = monotonicMicroseconds();
    const uint32_t receipt = core_->send(asBytes(data, size_t(length)), priority, reliability,
                                         static_cast<uint8_t>(orderingChannel), systemIdentifier, broadcast,
                                         forceReceiptNumber, now);
    if (!receipt) return 0;
    if (sendBatchOpen_) {  // EndSendBatch writes it
        publishQueueLength();
        return receipt;
    }
    // The fast path: the datagram leaves from this thread; what cannot leave yet (the window
    // is full, a resend goes first) waits for the network thread. A send to ourselves lands
    // in our own queue, published here too.
    core_->sendQueuedAtOnce(now);
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
    return receipt;
}

void RakPeer::BeginSendBatch() {
    std::lock_guard lock(mutex_);
    sendBatchOpen_ = core_ != nullptr;
}

void RakPeer::EndSendBatch() {
    std::unique_lock lock(mutex_);
    if (!sendBatchOpen_) return;
    sendBatchOpen_ = false;
    if (!core_) return;
    core_->sendQueuedAtOnce(monotonicMicroseconds());
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
}

Packet* RakPeer::Receive() {
    if (queuedPackets_.load(std::memory_order_acquire) == 0) takeWaitingDatagrams();
    if (queuedPackets_.load(std::memory_order_acquire) == 0) return nullptr;
    detail::ApplicationPacket p;
    {
        std::lock_guard lock(mutex_);
        const bool got = core_ && core_->takePacket(p);
        // Room freed in a full queue: the messages held back for it move on in the network
        // thread's next update, now.
        if (got && core_->takeRoomFreed()) armTimer({});
        publishQueueLength();
        if (!got) return nullptr;
    }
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
    std::unique_lock lock(mutex_);
    if (!core_) return false;
    core_->ping(target, onlyReplyOnAcceptingConnections, monotonicMicroseconds());
    std::vector<detail::OutgoingDatagram> out;
    finishCoreWork(lock, out);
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
    unsigned n = 0;
    while (n < internal_.size() && !internal_[n].IsUnassigned()) ++n;
    return n;
}

SystemAddress RakPeer::GetInternalID(const SystemAddress systemAddress, const int index) const {
    std::lock_guard lock(mutex_);
    if (systemAddress != UNASSIGNED_SYSTEM_ADDRESS || index < 0 || size_t(index) >= internal_.size())
        return UNASSIGNED_SYSTEM_ADDRESS;
    return internal_[size_t(index)];
}

SystemAddress RakPeer::GetMyBoundAddress(const int socketIndex) {
    std::lock_guard lock(mutex_);
    return core_ && socketIndex == 0 ? bound_ : UNASSIGNED_SYSTEM_ADDRESS;
}

const RakNetGUID RakPeer::GetMyGUID() const { return RakNetGUID(guid_); }

RakNetGUID RakPeer::GetGuidFromSystemAddress(const SystemAddress input) const {
    std::lock_guard lock(mutex_);
    if (input == UNASSIGNED_SYSTEM_ADDRESS) return RakNetGUID(guid_);
    return core_ ? core_->guidFromAddress(input) : UNASSIGNED_RAKNET_GUID;
}

SystemAddress RakPeer::GetSystemAddressFromGuid(const RakNetGUID input) const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->addressFromGuid(input) : UNASSIGNED_SYSTEM_ADDRESS;
}

TrafficCounters RakPeer::GetTrafficCounters() const {
    return {datagramsSent_.load(std::memory_order_relaxed), bytesSent_.load(std::memory_order_relaxed),
            datagramsReceived_.load(std::memory_order_relaxed), bytesReceived_.load(std::memory_order_relaxed)};
}

RakNetStatistics* RakPeer::GetStatistics(const SystemAddress systemAddress, RakNetStatistics* rns) {
    std::lock_guard lock(mutex_);
    RakNetStatistics* out = rns ? rns : &statistics_;
    return core_ && core_->statistics(systemAddress, *out, monotonicMicroseconds()) ? out : nullptr;
}

DropCounters RakPeer::GetDropCounters() const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->totalDrops() : DropCounters{};
}

void RakPeer::SetPromptness(const Promptness& promptness) {
    std::scoped_lock lock(receiveMutex_, mutex_);
    promptness_ = promptness;
    settings_.tailLossProbe = promptness.tailLossProbe;
    settings_.ackDelay = promptness.ackDelay;
    if (!core_) return;
    core_->setTailLossProbe(promptness.tailLossProbe);
    core_->setAckDelay(promptness.ackDelay);
}

size_t RakPeer::GetBytesHeld() const {
    std::lock_guard lock(mutex_);
    return core_ ? core_->bytesHeld() : 0;
}

}  // namespace RakNet
