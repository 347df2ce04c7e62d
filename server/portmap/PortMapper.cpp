/*
 * Asks the clients in order for a mapping, holds the one granted by renewing it, and gives it back
 * on loss or stop. run() passes control between mapThroughFirstThatAnswers(), which sets active_
 * and granted_, and keepMapping(), which needs both. Those two belong to the mapping thread and
 * take no lock; lines_ and status_ pass to the callers under mutex_.
 */
#include "PortMapper.h"

#include <algorithm>

#include "PortMappingText.h"

using Clock = std::chrono::steady_clock;

PortMapper::PortMapper(uint16_t port, std::vector<std::unique_ptr<MappingClient>> clients, Timing timing)
    : port_(port), clients_(std::move(clients)), timing_(timing) {}

PortMapper::~PortMapper() { stop(); }

void PortMapper::start() {
    // cancel_ is not cleared again, so a start() after stop() makes a thread that ends without
    // asking.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void PortMapper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex although atomic: otherwise a waiter that has just found it false,
        // but does not sleep yet, would miss the notification.
        cancel_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> PortMapper::takeLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
}

std::string PortMapper::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void PortMapper::post(const std::vector<std::string>& lines, const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    status_ = status;
}

bool PortMapper::waitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, until, [this] { return cancel_.load(); });
}

void PortMapper::run() {
    // When no client maps the port, the thread ends; only a mapping that was held and lost is
    // asked for again.
    while (mapThroughFirstThatAnswers()) {
        const bool stopped = keepMapping();
        active_->unmap();
        active_ = nullptr;
        if (stopped || !waitUntil(Clock::now() + timing_.retryAfterLoss)) return;
    }
}

bool PortMapper::mapThroughFirstThatAnswers() {
    std::vector<MappingRefusal> refusals;
    for (const auto& client : clients_) {
        if (cancel_.load()) return false;
        // A mapping granted just as stop() comes is still recorded; keepMapping() then returns
        // true at once and run() removes it.
        const MappingAttempt attempt = client->map(port_, timing_.leaseSeconds, cancel_);
        if (attempt.result == MappingAttempt::Result::Mapped) {
            active_ = client.get();
            granted_ = attempt.mapping;
            std::vector<std::string> lines;
            for (const MappingRefusal& refusal : refusals) lines.push_back(refusalLine(port_, refusal));
            lines.push_back(mappedLine(port_, granted_));
            post(lines, mappingStatus(granted_));
            return true;
        }
        if (attempt.result == MappingAttempt::Result::Refused) refusals.push_back({client->protocol(), attempt.reason});
    }
    if (cancel_.load()) return false;
    post(unmappedLines(port_, refusals), refusals.empty() ? "none (no router answered)" : "none (refused)");
    return false;
}

bool PortMapper::keepMapping() {
    for (;;) {
        if (granted_.lifetimeSeconds == 0) {  // held until removed: nothing to renew
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return cancel_.load(); });
            return true;
        }
        // 500 ms per second granted is half the lifetime: 3600 s gives 1800000 ms, while 1 s gives
        // 500 ms, which the default shortestRenewal raises to 1000.
        const auto half = std::chrono::milliseconds(uint64_t{granted_.lifetimeSeconds} * 500);
        if (!waitUntil(Clock::now() + std::max(half, timing_.shortestRenewal))) return true;
        const MappingAttempt attempt = active_->map(port_, timing_.leaseSeconds, cancel_);
        // Tested before the result, because a request cut short by stop() is no lost mapping.
        if (cancel_.load()) return true;
        if (attempt.result != MappingAttempt::Result::Mapped) {
            const std::string reason = attempt.result == MappingAttempt::Result::Refused ? attempt.reason : "no answer";
            const int retry = static_cast<int>(timing_.retryAfterLoss.count());
            post({lostLine(port_, active_->protocol(), reason, retry)}, "lost; asking again");
            return false;
        }
        const bool moved = attempt.mapping.externalAddress != granted_.externalAddress ||
                           attempt.mapping.externalPort != granted_.externalPort;
        granted_ = attempt.mapping;
        if (moved) post({mappedLine(port_, granted_)}, mappingStatus(granted_));
    }
}
