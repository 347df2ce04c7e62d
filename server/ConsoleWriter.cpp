/*
 * Moves console output to a detached thread. Callers append lines to a bounded string under the
 * mutex; the thread swaps that string for an empty one and writes it with the mutex released.
 * Counters of queued and written lines let drain know when its lines are out, and the destructor
 * waits for the thread's finished flag instead.
 */
#include "ConsoleWriter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

// The stream is only referenced, so it has to outlive the thread, which may still be writing after
// the ConsoleWriter is gone.
struct ConsoleWriter::Shared {
    Shared(std::ostream& out, size_t capacity) : out(out), capacity(capacity) {}

    // The thread: takes everything waiting, writes it outside the lock, until stopped and empty.
    void run() {
        std::string batch;
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return !pending.empty() || stopping; });
            // Nothing pending after the wait means a stop was asked for. Testing this instead of
            // the flag gets lines queued before the stop written first.
            if (pending.empty()) break;
            // The lock is held only for an exchange of buffers, and the emptied batch becomes the
            // next pending buffer with its memory kept.
            batch.swap(pending);
            // Read together with the swap, so it counts just the lines in this batch. If it is 5
            // and 2 more arrive during the write, 5 is reported as written, not 7.
            const uint64_t lines = queuedLines;
            lock.unlock();
            out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
            out.flush();
            batch.clear();
            lock.lock();
            writtenLines = lines;
            progress.notify_all();
        }
        finished = true;
        progress.notify_all();
    }

    std::ostream& out;
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable work;      // lines waiting, or stop
    std::condition_variable progress;  // lines written, or the thread finished
    std::string pending;
    uint64_t queuedLines = 0;
    uint64_t writtenLines = 0;
    bool stopping = false;
    bool finished = false;
};

ConsoleWriter::ConsoleWriter(std::ostream& out, size_t bufferBytes)
    : shared_(std::make_shared<Shared>(out, bufferBytes)) {
    // The thread holds the shared part too: left to finish on its own, it keeps it alive.
    std::thread([shared = shared_] { shared->run(); }).detach();
}

ConsoleWriter::~ConsoleWriter() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work.notify_one();
    shared_->progress.wait_for(lock, DRAIN_WAIT, [&] { return shared_->finished; });
}

bool ConsoleWriter::write(std::string_view line) {
    std::lock_guard lock(shared_->mutex);
    // The 1 is for the newline. Text already taken by the thread no longer counts against the
    // capacity.
    if (shared_->pending.size() + line.size() + 1 > shared_->capacity) return false;
    shared_->pending.append(line);
    shared_->pending += '\n';
    ++shared_->queuedLines;
    shared_->work.notify_one();
    return true;
}

bool ConsoleWriter::drain(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->mutex);
    // Fixed on entry, so lines queued by others during the wait do not prolong it.
    const uint64_t target = shared_->queuedLines;
    return shared_->progress.wait_for(lock, wait, [&] { return shared_->writtenLines >= target; });
}
