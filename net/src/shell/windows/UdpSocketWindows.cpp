// UdpSocket on Winsock: the same behaviour as the Linux socket, one datagram per call.

#include "UdpSocket.h"

#include "SocketApi.h"

#include <mswsock.h>

namespace RakNet::detail {

namespace {

SOCKET native(NativeSocket s) { return static_cast<SOCKET>(s); }

void setDontFragment(NativeSocket s, bool on) {
    const DWORD value = on ? 1 : 0;
    ::setsockopt(native(s), IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

UdpSocket::UdpSocket() : buffers_(RECEIVE_BURST) { received_.reserve(RECEIVE_BURST); }

UdpSocket::~UdpSocket() { close(); }

UdpSocket::BindResult UdpSocket::open(uint32_t ipHostOrder, uint16_t port) {
    close();
    if (!startSockets()) return BindResult::Failed;
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return BindResult::Failed;
    fd_ = static_cast<NativeSocket>(s);
    // Without it a second program could bind the same port with SO_REUSEADDR and take its traffic.
    const BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ipHostOrder);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = ::WSAGetLastError();
        close();
        return error == WSAEADDRINUSE || error == WSAEACCES ? BindResult::AddressInUse : BindResult::Failed;
    }
    int length = sizeof(addr);
    u_long nonBlocking = 1;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        close();
        return BindResult::Failed;
    }
    bound_ = fromSockaddr(addr);
    const int bufferBytes = SOCKET_BUFFER_BYTES;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof(bufferBytes));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof(bufferBytes));
    // Unconnected pings may go to a broadcast address (finding servers on the local network);
    // without this a send there fails with WSAEACCES.
    const BOOL broadcast = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&broadcast), sizeof(broadcast));
    // Windows reports an ICMP "port unreachable" for an earlier send as a failed receive
    // (WSAECONNRESET); Linux sockets say nothing. Turned off, so a gone peer is only silent.
    BOOL reportResets = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &reportResets, sizeof(reportResets), nullptr, 0, &returned, nullptr, nullptr);
    setDontFragment(fd_, false);
    return BindResult::Ok;
}

void UdpSocket::close() {
    if (fd_ != NO_SOCKET) ::closesocket(native(fd_));
    fd_ = NO_SOCKET;
}

const std::vector<UdpSocket::Received>& UdpSocket::receiveBurst() {
    received_.clear();
    if (fd_ == NO_SOCKET) return received_;
    // Bounded by RECEIVE_BURST reads, the errors included, so a socket that keeps failing
    // cannot hold the thread here.
    size_t used = 0;
    for (size_t attempt = 0; attempt < RECEIVE_BURST; ++attempt) {
        sockaddr_in source{};
        int sourceLength = sizeof(source);
        auto& buffer = buffers_[used];
        const int n = ::recvfrom(native(fd_), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (n < 0) {
            const int error = ::WSAGetLastError();
            if (error == WSAEMSGSIZE) {  // oversize: dropped and counted, as on Linux
                ++truncated_;
                continue;
            }
            if (error == WSAECONNRESET) continue;
            break;                                                         // nothing more waiting
        }
        if (sourceLength != sizeof(sockaddr_in) || source.sin_family != AF_INET) continue;
        received_.push_back({fromSockaddr(source), {buffer.data(), static_cast<size_t>(n)}});
        ++used;
    }
    return received_;
}

bool UdpSocket::sendTo(const SystemAddress& to, std::span<const uint8_t> bytes, bool dontFragment) {
    if (fd_ == NO_SOCKET) return true;
    const sockaddr_in addr = toSockaddr(to);
    if (dontFragment) setDontFragment(fd_, true);
    const bool tooLarge = ::sendto(native(fd_), reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&addr),
                                   sizeof(addr)) < 0 &&
                          ::WSAGetLastError() == WSAEMSGSIZE;
    if (dontFragment) setDontFragment(fd_, false);
    return !(dontFragment && tooLarge);
}

// Winsock has no sendmmsg: one sendto each, in order.
void UdpSocket::sendBatch(std::span<const Outgoing> datagrams, std::vector<SystemAddress>& tooLarge) {
    for (const Outgoing& d : datagrams)
        if (!sendTo(d.to, d.bytes, d.dontFragment)) tooLarge.push_back(d.to);
}

}  // namespace RakNet::detail
