#pragma once

// Ports for tests that must name one (a server process on the command line): a free UDP port,
// chosen at random below the system's ephemeral range (32768-60999 by default), so that no
// socket bound to port 0 (every client's, any program's) can take it between this check and
// the server's own bind, and two tests asking at once seldom pick the same one. Tests that can
// bind port 0 directly should.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace testports {
constexpr uint16_t FIRST = 20000, LAST = 32767;  // below the ephemeral range
constexpr int TRIES = 200;                       // a few taken ports are no trouble

// Free on every interface (a server binds them all), checked by binding it.
inline bool isFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}
}  // namespace testports

// Never one of the last few it gave (those may not be bound yet).
inline uint16_t freeUdpPort() {
    thread_local std::mt19937 pick{std::random_device{}()};
    thread_local std::array<uint16_t, 16> given{};
    thread_local size_t next = 0;
    std::uniform_int_distribution<int> in(testports::FIRST, testports::LAST);
    for (int i = 0; i < testports::TRIES; ++i) {
        const auto port = static_cast<uint16_t>(in(pick));
        if (std::find(given.begin(), given.end(), port) != given.end() || !testports::isFree(port)) continue;
        given[next++ % given.size()] = port;
        return port;
    }
    throw std::runtime_error("no free UDP port below the ephemeral range");
}
