#pragma once

// An output stream that stalls, as a console does whose reader has stopped: every write waits
// until the test opens the gate. What was written can be read from any thread.

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

class GatedStream {
public:
    GatedStream() : stream(&buffer_) {}
    ~GatedStream() { open(); }

    void open() {
        std::lock_guard lock(buffer_.mutex);
        buffer_.opened = true;
        buffer_.gate.notify_all();
    }
    std::string text() {
        std::lock_guard lock(buffer_.mutex);
        return buffer_.written;
    }

private:
    struct Buffer : std::streambuf {
        int_type overflow(int_type c) override {
            if (c == traits_type::eof()) return traits_type::not_eof(c);
            const char byte = traits_type::to_char_type(c);
            xsputn(&byte, 1);
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::unique_lock lock(mutex);
            gate.wait(lock, [&] { return opened; });
            written.append(s, static_cast<size_t>(n));
            return n;
        }
        std::mutex mutex;
        std::condition_variable gate;
        bool opened = false;
        std::string written;
    };
    Buffer buffer_;

public:
    std::ostream stream;
};
