#include "PingHistory.h"

#include <algorithm>

#include "ByteStream.h"

namespace RakNet::detail {

namespace {

// A ping sample older than this is an echo we did not send (or garbage), not a round trip.
constexpr uint64_t MAX_PLAUSIBLE_PING_MS = 60'000;

}  // namespace

bool PingHistory::add(WireTime sent, WireTime remote, WireTime now) {
    const uint64_t sentMs = sent.count(), remoteMs = remote.count(), nowMs = now.count();
    if (sentMs > nowMs || nowMs - sentMs > MAX_PLAUSIBLE_PING_MS) return false;
    Sample& sample = samples_[count_ % PING_HISTORY];
    sample.pingMs = static_cast<int>(nowMs - sentMs);
    // The remote clock read remoteMs about half-way through the round trip; the wrap-around
    // arithmetic keeps any difference of the two unrelated clock origins.
    sample.clockDifferenceMs = static_cast<int64_t>(remoteMs - (sentMs + (nowMs - sentMs) / 2));
    ++count_;
    return true;
}

void PingHistory::convertTimestamp(std::vector<uint8_t>& message) const {
    constexpr size_t TIMESTAMP_BYTES = 1 + 8;  // ID_TIMESTAMP and the sender's 64-bit time
    if (message.size() < TIMESTAMP_BYTES || count_ == 0) return;
    const Sample* best = &samples_[0];
    for (size_t i = 1; i < std::min(count_, PING_HISTORY); ++i)
        if (samples_[i].pingMs < best->pingMs) best = &samples_[i];
    wire::ByteReader r(message.data() + 1, 8);
    const uint64_t ours = r.u64be() - static_cast<uint64_t>(best->clockDifferenceMs);
    for (size_t i = 0; i < 8; ++i) message[1 + i] = uint8_t(ours >> (8 * (7 - i)));
}

int PingHistory::lastMs() const { return count_ == 0 ? -1 : samples_[(count_ - 1) % PING_HISTORY].pingMs; }

int PingHistory::averageMs() const {
    if (count_ == 0) return -1;
    const size_t n = std::min(count_, PING_HISTORY);
    int sum = 0;
    for (size_t i = 0; i < n; ++i) sum += samples_[i].pingMs;
    return sum / static_cast<int>(n);
}

}  // namespace RakNet::detail
