#pragma once

// The packets waiting for the application (Receive), bounded in count and bytes.

#include <cstddef>
#include <deque>
#include <vector>

#include "RakNetStatistics.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

struct ApplicationPacket {
    std::vector<uint8_t> data;
    SystemAddress from;  // systemIndex set for packets from a connection slot
    RakNetGUID guid;
    bool generatedLocally = false;
};

class PacketQueue {
public:
    PacketQueue(size_t maxPackets, size_t maxBytes) : maxPackets_(maxPackets), maxBytes_(maxBytes) {}

    // Another packet may go in. A connection asks before each message it hands on, so the
    // queue exceeds its bytes by at most one message.
    bool hasRoom() const { return packets_.size() < maxPackets_ && bytes_ < maxBytes_; }
    // Queues a packet, or drops it and counts it in `drops` when it does not fit.
    void push(ApplicationPacket packet, DropCounters& drops) {
        if (packets_.size() >= maxPackets_ || bytes_ + packet.data.size() > maxBytes_) {
            drops.add(DropReason::QueueFull);
            return;
        }
        pushAlways(std::move(packet));
    }
    // Queues it even when the queue is full (what asked for room first, reports of a
    // connection's end).
    void pushAlways(ApplicationPacket packet) {
        bytes_ += packet.data.size();
        packets_.push_back(std::move(packet));
    }
    bool take(ApplicationPacket& out) {
        if (packets_.empty()) return false;
        if (!hasRoom()) roomFreed_ = true;
        out = std::move(packets_.front());
        packets_.pop_front();
        bytes_ -= out.data.size();
        return true;
    }
    // The queue was full and has room again since the last call.
    bool takeRoomFreed() {
        const bool freed = roomFreed_;
        roomFreed_ = false;
        return freed;
    }
    void clear() {
        packets_.clear();
        bytes_ = 0;
    }
    size_t size() const { return packets_.size(); }
    size_t bytes() const { return bytes_; }

private:
    size_t maxPackets_;
    size_t maxBytes_;
    std::deque<ApplicationPacket> packets_;
    size_t bytes_ = 0;
    bool roomFreed_ = false;
};

}  // namespace RakNet::detail
