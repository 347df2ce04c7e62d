// The network thread's timers and wait on Windows: waitable timers, and the socket's
// readiness as an event (Winsock cannot be waited on together with a timer otherwise).

#include "WaitTimer.h"

#include "SocketApi.h"

// Windows 10 1803's flag; MinGW's headers do not name it yet. Older systems refuse it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace RakNet::detail {

namespace {

// A disarmed timer is set this far ahead (in 100 ns units, negative: relative), which also
// takes back a firing, as Windows clears a timer's signal only when it is set.
constexpr LONGLONG FAR_AHEAD = -(10'000'000LL * 60 * 60 * 24 * 365);

void setTimer(void* handle, LONGLONG dueIn100ns) {
    LARGE_INTEGER due;
    due.QuadPart = dueIn100ns;
    ::SetWaitableTimer(handle, &due, 0, nullptr, nullptr, FALSE);
}

// The socket's FD_READ event, made once per socket the thread waits on; Winsock keeps it
// signalled from a datagram's arrival until the thread asks what happened.
struct SocketEvent {
    WSAEVENT event = ::WSACreateEvent();
    NativeSocket watched = NO_SOCKET;
    ~SocketEvent() { ::WSACloseEvent(event); }
};

}  // namespace

WaitTimer::WaitTimer() {
    // High resolution where Windows has it (10 1803 on); a plain timer elsewhere.
    handle_ = ::CreateWaitableTimerExW(nullptr, nullptr,
                                       CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                       TIMER_ALL_ACCESS);
    if (handle_ == nullptr)
        handle_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET, TIMER_ALL_ACCESS);
}

WaitTimer::~WaitTimer() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool WaitTimer::usable() const { return handle_ != nullptr; }

void WaitTimer::fireAfter(Microseconds after) {
    // Waitable timers count in 100 ns; a negative time is relative to now.
    setTimer(handle_, after.count() > 0 ? -static_cast<LONGLONG>(after.count() * 10) : -1);
}

void WaitTimer::disarm() { setTimer(handle_, FAR_AHEAD); }

void WaitTimer::clear() { setTimer(handle_, FAR_AHEAD); }

bool waitForTimers(WaitTimer& first, WaitTimer* second, const UdpSocket* socket, bool onlyLook) {
    thread_local SocketEvent readable;
    HANDLE handles[2] = {first.handle_, nullptr};
    if (second != nullptr) {
        handles[1] = second->handle_;
    } else {
        if (socket->fd() != readable.watched) {  // a new socket after a restart
            ::WSAEventSelect(static_cast<SOCKET>(socket->fd()), readable.event, FD_READ);
            readable.watched = socket->fd();
        }
        handles[1] = readable.event;
    }
    ::WaitForMultipleObjects(2, handles, FALSE, onlyLook ? 0 : INFINITE);
    if (second != nullptr) return ::WaitForSingleObject(second->handle_, 0) == WAIT_OBJECT_0;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(static_cast<SOCKET>(socket->fd()), readable.event, &happened) != 0) return false;
    return (happened.lNetworkEvents & FD_READ) != 0;
}

}  // namespace RakNet::detail
