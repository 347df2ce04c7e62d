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

namespace RakNet::detail {

#ifdef _WIN32
// WSAStartup, once per process, before the first socket or name look-up; false when
// Winsock cannot be had.
bool startSockets();
#else
inline bool startSockets() { return true; }
#endif

}  // namespace RakNet::detail
