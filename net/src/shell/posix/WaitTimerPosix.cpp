/*
 * Builds the timers on timerfd, so one ppoll can watch a timer beside another timer or the socket.
 * A fired timer stays readable, and ends each wait at once, until it is cleared, set again or
 * disarmed.
 */
#include "WaitTimer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace RakNet::detail {

namespace {

timespec asTimespec(uint64_t us) {
    return {static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
}

}  // namespace

WaitTimer::WaitTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

WaitTimer::~WaitTimer() {
    if (fd_ >= 0) ::close(fd_);
}

bool WaitTimer::usable() const { return fd_ >= 0; }

void WaitTimer::fireAfter(Microseconds after) {
    itimerspec setting{};
    // An all-zero it_value would disarm the timer, so zero becomes one nanosecond.
    setting.it_value = after.count() > 0 ? asTimespec(after.count()) : timespec{0, 1};
    ::timerfd_settime(fd_, 0, &setting, nullptr);
}

void WaitTimer::disarm() {
    const itimerspec off{};  // all zero: disarmed
    ::timerfd_settime(fd_, 0, &off, nullptr);
}

void WaitTimer::clear() {
    uint64_t expirations = 0;
    // Reading resets the expiration count; on a timer that has not fired it fails without
    // blocking.
    [[maybe_unused]] auto n = ::read(fd_, &expirations, sizeof(expirations));
}

bool waitForTimers(WaitTimer& first, WaitTimer* second, const UdpSocket* socket, bool onlyLook) {
    // Without a second timer, socket must not be null.
    pollfd fds[2] = {{first.fd_, POLLIN, 0}, {second != nullptr ? second->fd_ : socket->fd(), POLLIN, 0}};
    const timespec zero{};
    ::ppoll(fds, 2, onlyLook ? &zero : nullptr, nullptr);
    return (fds[1].revents & POLLIN) != 0;
}

}  // namespace RakNet::detail
