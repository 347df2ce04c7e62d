#pragma once

// Requests per IPv4 address: a bucket of `burst` tokens per address, refilled at
// `perSecond`; a request takes one token or is refused. The table of addresses is bounded:
// when it is full, addresses whose buckets have refilled are forgotten, and while none has,
// new addresses are refused (a flood from many addresses cannot grow it). The sweep runs
// once a second at most, so a flood cannot make every request walk the whole table.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class AddressLimiter {
public:
    AddressLimiter(double perSecond, double burst, size_t maxAddresses)
        : perSecond_(perSecond), burst_(burst), maxAddresses_(maxAddresses) {}

    // Whether a request from `ip` may be served now; takes its token when it may.
    bool allow(uint32_t ip, uint64_t nowMs) {
        auto it = buckets_.find(ip);
        if (it == buckets_.end()) {
            if (buckets_.size() >= maxAddresses_ && nowMs - sweptAtMs_ >= SWEEP_INTERVAL_MS) forgetRefilled(nowMs);
            if (buckets_.size() >= maxAddresses_) return false;
            it = buckets_.emplace(ip, Bucket{burst_, nowMs}).first;
        }
        Bucket& b = it->second;
        refill(b, nowMs);
        if (b.tokens < 1.0) return false;
        b.tokens -= 1.0;
        return true;
    }

    size_t trackedAddresses() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens;
        uint64_t updatedMs;
    };
    void refill(Bucket& b, uint64_t nowMs) const {
        if (nowMs > b.updatedMs) {
            b.tokens += double(nowMs - b.updatedMs) / 1000.0 * perSecond_;
            if (b.tokens > burst_) b.tokens = burst_;
            b.updatedMs = nowMs;
        }
    }
    static constexpr uint64_t SWEEP_INTERVAL_MS = 1000;

    void forgetRefilled(uint64_t nowMs) {
        sweptAtMs_ = nowMs;
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            refill(it->second, nowMs);
            it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
        }
    }

    double perSecond_;
    double burst_;
    size_t maxAddresses_;
    uint64_t sweptAtMs_ = 0;
    std::unordered_map<uint32_t, Bucket> buckets_;
};
