#pragma once

// libnatpmp's state with its socket connected to a stand-in gateway on loopback, for what
// reads the router's replies through libnatpmp: the stand-in takes the requests libnatpmp
// sends and answers with whatever bytes the caller gives.

#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

class NatPmpLoopback {
public:
    natpmp_t natpmp{};

    NatPmpLoopback() {
        if (initnatpmp(&natpmp, 1, htonl(INADDR_LOOPBACK)) != 0) throw std::runtime_error("initnatpmp");
        ::close(natpmp.s);
        natpmp.s = boundSocket();
        gateway_ = boundSocket();
        connectTo(natpmp.s, gateway_);
        connectTo(gateway_, natpmp.s);
    }
    ~NatPmpLoopback() {
        closenatpmp(&natpmp);
        ::close(gateway_);
    }
    NatPmpLoopback(const NatPmpLoopback&) = delete;
    NatPmpLoopback& operator=(const NatPmpLoopback&) = delete;

    // How many requests libnatpmp has sent since the last call (they are thrown away).
    int takeRequests() {
        uint8_t request[16];
        int count = 0;
        while (::recv(gateway_, request, sizeof request, 0) >= 0) ++count;
        return count;
    }
    // Sends `reply` as the gateway; it has arrived when this returns.
    void answer(const uint8_t* reply, size_t size) {
        if (::send(gateway_, reply, size, 0) != static_cast<ssize_t>(size)) throw std::runtime_error("send");
        pollfd ready{natpmp.s, POLLIN, 0};
        ::poll(&ready, 1, 1000);
    }
    void answer(const std::vector<uint8_t>& reply) { answer(reply.data(), reply.size()); }

private:
    static int boundSocket() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind");
        return s;
    }
    static void connectTo(int s, int peer) {
        sockaddr_in at{};
        socklen_t length = sizeof at;
        if (::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("connect");
    }

    int gateway_ = -1;
};
