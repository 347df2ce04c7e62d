#include "SocketApi.h"

namespace RakNet::detail {

namespace {
constexpr WORD WINSOCK_VERSION_WANTED = MAKEWORD(2, 2);
}  // namespace

bool startSockets() {
    // Never undone with WSACleanup: the peer's threads may use sockets until the process ends.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(WINSOCK_VERSION_WANTED, &data) == 0;
    }();
    return started;
}

}  // namespace RakNet::detail
