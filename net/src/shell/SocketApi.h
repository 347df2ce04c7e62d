#pragma once

// The operating system's socket headers, and Winsock's start-up where there is one. The
// files that call the socket API include this instead of the system headers.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "RakNetTypes.h"

namespace RakNet::detail {

// The socket API's form of an address, and back.
inline sockaddr_in toSockaddr(const SystemAddress& a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(a.address);
    in.sin_port = htons(a.port);
    return in;
}

inline SystemAddress fromSockaddr(const sockaddr_in& in) {
    SystemAddress a;
    a.address = ntohl(in.sin_addr.s_addr);
    a.port = ntohs(in.sin_port);
    return a;
}

#ifdef _WIN32
// WSAStartup, once per process, before the first socket or name look-up; false when
// Winsock cannot be had.
bool startSockets();
#else
inline bool startSockets() { return true; }
#endif

}  // namespace RakNet::detail
