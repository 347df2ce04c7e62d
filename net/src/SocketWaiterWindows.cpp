// The network thread's sleep on Winsock: the socket's readiness and the wake-up are two
// events, waited for together (Windows cannot poll a socket and an eventfd-like object).

#include "SocketWaiter.h"

#include "SocketApi.h"

namespace RakNet::detail {

namespace {

// Windows waits in whole milliseconds: a deadline is rounded up, never woken early.
DWORD waitMilliseconds(uint64_t timeoutMicroseconds) {
    if (timeoutMicroseconds == UINT64_MAX) return INFINITE;
    const uint64_t ms = (timeoutMicroseconds + 999) / 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

SocketWaiter::SocketWaiter()
    : socketEvent_(::WSACreateEvent()), wakeEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

SocketWaiter::~SocketWaiter() {
    if (socketEvent_ != WSA_INVALID_EVENT) ::WSACloseEvent(socketEvent_);
    if (wakeEvent_ != nullptr) ::CloseHandle(wakeEvent_);
}

bool SocketWaiter::usable() const { return socketEvent_ != WSA_INVALID_EVENT && wakeEvent_ != nullptr; }

void SocketWaiter::wake() { ::SetEvent(wakeEvent_); }

bool SocketWaiter::wait(const UdpSocket& socket, uint64_t timeoutMicroseconds) {
    const SOCKET s = static_cast<SOCKET>(socket.fd());
    if (socket.fd() != watched_) {  // a new socket after a restart
        ::WSAEventSelect(s, socketEvent_, FD_READ);
        watched_ = socket.fd();
    }
    HANDLE events[2] = {socketEvent_, wakeEvent_};
    ::WaitForMultipleObjects(2, events, FALSE, waitMilliseconds(timeoutMicroseconds));
    // Both may be set; this reads (and resets) the socket's own record of what happened.
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(s, socketEvent_, &happened) != 0) return false;
    return (happened.lNetworkEvents & FD_READ) != 0;
}

}  // namespace RakNet::detail
