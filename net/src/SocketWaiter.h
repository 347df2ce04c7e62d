#pragma once

// How the network thread sleeps: until its socket has something to read, another thread
// wakes it, or a deadline passes.

#include <cstdint>

#include "UdpSocket.h"

namespace RakNet::detail {

class SocketWaiter {
public:
    SocketWaiter();
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // False when the system refused the wake-up object; the peer then does not start.
    bool usable() const;
    // From any thread: the current or the next wait returns at once.
    void wake();
    // Sleeps at most timeoutMicroseconds (UINT64_MAX: no limit; 0: only looks). True when
    // the socket has datagrams (or a pending error) to read.
    bool wait(const UdpSocket& socket, uint64_t timeoutMicroseconds);

private:
#ifdef _WIN32
    void* socketEvent_ = nullptr;  // signalled by Winsock when the socket turns readable
    void* wakeEvent_ = nullptr;    // auto-reset event set by wake()
    NativeSocket watched_ = NO_SOCKET;
#else
    int wakeFd_ = -1;  // eventfd, open for the waiter's whole life so a late wake() never writes elsewhere
#endif
};

}  // namespace RakNet::detail
