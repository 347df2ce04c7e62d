#pragma once

// The protocol core between one UDP socket and one network thread: RakPeer's engine.
//
// The common path needs no hand-off to the network thread. A command (a Send) writes its
// datagram on the caller's thread when nothing has to go before it and the congestion window
// allows; a packet asked for when none waits is read from the socket on the caller's thread.
// The network thread owns the timers: resends, delayed ACKs, keep-alives, pings, handshakes.
// It sleeps in a WaitTimer set to the core's next deadline, and on the socket too unless the
// application has been reading it lately: then it leaves the socket to the application, wakes
// only for its timers (reading the socket then too) and takes the socket back on a second
// timer once the application stops. An application that reads seldom and gets few datagrams
// (a game client) keeps it on the socket all the same (ApplicationReads.h). Handshakes and a
// new connection's first pings keep it on the socket, so their replies and clock samples are
// not delayed.
//
// Locks, always taken in this order, each held briefly and never while waiting:
//   receiveMutex_  socket reads and their buffers, until the core has taken the datagrams;
//   mutex_         the core, the settings while there is none, the timer's bookkeeping;
//   sendMutex_     socket writes: taken before mutex_ is given up, so datagrams reach the
//                  wire in the order the core numbered them, whichever thread writes them.
// start and stop take all three, so the socket opens and closes under every one.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ApplicationReads.h"
#include "InternalMessages.h"
#include "PeerCore.h"
#include "RakNetTypes.h"
#include "SendPolicy.h"
#include "UdpSocket.h"
#include "WaitTimer.h"

namespace RakNet::detail {

// How promptly the peer answers what arrives; the defaults are what it does. The benchmarks
// set older ways beside it, to measure each part.
struct Promptness {
    SendPolicy sendPolicy;  // the tail-loss probe and repair copies (SendPolicy.h)
    // ACKs leave when a read ends: right after the network thread's, and when the
    // application's Receive finds nothing more to read (with its sends, if sooner).
    bool acksWhenReadsEnd = true;
    // The longest an ACK waits otherwise (ReliabilityLayer::setAckDelay): an application that
    // stops reading midway. Far below any retransmission timeout.
    Microseconds ackDelay = std::chrono::milliseconds(20);
    // The network thread takes every datagram as it comes while they are few and the
    // application reads seldom (ApplicationReads.h says when).
    bool sparseDatagramsAtOnce = true;
};

class CoreShell {
public:
    CoreShell();
    ~CoreShell();
    CoreShell(const CoreShell&) = delete;
    CoreShell& operator=(const CoreShell&) = delete;

    // Binds the socket (ipHostOrder 0: every interface) and starts a core and the thread.
    StartupResult start(uint64_t guid, unsigned maxConnections, uint32_t ipHostOrder, uint16_t port);
    // Without blockDuration at once; with it, every connection is sent a disconnection
    // notification first, and the call waits up to blockDuration ms for them to be ACKed.
    void stop(unsigned blockDuration, uint8_t channel, PacketPriority priority);

    // f(const PeerCore&) under the core's lock; `otherwise` when not started.
    template <typename R, typename F>
    R query(R otherwise, F&& f) const {
        std::lock_guard lock(mutex_);
        return core_ ? f(static_cast<const PeerCore&>(*core_)) : otherwise;
    }
    // f(const PeerSettings&) on the settings in force: the core's while it runs.
    template <typename F>
    auto readSettings(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(core_ ? core_->settings() : settings_);
    }
    // f(PeerCore&) under the core's lock, then what the core made goes out and the network
    // thread's timer follows its next deadline; `otherwise` when not started.
    template <typename R, typename F>
    R command(R otherwise, F&& f) {
        std::unique_lock lock(mutex_);
        if (!core_) return otherwise;
        const R result = f(*core_);
        if (sendBatchOpen_) {  // endSendBatch writes what the calls made
            publishQueueLength();
            return result;
        }
        std::vector<OutgoingDatagram> out;
        finishCoreWork(lock, out, false);
        return result;
    }
    // A batch of commands (sends to many systems at once): from beginSendBatch to
    // endSendBatch they only queue, and the end writes what may leave in one system call.
    void beginSendBatch();
    void endSendBatch();
    bool inSendBatch() const {
        std::lock_guard lock(mutex_);
        return sendBatchOpen_;
    }
    void setPromptness(const Promptness& promptness);
    // A setting: onCore(PeerCore&) as a command while a core runs; else stopped(PeerSettings&)
    // on the settings the next start gives its core (a stop keeps the core's for the next).
    template <typename S, typename C>
    void configure(S&& stopped, C&& onCore) {
        std::unique_lock lock(mutex_);
        if (!core_) {
            stopped(settings_);
            return;
        }
        onCore(*core_);
        std::vector<OutgoingDatagram> out;
        finishCoreWork(lock, out, false);
    }

