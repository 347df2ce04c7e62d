/*
 * Moves datagrams between the caller and a non-blocking IPv4 socket, in bursts through recvmmsg
 * and sendmmsg. Until open succeeds, reads give an empty list and sends do nothing. Received spans
 * point into buffers that the next receiveBurst overwrites. Don't-fragment is a setting of the
 * whole socket, switched on for one send and then off again, so sends on one socket must not
 * overlap.
 */
#include "UdpSocket.h"

#include "SocketApi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace RakNet::detail {

// The headers keep raw pointers into buffers_, vectors_ and sources_, so none of the three may be
// resized after this.
UdpSocket::UdpSocket()
    : buffers_(RECEIVE_BURST), headers_(RECEIVE_BURST), vectors_(RECEIVE_BURST), sources_(RECEIVE_BURST) {
    received_.reserve(RECEIVE_BURST);
    for (size_t i = 0; i < RECEIVE_BURST; ++i) {
        vectors_[i] = {buffers_[i].data(), buffers_[i].size()};
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_name = &sources_[i];
    }
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::BindResult UdpSocket::open(uint32_t ipHostOrder, uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return BindResult::Failed;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ipHostOrder);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        close();
        return error == EADDRINUSE ? BindResult::AddressInUse : BindResult::Failed;
    }
    // Port 0 lets the kernel choose, so the real port is known only by asking for it after the
    // bind.
    socklen_t length = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close();
        return BindResult::Failed;
    }
    bound_ = fromSockaddr(addr);
    // Room for a burst (a split message, a flood of game states) while the thread is busy.
    const int bufferBytes = SOCKET_BUFFER_BYTES;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    // Unconnected pings may go to a broadcast address (finding servers on the local network).
    const int broadcast = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof(broadcast));
    // Let the kernel fragment ordinary datagrams; only MTU probes ask for don't-fragment.
    const int pmtu = IP_PMTUDISC_DONT;
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    return BindResult::Ok;
}

// Resetting fd_ makes a second call harmless, as when the destructor follows an explicit close.
// bound_ keeps its last value.
void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

const std::vector<UdpSocket::Received>& UdpSocket::receiveBurst() {
    received_.clear();
    if (fd_ < 0) return received_;
    // The kernel shortens msg_namelen to what it wrote: each call starts from the full size.
    for (auto& h : headers_) h.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    // Returns -1 when nothing is waiting or the read fails; the loop then does not run and the
    // list stays empty.
    const int n = ::recvmmsg(fd_, headers_.data(), RECEIVE_BURST, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
        const auto& h = headers_[static_cast<size_t>(i)];
        if (h.msg_hdr.msg_flags & MSG_TRUNC) {
            ++truncated_;
            continue;
        }
        if (h.msg_hdr.msg_namelen != sizeof(sockaddr_in) || sources_[static_cast<size_t>(i)].sin_family != AF_INET)
            continue;
        // Slots are not compacted: if the second of three datagrams was truncated, the result
        // refers to slots 0 and 2. msg_len cuts the span to the bytes that arrived.
        received_.push_back({fromSockaddr(sources_[static_cast<size_t>(i)]),
                             {buffers_[static_cast<size_t>(i)].data(), h.msg_len}});
    }
    return received_;
}

bool UdpSocket::sendTo(const SystemAddress& to, std::span<const uint8_t> bytes, bool dontFragment) {
    // True, because false is reserved for a probe that was too large.
    if (fd_ < 0) return true;
    const sockaddr_in addr = toSockaddr(to);
    if (dontFragment) {
        const int on = IP_PMTUDISC_DO;
        ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof(on));
    }
    // errno is read only after sendto has failed, and before the setsockopt below can change it.
    const bool tooLarge = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 &&
                          errno == EMSGSIZE;
    if (dontFragment) {
        const int off = IP_PMTUDISC_DONT;
        ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof(off));
    }
    return !(dontFragment && tooLarge);
}

void UdpSocket::sendBatch(std::span<const Outgoing> datagrams, std::vector<SystemAddress>& tooLarge) {
    if (fd_ < 0) return;
    size_t next = 0;
    while (next < datagrams.size()) {
        if (datagrams[next].dontFragment) {
            if (!sendTo(datagrams[next].to, datagrams[next].bytes, true)) tooLarge.push_back(datagrams[next].to);
            ++next;
            continue;
        }
        std::array<mmsghdr, SEND_BATCH> headers{};
        std::array<iovec, SEND_BATCH> vectors{};
        std::array<sockaddr_in, SEND_BATCH> targets{};
        size_t n = 0;
        // A run ends at SEND_BATCH, at the end of the input or before a don't-fragment datagram,
        // which keeps the order. 70 ordinary ones, a probe and 5 more leave as 64, 6, the probe,
        // then 5.
        for (; n < SEND_BATCH && next + n < datagrams.size() && !datagrams[next + n].dontFragment; ++n) {
            const Outgoing& d = datagrams[next + n];
            targets[n] = toSockaddr(d.to);
            vectors[n] = {const_cast<uint8_t*>(d.bytes.data()), d.bytes.size()};
            headers[n].msg_hdr.msg_iov = &vectors[n];
            headers[n].msg_hdr.msg_iovlen = 1;
            headers[n].msg_hdr.msg_name = &targets[n];
            headers[n].msg_hdr.msg_namelen = sizeof(targets[n]);
        }
        // sendmmsg stops at the first datagram the kernel refuses: that one is dropped, as a
        // failed sendto would drop it, and the rest go on.
        size_t done = 0;
        while (done < n) {
            const int sent = ::sendmmsg(fd_, headers.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
            // Each pass advances by at least one, so the loop ends even if every send fails. With
            // n = 10, a result of 4 and then -1 gives done = 5, and the sixth datagram is next.
            done += sent > 0 ? static_cast<size_t>(sent) : 1;
        }
        next += n;
    }
}

}  // namespace RakNet::detail
