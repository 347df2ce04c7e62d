/*
 * A non-blocking IPv4 UDP socket that moves datagrams in bursts to save system calls. An fd_ of -1
 * means closed, and sending or receiving then does nothing. Received datagrams are views into
 * buffers that the object reuses, while send failures are not reported: the datagram is simply
 * lost, as UDP allows.
 */
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace RakNet::detail {

UdpSocket::UdpSocket() : buffers_(RECEIVE_BURST) { received_.reserve(RECEIVE_BURST); }

UdpSocket::~UdpSocket() { close(); }

// Can be called again on an open socket, which is closed first. Every failure after the socket
// exists closes it, so only Ok leaves it open.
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
    // Reads back what was really bound: with port 0 the kernel picks the port, and only this call
    // reveals it.
    socklen_t length = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close();
        return BindResult::Failed;
    }
    bound_ = SystemAddress::fromSockaddr(addr);
    // Room for a burst (a split message, a flood of game states) while the thread is busy.
    const int bufferBytes = SOCKET_BUFFER_BYTES;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    // Let the kernel fragment ordinary datagrams; only MTU probes ask for don't-fragment.
    const int pmtu = IP_PMTUDISC_DONT;
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    // The socket options are best effort: if one is refused, the kernel's setting stays and
    // opening still succeeds.
    return BindResult::Ok;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() harmless; the old number may by then belong to another descriptor.
    fd_ = -1;
}

// The result and the bytes it points to last only until the next call, which clears the list and
// refills the same buffers.
const std::vector<UdpSocket::Received>& UdpSocket::receiveBurst() {
    received_.clear();
    if (fd_ < 0) return received_;
    std::array<mmsghdr, RECEIVE_BURST> headers{};
    std::array<iovec, RECEIVE_BURST> vectors{};
    std::array<sockaddr_in, RECEIVE_BURST> sources{};
    for (size_t i = 0; i < RECEIVE_BURST; ++i) {
        vectors[i] = {buffers_[i].data(), buffers_[i].size()};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof(sources[i]);
    }
    // Returns -1 on an error or when nothing is waiting; the loop below then does not run and the
    // list stays empty.
    const int n = ::recvmmsg(fd_, headers.data(), RECEIVE_BURST, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
        const auto& h = headers[static_cast<size_t>(i)];
        // A datagram larger than its buffer is skipped whole rather than passed on cut short.
        if ((h.msg_hdr.msg_flags & MSG_TRUNC) || h.msg_hdr.msg_namelen != sizeof(sockaddr_in) ||
            sources[static_cast<size_t>(i)].sin_family != AF_INET)
            continue;
        received_.push_back({SystemAddress::fromSockaddr(sources[static_cast<size_t>(i)]),
                             {buffers_[static_cast<size_t>(i)].data(), h.msg_len}});
    }
    return received_;
}

void UdpSocket::sendTo(const SystemAddress& to, std::span<const uint8_t> bytes, bool dontFragment) {
    if (fd_ < 0) return;
    const sockaddr_in addr = to.toSockaddr();
    // Don't-fragment is a setting of the socket, not of one datagram, so it is switched on for
    // this send and back off afterwards.
    if (dontFragment) {
        const int on = IP_PMTUDISC_DO;
        ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof(on));
    }
    ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
             sizeof(addr));
    if (dontFragment) {
        const int off = IP_PMTUDISC_DONT;
        ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof(off));
    }
}

void UdpSocket::sendBatch(std::span<const Outgoing> datagrams) {
    if (fd_ < 0) return;
    size_t next = 0;
    while (next < datagrams.size()) {
        // Goes alone, since the socket-wide setting would otherwise cover its neighbours in a
        // batch.
        if (datagrams[next].dontFragment) {
            sendTo(datagrams[next].to, datagrams[next].bytes, true);
            ++next;
            continue;
        }
        std::array<mmsghdr, SEND_BATCH> headers{};
        std::array<iovec, SEND_BATCH> vectors{};
        std::array<sockaddr_in, SEND_BATCH> targets{};
        size_t n = 0;
        // A batch ends at the next don't-fragment datagram, which keeps the order. With five
        // datagrams and the third one such, the batches are two, then one alone, then two, if
        // SEND_BATCH allows two.
        for (; n < SEND_BATCH && next + n < datagrams.size() && !datagrams[next + n].dontFragment; ++n) {
            const Outgoing& d = datagrams[next + n];
            targets[n] = d.to.toSockaddr();
            // iovec has no const form; sending only reads the bytes.
            vectors[n] = {const_cast<uint8_t*>(d.bytes.data()), d.bytes.size()};
            headers[n].msg_hdr.msg_iov = &vectors[n];
            headers[n].msg_hdr.msg_iovlen = 1;
            headers[n].msg_hdr.msg_name = &targets[n];
            headers[n].msg_hdr.msg_namelen = sizeof(targets[n]);
        }
        // sendmmsg stops at the first datagram the kernel refuses: that one is dropped, as a
        // failed sendto would drop it, and the rest go on.
        size_t done = 0;
        // For n = 5 with the third refused: the first call sends 2, the second returns -1 and
        // skips one, the third sends the last 2.
        while (done < n) {
            const int sent = ::sendmmsg(fd_, headers.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
            done += sent > 0 ? static_cast<size_t>(sent) : 1;
        }
        // At least 1, because the datagram at next was found above to be an ordinary one, so the
        // outer loop advances.
        next += n;
    }
}

}  // namespace RakNet::detail
