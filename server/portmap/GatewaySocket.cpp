/*
 * Finds the default gateway and exchanges UDP datagrams with a single peer, on Winsock or POSIX
 * sockets. The constructor does all the setup, and sending and receiving do nothing unless it
 * reached its end. A receive waits in short slices so that a cancel flag or deadline ends it soon,
 * and it records whether a failure was a refusal.
 */
#include "GatewaySocket.h"

#include <algorithm>

#include <natpmp.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketLength = int;
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketLength = socklen_t;
#endif

namespace {

// How often a wait looks at `cancel`: stop() is never held up for longer.
constexpr auto CANCEL_CHECK = std::chrono::milliseconds(50);

#ifdef _WIN32
constexpr intptr_t NO_SOCKET = static_cast<intptr_t>(INVALID_SOCKET);
void closeSocket(intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }
// Windows reports an ICMP port unreachable, caused by an earlier send, as a connection reset on a
// later UDP receive.
bool refusedByPeer() { return ::WSAGetLastError() == WSAECONNRESET || ::WSAGetLastError() == WSAECONNREFUSED; }
#else
constexpr intptr_t NO_SOCKET = -1;
void closeSocket(intptr_t s) { ::close(static_cast<int>(s)); }
bool refusedByPeer() { return errno == ECONNREFUSED; }
#endif

}  // namespace

std::optional<uint32_t> defaultGateway() {
    // libnatpmp reads the routing table for its own gateway.
    natpmp_t natpmp;
    if (initnatpmp(&natpmp, 0, 0) != 0) return std::nullopt;
    const uint32_t gateway = ntohl(natpmp.gateway);
    closenatpmp(&natpmp);
    if (gateway == 0) return std::nullopt;
    return gateway;
}

GatewaySocket::GatewaySocket(uint32_t gateway, uint16_t port) {
    socket_ = static_cast<intptr_t>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (socket_ == NO_SOCKET) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(gateway);
    // On UDP this sends nothing: it fixes the peer, so other senders' datagrams are dropped, and
    // makes the system pick a route and with it the local address read below. On failure open_
    // stays false and the destructor still closes the socket.
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    sockaddr_in local{};
    SocketLength length = sizeof local;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    localAddress_ = ntohl(local.sin_addr.s_addr);
    open_ = true;
}

GatewaySocket::~GatewaySocket() {
    if (socket_ != NO_SOCKET) closeSocket(socket_);
}

bool GatewaySocket::send(std::span<const uint8_t> bytes) {
    if (!open_) return false;
    const auto sent = ::send(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

std::optional<std::vector<uint8_t>> GatewaySocket::receive(std::chrono::steady_clock::time_point until,
                                                           size_t capacity, const std::atomic<bool>& cancel) {
    // Cleared before any return, so refused() speaks only of the latest call.
    refused_ = false;
    if (!open_) return std::nullopt;
    std::vector<uint8_t> buffer(capacity);
    while (!cancel.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, CANCEL_CHECK);
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the deadline.
        const int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
#ifdef _WIN32
        WSAPOLLFD ready{static_cast<SOCKET>(socket_), POLLRDNORM, 0};
        if (::WSAPoll(&ready, 1, waitMs) <= 0) continue;
#else
        pollfd ready{static_cast<int>(socket_), POLLIN, 0};
        // A timeout or an interrupting signal goes round again, to check cancel and the deadline
        // afresh.
        if (::poll(&ready, 1, waitMs) <= 0) continue;
#endif
        const auto got = ::recv(socket_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
        if (got < 0) {
            refused_ = refusedByPeer();
            return std::nullopt;
        }
        // An empty datagram gives an empty vector, which is distinct from none.
        buffer.resize(static_cast<size_t>(got));
        return buffer;
    }
    return std::nullopt;
}
