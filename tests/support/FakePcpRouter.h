#pragma once

// A PCP server for tests (RFC 6887 MAP only): a UDP socket on the given address that
// answers each request as the test's `answer` function says, and keeps every request it got.
// Sockets belong to the namespace the constructing thread is in, so inside a NetBed::Inside
// it plays a router of the bed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A request as the router received it; `lifetime` etc. are its fields (network order decoded).
struct PcpRequestSeen {
    std::vector<uint8_t> bytes;
    uint32_t lifetime() const { return uint32_t{bytes[4]} << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]; }
    std::vector<uint8_t> nonce() const { return {bytes.begin() + 24, bytes.begin() + 36}; }
    uint16_t internalPort() const { return static_cast<uint16_t>(bytes[40] << 8 | bytes[41]); }
    // The client address field's IPv4 part (bytes 20..23 of the IPv4-mapped address).
    uint32_t clientAddress() const {
        return uint32_t{bytes[20]} << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23];
    }
};

// The answer a PCP server gives to a MAP request: the request's fields echoed, with the
// result code, lifetime and assigned external address and port set.
inline std::vector<uint8_t> pcpMapAnswer(const std::vector<uint8_t>& request, uint8_t resultCode, uint32_t lifetime,
                                         uint32_t externalAddress, uint16_t externalPort) {
    std::vector<uint8_t> reply(60, 0);
    reply[0] = 2;
    reply[1] = static_cast<uint8_t>(0x80 | (request.size() > 1 ? request[1] : 1));
    reply[3] = resultCode;
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(lifetime >> (24 - 8 * i));
    reply[11] = 7;  // epoch
    if (request.size() >= 60) std::copy(request.begin() + 24, request.begin() + 60, reply.begin() + 24);
    reply[42] = static_cast<uint8_t>(externalPort >> 8);
    reply[43] = static_cast<uint8_t>(externalPort);
    std::fill(reply.begin() + 44, reply.begin() + 54, 0);
    reply[54] = reply[55] = 0xff;
    for (int i = 0; i < 4; ++i) reply[56 + i] = static_cast<uint8_t>(externalAddress >> (24 - 8 * i));
    return reply;
}

class FakePcpRouter {
public:
    // What to send back for the n-th request (0-based); none: stay silent.
    using Answer = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& request, size_t n)>;

    // `address` and `port` in host byte order; port 0 picks a free one.
    FakePcpRouter(uint32_t address, uint16_t port, Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(address);
        at.sin_port = htons(port);
        socklen_t length = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("fake PCP router: cannot bind");
        }
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePcpRouter() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    FakePcpRouter(const FakePcpRouter&) = delete;
    FakePcpRouter& operator=(const FakePcpRouter&) = delete;

    uint16_t port() const { return port_; }
    std::vector<PcpRequestSeen> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::vector<uint8_t> buffer(2048);
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) continue;
            std::vector<uint8_t> request(buffer.begin(), buffer.begin() + got);
            size_t n;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                n = requests_.size();
                requests_.push_back({request});
            }
            if (auto reply = answer_(request, n))
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Answer answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<PcpRequestSeen> requests_;
    std::thread thread_;
};
