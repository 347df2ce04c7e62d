#include "CoreShell.h"

#include <algorithm>
#include <chrono>

#include "Clock.h"
#include "LocalAddresses.h"

namespace RakNet::detail {

namespace {

// How often stop looks whether every disconnection notification has been ACKed.
constexpr auto SHUTDOWN_POLL_INTERVAL = std::chrono::milliseconds(2);
// A timer due within this long whose deadline has moved later is set again from the
// application's thread; one due later is left to fire early (see finishCoreWork). A few
// milliseconds: a 60 Hz game comes back within a frame, a poller within a millisecond.
constexpr Microseconds TIMER_PUT_OFF_HORIZON = std::chrono::milliseconds(5);

wire::InternalAddresses makeInternalAddresses(uint16_t port) {
    wire::InternalAddresses list;
    list.fill(UNASSIGNED_SYSTEM_ADDRESS);
    const auto ips = localIPv4Addresses();
    for (size_t i = 0; i < ips.size() && i < list.size(); ++i) {
        list[i].address = ips[i];
        list[i].port = port;
    }
    return list;
}

}  // namespace

CoreShell::CoreShell() : internal_(makeInternalAddresses(0)) {
    settings_.ackDelay = promptness_.ackDelay;
    settings_.sendPolicy = promptness_.sendPolicy;
}

CoreShell::~CoreShell() { stop(0, 0, LOW_PRIORITY); }

// ---------------------------------------------------------------- life cycle

StartupResult CoreShell::start(uint64_t guid, unsigned maxConnections, uint32_t ipHostOrder, uint16_t port) {
    std::scoped_lock lock(receiveMutex_, mutex_, sendMutex_);
    if (core_) return RAKNET_ALREADY_STARTED;
    switch (socket_.open(ipHostOrder, port)) {
        case UdpSocket::BindResult::Ok: break;
        case UdpSocket::BindResult::AddressInUse: return SOCKET_PORT_ALREADY_IN_USE;
        case UdpSocket::BindResult::Failed: return SOCKET_FAILED_TO_BIND;
    }
    if (!timer_.usable() || !grace_.usable()) {
        socket_.close();
        return STARTUP_OTHER_FAILURE;
    }

    bound_ = socket_.boundAddress();
    internal_ = makeInternalAddresses(bound_.port);
    settings_.secret = randomSecretKey();
    core_ = std::make_unique<PeerCore>(guid, maxConnections, bound_, internal_, settings_);

    stop_ = false;
    appReadingUntil_ = Microseconds{};
    promptReads_ = false;
    appReads_ = {};
    acksOwedToReads_ = false;
    sendBatchOpen_ = false;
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

void CoreShell::stop(unsigned blockDuration, uint8_t channel, PacketPriority priority) {
    {
        std::lock_guard lock(mutex_);
        if (!core_) return;
        if (blockDuration > 0) {
            core_->disconnectAll(channel, priority, monotonicMicroseconds());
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
    settings_ = core_->settings();  // for the next start
    core_.reset();
    publishQueueLength();
    socket_.close();
    timer_.disarm();
    timerAt_ = NEVER;
}

void CoreShell::stopThread() {
    {
        // Under the core's lock, which every re-arming holds: from here on armTimer fires at
        // once, so no application thread's Send or Receive can put this wake-up off (or disarm
        // the timer of a core with nothing left to do) before the thread has seen stop_.
        std::lock_guard lock(mutex_);
        stop_ = true;
        timer_.fireAfter({});
    }
    if (thread_.joinable()) thread_.join();
}

bool CoreShell::isActive() const {
    std::lock_guard lock(mutex_);
    return core_ != nullptr;
}

wire::InternalAddresses CoreShell::internalAddresses() const {
    std::lock_guard lock(mutex_);
    return internal_;
}

SystemAddress CoreShell::boundAddress() const {
    std::lock_guard lock(mutex_);
    return core_ ? bound_ : UNASSIGNED_SYSTEM_ADDRESS;
}

TrafficCounters CoreShell::traffic() const {
    return {datagramsSent_.load(std::memory_order_relaxed), bytesSent_.load(std::memory_order_relaxed),
            datagramsReceived_.load(std::memory_order_relaxed), bytesReceived_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------- the core's work

void CoreShell::armTimer(Microseconds at) {
    if (stop_) at = {};  // stopping: the network thread must wake to see it (stopThread)
    timerAt_ = at;
    if (at == NEVER) {
        timer_.disarm();
        return;
    }
    const Microseconds now = monotonicMicroseconds();
    timer_.fireAfter(at > now ? at - now : Microseconds{});
}

void CoreShell::finishCoreWork(std::unique_lock<std::mutex>& core, std::vector<OutgoingDatagram>& out, bool rearm) {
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

void CoreShell::feedBurst(const std::vector<UdpSocket::Received>& burst, Microseconds now) {
    uint64_t bytes = 0;
    for (const auto& d : burst) {
        core_->receive(d.from, d.bytes, now);
        bytes += d.bytes.size();
    }
    core_->countOversize(socket_.takeTruncated());
    datagramsReceived_.fetch_add(burst.size(), std::memory_order_relaxed);
    bytesReceived_.fetch_add(bytes, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- the application's thread

bool CoreShell::takePacket(ApplicationPacket& out) {
    if (queuedPackets_.load(std::memory_order_acquire) == 0) takeWaitingDatagrams();
    if (queuedPackets_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    const bool got = core_ && core_->takePacket(out);
    // Room freed in a full queue: the messages held back for it move on in the network
    // thread's next update, now.
    if (got && core_->takeRoomFreed()) armTimer({});
    publishQueueLength();
    return got;
}

void CoreShell::takeWaitingDatagrams() {
    std::unique_lock reading(receiveMutex_, std::try_to_lock);
    if (!reading) {
        // The network thread is reading. What it reads is in the queue once it lets go (it
        // publishes the queue first): waiting for that beats missing it until the next read.
        reading.lock();
        if (queuedPackets_.load(std::memory_order_acquire) > 0) return;
    }
    if (!socket_.isOpen()) return;  // not started
    noteApplicationRead(monotonicMicroseconds());
    const auto& burst = socket_.receiveBurst();
    if (burst.empty() && !socket_.hasTruncated()) {
        if (acksOwedToReads_) sendAcksOwedToReads();
        return;
    }
    const Microseconds now = monotonicMicroseconds();
    std::unique_lock lock(mutex_);
    if (!core_) return;
    feedBurst(burst, now);
    acksOwedToReads_ = promptness_.acksWhenReadsEnd;
    reading.unlock();  // only now: the burst's bytes live in the socket's buffers
    // What is due at once (a NAK for a gap, the ACK of a second datagram) leaves from here too
    // rather than from a network thread woken for it; so do answers to offline messages. The
    // waiting ACKs go when this read ends; the rest is the network thread's, when it is due.
    if (promptness_.acksWhenReadsEnd && core_->nextDeadline() <= now) core_->update(now);
    std::vector<OutgoingDatagram> out;
    finishCoreWork(lock, out, false);
}

void CoreShell::sendAcksOwedToReads() {
    acksOwedToReads_ = false;
    std::unique_lock lock(mutex_);
    if (!core_ || !core_->sendAcksNow(monotonicMicroseconds())) return;  // they went with a send
    // The timer set for these ACKs is put off now: a system call, not a network thread woken
    // for nothing.
    std::vector<OutgoingDatagram> out;
    finishCoreWork(lock, out, true);
}

void CoreShell::noteApplicationRead(Microseconds readAt) {
    const auto reads =
        appReads_.onRead(readAt, datagramsReceived_.load(std::memory_order_relaxed), promptness_.sparseDatagramsAtOnce);
    if (reads.leaveSocket) appReadingUntil_.store(readAt + reads.grace, std::memory_order_relaxed);
    if (reads.setGraceTimer) grace_.fireAfter(reads.grace);
}

void CoreShell::beginSendBatch() {
    std::lock_guard lock(mutex_);
    sendBatchOpen_ = core_ != nullptr;
}

void CoreShell::endSendBatch() {
    std::unique_lock lock(mutex_);
    if (!sendBatchOpen_) return;
    sendBatchOpen_ = false;
    if (!core_) return;
    core_->sendQueuedAtOnce(monotonicMicroseconds());
    std::vector<OutgoingDatagram> out;
    finishCoreWork(lock, out, false);
}

void CoreShell::setPromptness(const Promptness& promptness) {
    std::scoped_lock lock(receiveMutex_, mutex_);
    promptness_ = promptness;
    if (!core_) {
        settings_.sendPolicy = promptness.sendPolicy;
        settings_.ackDelay = promptness.ackDelay;
        return;
    }
    core_->setSendPolicy(promptness.sendPolicy);
    core_->setAckDelay(promptness.ackDelay);
}

// ---------------------------------------------------------------- the network thread

void CoreShell::run() {
    std::vector<OutgoingDatagram> outgoing;
    bool moreWaiting = false;  // the last read filled a whole burst
    while (!stop_) {
        const Microseconds now = monotonicMicroseconds();
        const Microseconds appReadingUntil = appReadingUntil_.load(std::memory_order_relaxed);
        const bool appReading = now < appReadingUntil && !promptReads_.load(std::memory_order_relaxed);
        // While the application reads the socket, only the timers wake us: the core's, and
        // the grace timer, which fires once the application has stopped reading.
        const bool secondReady = waitForTimers(timer_, appReading ? &grace_ : nullptr, &socket_, moreWaiting);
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
        feedBurst(burst, afterReceive);
        moreWaiting = burst.size() == RECEIVE_BURST;
        const bool readSome = !burst.empty();
        publishQueueLength();  // before an application waiting for the socket looks
        reading.unlock();  // only now: the burst's bytes live in the socket's buffers
        core_->update(afterReceive);
        if (promptness_.acksWhenReadsEnd && readSome) core_->sendAcksNow(afterReceive);
        // Re-armed even when unchanged: setting the timer also clears its expiry.
        finishCoreWork(lock, outgoing, true);
    }
}

}  // namespace RakNet::detail
