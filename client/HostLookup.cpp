/*
 * Resolves a host name on a detached thread that leaves its answer in a mutex-guarded slot, which
 * the caller polls until an answer or the deadline comes.
 */
#include "HostLookup.h"

#include <mutex>
#include <thread>

#include "RakNetTypes.h"

struct HostLookup::Shared {
    std::mutex mutex;
    std::optional<Result> result;
};

HostLookup::Result HostLookup::resolve(const std::string& host) {
    RakNet::SystemAddress address;
    Result result;
    // Any port: only the address is wanted.
    result.found = address.FromStringExplicitPort(host.c_str(), 1, 4);
    if (result.found) result.address = address.ToString(false);
    return result;
}

HostLookup::HostLookup(const std::string& host, std::chrono::steady_clock::time_point start,
                       std::function<Result(const std::string&)> lookUp)
    : shared(std::make_shared<Shared>()), deadline(start + LOOKUP_TIMEOUT) {
    // The thread holds its own reference to the slot and captures the rest by value, so it can
    // finish after this object is gone.
    std::thread([shared = shared, host, lookUp = std::move(lookUp)] {
        const Result result = lookUp(host);
        std::lock_guard lock(shared->mutex);
        shared->result = result;
    }).detach();
}

std::optional<HostLookup::Result> HostLookup::poll(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(shared->mutex);
        // Looked at before the deadline, so an answer already in the slot counts however late the
        // poll comes.
        if (shared->result) return shared->result;
    }
    if (now >= deadline) return Result{};
    return std::nullopt;
}
