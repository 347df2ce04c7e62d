#pragma once

// The network thread's timers and its one blocking wait: a one-shot timer that stays fired
// until it is set again or cleared (a timerfd on Linux, a waitable timer on Windows), and a
// wait for a timer together with a second timer or the socket.

#include <cstdint>

#include "CoreTime.h"
#include "UdpSocket.h"

namespace RakNet::detail {

class WaitTimer {
public:
    WaitTimer();
    ~WaitTimer();
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

    // False when the system refused the timer; the peer then does not start.
    bool usable() const;
    // Fires `after` from now (zero: at once). Setting it also clears an earlier firing.
    void fireAfter(Microseconds after);
    // Neither fired nor due.
    void disarm();
    // Takes back a firing (it is due again only when set again).
    void clear();

private:
    friend bool waitForTimers(WaitTimer&, WaitTimer*, const UdpSocket*, bool);
#ifdef _WIN32
    void* handle_ = nullptr;  // a manual-reset waitable timer
#else
    int fd_ = -1;  // a non-blocking timerfd
#endif
};

// Sleeps until `first` fires, or `second` fires, or (without a second timer) `socket` has
// something to read; onlyLook: returns at once. True when the second source is ready.
bool waitForTimers(WaitTimer& first, WaitTimer* second, const UdpSocket* socket, bool onlyLook);

}  // namespace RakNet::detail
