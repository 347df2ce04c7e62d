#pragma once

// The messages of one connection that wait to reach the application, in the order they came:
// while its queue is full, while others wait before them, or until the connection has shown
// that it receives at its address. The connection's layer counts them against its ready
// limits (back-pressure).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace RakNet::detail {

class WaitingMessages {
public:
    bool empty() const { return messages_.empty(); }
    size_t count() const { return messages_.size(); }
    size_t bytes() const { return bytes_; }
    void push(std::vector<uint8_t>&& message) {
        bytes_ += message.size();
        messages_.push_back(std::move(message));
    }
    std::vector<uint8_t> pop() {
        std::vector<uint8_t> front = std::move(messages_.front());
        messages_.pop_front();
        bytes_ -= front.size();
        return front;
    }
    std::deque<std::vector<uint8_t>> takeAll() {
        bytes_ = 0;
        return std::exchange(messages_, {});
    }

private:
    std::deque<std::vector<uint8_t>> messages_;
    size_t bytes_ = 0;
};

}  // namespace RakNet::detail
