#pragma once

// One non-blocking IPv4 UDP socket: bind, read bursts of datagrams, send.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "RakNetTypes.h"

namespace RakNet::detail {

#ifdef _WIN32
using NativeSocket = uintptr_t;  // Winsock's SOCKET
constexpr NativeSocket NO_SOCKET = ~NativeSocket(0);
#else
using NativeSocket = int;  // a file descriptor
constexpr NativeSocket NO_SOCKET = -1;
#endif

// Receive buffers are larger than any datagram the peer accepts, so an oversize one shows
// up as truncated (and is dropped) instead of being silently cut to fit.
constexpr size_t RECEIVE_BUFFER_BYTES = 2048;
// Datagrams read per wake-up before the core runs; bounds the work done under the core lock.
constexpr size_t RECEIVE_BURST = 64;
// Kernel socket buffers asked for (the kernel may cap them at its own maximum).
constexpr int SOCKET_BUFFER_BYTES = 1 << 20;
// Datagrams handed to the kernel in one sendmmsg call; bounds the headers kept on the stack.
constexpr size_t SEND_BATCH = 64;

class UdpSocket {
public:
    enum class BindResult { Ok, AddressInUse, Failed };

    struct Received {
        SystemAddress from;
        std::span<const uint8_t> bytes;
    };
    struct Outgoing {
        SystemAddress to;
        std::span<const uint8_t> bytes;
        bool dontFragment = false;
    };

    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // ipHostOrder 0: all interfaces; port 0: an ephemeral port. No SO_REUSEADDR, so a second
    // peer on a port in use fails to start instead of sharing it.
    BindResult open(uint32_t ipHostOrder, uint16_t port);
    void close();
    bool isOpen() const { return fd_ != NO_SOCKET; }
    NativeSocket fd() const { return fd_; }
    SystemAddress boundAddress() const { return bound_; }

    // Reads what is waiting, up to RECEIVE_BURST datagrams, without blocking. Truncated
    // (oversize) datagrams are skipped and counted. The spans stay valid until the next call.
    const std::vector<Received>& receiveBurst();
    bool hasTruncated() const { return truncated_ > 0; }
    // The truncated datagrams skipped since the last call.
    uint64_t takeTruncated() {
        const uint64_t n = truncated_;
        truncated_ = 0;
        return n;
    }
    // Best effort, as UDP is: a failed send is dropped like a lost datagram. Returns false only
    // when a don't-fragment datagram is larger than the kernel knows the path can carry.
    bool sendTo(const SystemAddress& to, std::span<const uint8_t> bytes, bool dontFragment);
    // The datagrams in order, as sendTo would send them; runs of ordinary ones (not
    // don't-fragment) leave SEND_BATCH at a time in one sendmmsg call. The targets of
    // don't-fragment datagrams refused as too large for the path are added to tooLarge.
    void sendBatch(std::span<const Outgoing> datagrams, std::vector<SystemAddress>& tooLarge);

private:
    NativeSocket fd_ = NO_SOCKET;
    SystemAddress bound_;
    std::vector<std::array<uint8_t, RECEIVE_BUFFER_BYTES>> buffers_;
    std::vector<Received> received_;
    uint64_t truncated_ = 0;
#ifndef _WIN32
    // recvmmsg's headers, pointing at buffers_ and sources_ once and for all.
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_in> sources_;
#endif
};

}  // namespace RakNet::detail