    // The next packet for the application; reads the socket first when none waits.
    bool takePacket(ApplicationPacket& out);
    bool isActive() const;
    wire::InternalAddresses internalAddresses() const;
    SystemAddress boundAddress() const;  // unassigned when not started
    TrafficCounters traffic() const;

private:
    void run();  // the network thread
    void stopThread();
    // Under mutex_: lets takePacket see an empty queue without taking the lock, so an
    // application polling Receive in a loop does not contend with the network thread.
    void publishQueueLength() { queuedPackets_.store(core_ ? core_->queuedPackets() : 0, std::memory_order_release); }
    // Under mutex_: sets the timer to `at` (NEVER: disarmed).
    void armTimer(Microseconds at);
    // Ends every change to the core, under mutex_ (given up here): the core's datagrams are
    // written on this thread, and the network thread's timer follows the core's next
    // deadline (rearm: set again even if unchanged, which clears a fired timer).
    void finishCoreWork(std::unique_lock<std::mutex>& core, std::vector<OutgoingDatagram>& out, bool rearm);
    // From takePacket: the datagrams waiting on the socket, read on this thread and fed to the
    // core, unless the network thread is reading them just now.
    void takeWaitingDatagrams();
    // Under receiveMutex_: the application read the socket at readAt; the network thread
    // leaves the socket to it for a while, or takes every datagram as it comes
    // (ApplicationReads.h).
    void noteApplicationRead(Microseconds readAt);
    // Under receiveMutex_: the ACKs the application's last read left waiting, now.
    void sendAcksOwedToReads();
    // Under mutex_ and receiveMutex_ (whose buffers the burst's bytes live in): the core takes them.
    void feedBurst(const std::vector<UdpSocket::Received>& burst, Microseconds now);

    std::mutex receiveMutex_;   // see the order above
    mutable std::mutex mutex_;  // guards everything below except what is marked otherwise
    std::mutex sendMutex_;
    std::unique_ptr<PeerCore> core_;
    PeerSettings settings_;  // while there is no core (see configure)
    wire::InternalAddresses internal_;
    SystemAddress bound_;
    Microseconds timerAt_ = NEVER;  // when timer_ fires
    Promptness promptness_;         // set under receiveMutex_ and mutex_
    bool acksOwedToReads_ = false;  // under receiveMutex_: the application's read left ACKs waiting
    bool sendBatchOpen_ = false;    // beginSendBatch to endSendBatch

    UdpSocket socket_;  // reads under receiveMutex_, writes under sendMutex_
    std::vector<UdpSocket::Outgoing> wireBatch_;  // under sendMutex_
    // Both live as long as the shell, so a late call never arms another timer.
    WaitTimer timer_;  // the core's next deadline
    WaitTimer grace_;  // the end of the application's grace (see takeWaitingDatagrams)
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Until when the application counts as reading the socket itself (ApplicationReads.h).
    std::atomic<Microseconds> appReadingUntil_{Microseconds{}};
    std::atomic<bool> promptReads_{false};  // the core wants the socket read at once (set under mutex_)
    ApplicationReads appReads_;  // under receiveMutex_
    std::atomic<size_t> queuedPackets_{0};
    std::atomic<uint64_t> datagramsSent_{0}, bytesSent_{0}, datagramsReceived_{0}, bytesReceived_{0};
};

}  // namespace RakNet::detail
