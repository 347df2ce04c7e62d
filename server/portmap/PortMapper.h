#pragma once

// Keeps the server's UDP port forwarded by the home router, beside serving: on a thread of
// its own it asks through each protocol in turn (the first that maps the port wins), renews
// the mapping before its lease runs out, and removes it when stopped. The main thread takes
// the console lines and the status from it; it never waits on the router, except in stop().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortMapping.h"

class PortMapper {
public:
    struct Timing {
        // The lease asked for: a server that ends without removing its mapping (a crash, a
        // power cut) leaves the port forwarded for at most this long.
        uint32_t leaseSeconds = 3600;
        // Renewals come at half the granted lifetime, but never more often than this, whatever
        // a router grants.
        std::chrono::milliseconds shortestRenewal{1000};
        // After a renewal fails, the wait before asking every protocol again.
        std::chrono::seconds retryAfterLoss{60};
    };

    // Clients in the order they are tried.
    PortMapper(uint16_t port, std::vector<std::unique_ptr<MappingClient>> clients, Timing timing);
    PortMapper(uint16_t port, std::vector<std::unique_ptr<MappingClient>> clients)
        : PortMapper(port, std::move(clients), Timing{}) {}
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Starts asking; returns at once.
    void start();
    // Ends the request in progress (at once for NAT-PMP and PCP, within miniupnpc's own
    // time-outs for UPnP), removes the mapping and ends the thread. Idempotent.
    void stop();

    // The console lines since the last call, in order.
    std::vector<std::string> takeLines();
    // For the status line: "asking the router", "198.18.0.3 port 5200 through UPnP", "none".
    std::string status() const;

private:
    void run();
    // Asks every protocol in turn; true when one mapped the port (then `active_` is it).
    bool mapThroughFirstThatAnswers();
    // Renews until a renewal fails (false) or stop() (true).
    bool keepMapping();
    // Sleeps until `until` or stop(); false on stop().
    bool waitUntil(std::chrono::steady_clock::time_point until);
    void post(const std::vector<std::string>& lines, const std::string& status);

    const uint16_t port_;
    const std::vector<std::unique_ptr<MappingClient>> clients_;
    const Timing timing_;
    MappingClient* active_ = nullptr;
    Mapping granted_;

    std::atomic<bool> cancel_{false};
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::vector<std::string> lines_;
    std::string status_ = "asking the router";
    std::thread thread_;
};
