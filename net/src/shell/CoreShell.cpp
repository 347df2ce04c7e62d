#include "CoreShell.h"

#include <algorithm>
#include <chrono>

#include "Clock.h"
#include "LocalAddresses.h"

namespace RakNet::detail {

namespace {

// How often stop looks whether every disconnection notification has been ACKed.
constexpr auto SHUTDOWN_POLL_INTERVAL = std::chrono::milliseconds(2);
// ACKs wait up to this long to go along with data or with other ACKs. Longer than a 60 Hz
// frame, so the ACKs of what a game reads in one frame leave with what it sends in the next
// instead of on their own (RakNet waits up to 10 ms); far below any retransmission timeout.
constexpr Microseconds ACK_DELAY = std::chrono::milliseconds(20);
// While the application reads the socket itself, the network thread leaves the socket to it
// for three times the longest recent gap between the application's reads (an application
// that comes back every frame keeps it), within these bounds: the shortest hand-back after a
// busy poller stops, and the longest that datagrams wait once the application stops reading.
constexpr uint64_t APP_READING_GAPS = 3;
constexpr Microseconds MIN_APP_READING_GRACE = std::chrono::milliseconds(5);
constexpr Microseconds MAX_APP_READING_GRACE = std::chrono::milliseconds(50);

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

CoreShell::CoreShell() : internal_(makeInternalAddresses(0)) {}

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
    settings_.ackDelay = ACK_DELAY;
    settings_.secret = randomSecretKey();
    core_ = std::make_unique<PeerCore>(guid, maxConnections, bound_, internal_, settings_);

    stop_ = false;
    appReadingUntil_ = Microseconds{};
    promptReads_ = false;
    lastAppRead_ = {};
    appReadGap_ = {};
    graceArmedUntil_ = {};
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
    armTimer(NEVER);
}

void CoreShell::stopThread() {
    stop_ = true;
    timer_.fireAfter({});  // at once; the thread sees stop_ after any re-arming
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
    if (rearm || at != timerAt_) armTimer(at);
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
    if (!reading || !socket_.isOpen()) return;  // the network thread is reading, or not started
    noteApplicationRead(monotonicMicroseconds());
    const auto& burst = socket_.receiveBurst();
    if (burst.empty() && !socket_.hasTruncated()) return;
    const Microseconds now = monotonicMicroseconds();
    std::unique_lock lock(mutex_);
    if (!core_) return;
    feedBurst(burst, now);
    reading.unlock();  // only now: the burst's bytes live in the socket's buffers
    // Answers to offline messages leave from here; whatever the connections now owe (ACKs,
    // replies, data the window allows) is the network thread's, when it is due.
    std::vector<OutgoingDatagram> out;
    finishCoreWork(lock, out, false);
}

void CoreShell::noteApplicationRead(Microseconds readAt) {
    // The longest recent gap: up at once to a longer one, down by an eighth per shorter one.
    const Microseconds gap = lastAppRead_ != Microseconds{} && readAt > lastAppRead_ ? readAt - lastAppRead_ : Microseconds{};
    appReadGap_ = gap > appReadGap_ ? gap : appReadGap_ - (appReadGap_ - gap) / 8;
    lastAppRead_ = readAt;
    const Microseconds grace = std::clamp(APP_READING_GAPS * appReadGap_, MIN_APP_READING_GRACE, MAX_APP_READING_GRACE);
    appReadingUntil_.store(readAt + grace, std::memory_order_relaxed);
    // The network thread's grace timer follows, set again only once it would fire a quarter
    // of the grace early: one system call a frame for a game, a few a millisecond at most.
    if (readAt + grace > graceArmedUntil_ + grace / 4) {
        grace_.fireAfter(grace);
        graceArmedUntil_ = readAt + grace;
    }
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
        reading.unlock();  // only now: the burst's bytes live in the socket's buffers
        core_->update(afterReceive);
        // Re-armed even when unchanged: setting the timer also clears its expiry.
        finishCoreWork(lock, outgoing, true);
    }
}

}  // namespace RakNet::detail
