#pragma once

// The server's console on a thread of its own: a line goes into a bounded buffer at once, and
// the writer thread puts it on the stream, so that the game loop never waits for a console
// that is slow or not read at all (a pipe whose reader has stalled). A line that finds the
// buffer full is dropped, and the caller learns so.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string_view>

class ConsoleWriter {
public:
    // Lines waiting for the stream: about ten seconds of the most the server lets through its
    // rate limits (ConsoleLimiter.h), so only a console that stops being read fills it.
    static constexpr size_t BUFFER_BYTES = 256 * 1024;
    // How long the destructor waits for a slow console to take what is still buffered.
    static constexpr std::chrono::milliseconds DRAIN_WAIT{2000};

    explicit ConsoleWriter(std::ostream& out, size_t bufferBytes = BUFFER_BYTES);
    // Waits up to DRAIN_WAIT for the buffered lines to be written. A writer still blocked on
    // its stream after that is left to finish on its own.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues one line (its '\n' is added). Never waits for the stream; false when the line
    // does not fit into the buffer and was dropped.
    bool write(std::string_view line);
    // Waits until every line queued so far has been written and flushed, at most `wait`;
    // true if they have.
    bool drain(std::chrono::milliseconds wait);

private:
    struct Shared;  // the buffer and its lock, shared with the thread
    std::shared_ptr<Shared> shared_;
};
