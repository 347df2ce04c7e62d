#pragma once

// The server's side of Agones on a thread of its own: the game loop only stores numbers
// (frameDone) and never waits for the sidecar, except for Shutdown at the very end, and
// then for a bounded time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "AgonesReporter.h"
#include "AgonesSidecar.h"

class AgonesLink {
public:
    // Starts the thread; Ready goes out at once (the caller's port already listens).
    AgonesLink(std::unique_ptr<AgonesSidecar> sidecar, int seatCount);
    ~AgonesLink();
    AgonesLink(const AgonesLink&) = delete;
    AgonesLink& operator=(const AgonesLink&) = delete;

    // After every frame of the game loop: it ran, with this many free seats.
    void frameDone(int freeSeats);
    // Asks for Shutdown and waits until the sidecar has taken it, at most `timeout`; whether it did.
    bool shutDown(std::chrono::milliseconds timeout);

    // How often the thread looks for something to send when nothing wakes it.
    static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

private:
    void run();

    std::unique_ptr<AgonesSidecar> sidecar;
    AgonesReporter reporter;
    std::atomic<uint64_t> frames{0};
    std::atomic<int> freeSeats{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool shutdownWanted = false;  // under mutex
    bool shutdownDone = false;    // under mutex
    bool stopping = false;        // under mutex
    std::thread thread;
};
