#include "SocketWaiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>

namespace RakNet::detail {

SocketWaiter::SocketWaiter() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketWaiter::~SocketWaiter() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SocketWaiter::usable() const { return wakeFd_ >= 0; }

void SocketWaiter::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
}

bool SocketWaiter::wait(const UdpSocket& socket, uint64_t timeoutMicroseconds) {
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    timespec timeout{};
    timespec* limit = nullptr;  // no limit: sleep until a datagram or a wake-up
    if (timeoutMicroseconds != UINT64_MAX) {
        timeout.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1'000'000);
        timeout.tv_nsec = static_cast<long>(timeoutMicroseconds % 1'000'000) * 1000;
        limit = &timeout;
    }
    ::ppoll(fds, 2, limit, nullptr);
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof(count));
    }
    // POLLERR too: reading clears a pending socket error, which would otherwise keep ppoll awake.
    return (fds[0].revents & (POLLIN | POLLERR)) != 0;
}

}  // namespace RakNet::detail
