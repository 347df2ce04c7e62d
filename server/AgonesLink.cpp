/*
 * Runs a worker thread that asks the reporter for the next call, sends it and reports the outcome
 * back. The game loop hands over its numbers through atomics, while the stop and shutdown flags
 * are guarded by the mutex. One condition variable serves both directions: it wakes the worker for
 * a request and the waiting caller when Shutdown was accepted.
 */
#include "AgonesLink.h"

AgonesLink::AgonesLink(std::unique_ptr<AgonesSidecar> sidecarToUse, int seatCount)
    : sidecar(std::move(sidecarToUse)), reporter(seatCount) {
    // Started in the body, when the members that run uses have been constructed.
    thread = std::thread(&AgonesLink::run, this);
}

AgonesLink::~AgonesLink() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // A call already being sent is finished first, so this can take as long as that call does.
    thread.join();
}

void AgonesLink::frameDone(int seats) {
    freeSeats.store(seats, std::memory_order_relaxed);
    frames.fetch_add(1, std::memory_order_relaxed);
}

bool AgonesLink::shutDown(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    shutdownWanted = true;
    changed.notify_all();
    // Waiting releases the mutex, which the worker needs to see the request. After a timeout the
    // request stays set, so the worker goes on trying.
    return changed.wait_for(lock, timeout, [this] { return shutdownDone; });
}

void AgonesLink::run() {
    const auto start = std::chrono::steady_clock::now();
    const auto nowMs = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const std::optional<AgonesCall> call = reporter.nextCall(
            nowMs(), frames.load(std::memory_order_relaxed), freeSeats.load(std::memory_order_relaxed), shutdownWanted);
        if (!call) {
            // Needs no condition: after an early or spurious wake the loop just asks the reporter
            // again.
            changed.wait_for(lock, POLL_INTERVAL);
            continue;
        }
        // Sending without the lock lets shutDown and the destructor set their flags while the
        // sidecar is slow.
        lock.unlock();
        const bool succeeded = sidecar != nullptr && sidecar->send(*call);
        lock.lock();
        reporter.callDone(*call, succeeded, nowMs());
        if (reporter.shutDown) {
            shutdownDone = true;
            changed.notify_all();
        }
    }
}
