#pragma once

// A UDP socket connected to one address and port, for PCP's small request and answer
// exchanges with the default gateway: it sends there and receives only from there. Whether
// it opens also tells whether the address has a route at all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The IPv4 default gateway (host byte order), or none.
std::optional<uint32_t> defaultGateway();

class GatewaySocket {
public:
    // Connected to `gateway`:`port` (host byte order); open() says whether that worked.
    GatewaySocket(uint32_t gateway, uint16_t port);
    ~GatewaySocket();
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;

    bool open() const { return open_; }
    // This machine's own address on the way to the gateway (host byte order).
    uint32_t localAddress() const { return localAddress_; }
    bool send(std::span<const uint8_t> bytes);
    // The next datagram that arrives before `until` (at most `capacity` bytes of it), or none
    // by then, or none at once when `cancel` is set or receiving fails.
    std::optional<std::vector<uint8_t>> receive(std::chrono::steady_clock::time_point until, size_t capacity,
                                                const std::atomic<bool>& cancel);
    // After receive() gave none: whether the gateway refused (nothing listens on the port).
    bool refused() const { return refused_; }

private:
    intptr_t socket_ = -1;
    bool open_ = false;
    bool refused_ = false;
    uint32_t localAddress_ = 0;
};
