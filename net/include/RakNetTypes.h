#pragma once

// The value types of the peer API, with RakNet 4's names. IPv4 only.

#include <cstddef>
#include <cstdint>
#include <string>

// The system's socket headers, brought in as RakNet's own headers bring them in: a program
// written for RakNet sets `socketFamily = AF_INET` and uses the address types without
// including them itself.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace RakNet {

using TimeMS = uint32_t;     // milliseconds, for settings such as time-outs
using Time = uint64_t;       // milliseconds since this process first read the peer clock
using BitSize_t = uint32_t;

// Longest connection password: RakNet sends and compares at most this many bytes.
constexpr size_t MAX_PASSWORD_LENGTH = 255;

// Number of local addresses carried in the connection handshake messages.
constexpr int MAXIMUM_NUMBER_OF_INTERNAL_IDS = 10;

struct PublicKey;  // Security is not supported; the parameter exists for API compatibility.

enum StartupResult {
    RAKNET_STARTED,
    RAKNET_ALREADY_STARTED,
    INVALID_SOCKET_DESCRIPTORS,
    INVALID_MAX_CONNECTIONS,
    SOCKET_FAMILY_NOT_SUPPORTED,
    SOCKET_PORT_ALREADY_IN_USE,
    SOCKET_FAILED_TO_BIND,
    SOCKET_FAILED_TEST_SEND,
    PORT_CANNOT_BE_ZERO,
    FAILED_TO_CREATE_NETWORK_THREAD,
    COULD_NOT_GENERATE_GUID,
    STARTUP_OTHER_FAILURE
};

enum ConnectionAttemptResult {
    CONNECTION_ATTEMPT_STARTED,
    INVALID_PARAMETER,
    CANNOT_RESOLVE_DOMAIN_NAME,
    ALREADY_CONNECTED_TO_ENDPOINT,
    CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS,
    SECURITY_INITIALIZATION_FAILED
};

enum ConnectionState {
    IS_PENDING,
    IS_CONNECTING,
    IS_CONNECTED,
    IS_DISCONNECTING,
    IS_SILENTLY_DISCONNECTING,
    IS_DISCONNECTED,
    IS_NOT_CONNECTED
};

// An IPv4 address and UDP port. Equality compares address and port only.
struct SystemAddress {
    uint32_t address = 0;   // IPv4 address in host byte order (127.0.0.1 is 0x7F000001)
    uint16_t port = 0;      // host byte order
    uint16_t systemIndex = 0xFFFF;  // slot index inside a peer; not part of equality

    SystemAddress() = default;
    // "a.b.c.d", "a.b.c.d|port" or a host name such as "localhost".
    explicit SystemAddress(const char* str);
    SystemAddress(const char* str, unsigned short portHostOrder);

    // "a.b.c.d|port" (or without the port); the unassigned address prints as
    // "UNASSIGNED_SYSTEM_ADDRESS". The returned text lives in a small per-thread ring
    // of buffers, as RakNet's does: copy it before making many more calls.
    const char* ToString(bool writePort = true, char portDelineator = '|') const;
    void ToString(bool writePort, char* dest, char portDelineator = '|') const;  // dest: 32 bytes
    std::string toStdString(bool writePort = true, char portDelineator = '|') const;

    // Parses "a.b.c.d", "a.b.c.d|port" or a host name (resolved to its first IPv4 address).
    // Returns false and leaves the address unassigned when it cannot be parsed or resolved.
    bool FromString(const char* str, char portDelineator = '|', int ipVersion = 0);
    bool FromStringExplicitPort(const char* str, unsigned short portHostOrder, int ipVersion = 0);

    unsigned short GetPort() const { return port; }
    void SetPortHostOrder(unsigned short s) { port = s; }
    bool IsLoopback() const { return (address >> 24) == 127; }
    bool IsUnassigned() const { return address == 0 && port == 0; }

    bool operator==(const SystemAddress& o) const { return address == o.address && port == o.port; }
    bool operator!=(const SystemAddress& o) const { return !(*this == o); }
    bool operator<(const SystemAddress& o) const {
        return address != o.address ? address < o.address : port < o.port;
    }
};

// A peer's 64-bit identity, chosen at random when the peer is created.
struct RakNetGUID {
    uint64_t g = UINT64_MAX;
    uint16_t systemIndex = 0xFFFF;

    RakNetGUID() = default;
    explicit RakNetGUID(uint64_t v) : g(v) {}

    // Unsigned decimal, as RakNet prints it; same buffer rules as SystemAddress::ToString.
    const char* ToString() const;
    static unsigned long ToUint32(const RakNetGUID& guid) { return static_cast<unsigned long>(guid.g >> 32); }

    bool operator==(const RakNetGUID& o) const { return g == o.g; }
    bool operator!=(const RakNetGUID& o) const { return g != o.g; }
    bool operator<(const RakNetGUID& o) const { return g < o.g; }
};

inline const SystemAddress UNASSIGNED_SYSTEM_ADDRESS{};
inline const RakNetGUID UNASSIGNED_RAKNET_GUID{};

struct Packet;

// Names one remote system, by GUID or by address (the GUID wins when both are set).
struct AddressOrGUID {
    RakNetGUID rakNetGuid;
    SystemAddress systemAddress;

    AddressOrGUID() = default;
    AddressOrGUID(const SystemAddress& input) : systemAddress(input) {}
    AddressOrGUID(const RakNetGUID& input) : rakNetGuid(input) {}
    AddressOrGUID(const Packet* packet);

    bool IsUndefined() const {
        return rakNetGuid == UNASSIGNED_RAKNET_GUID && systemAddress == UNASSIGNED_SYSTEM_ADDRESS;
    }
};

// One message handed to the application by RakPeerInterface::Receive.
struct Packet {
    SystemAddress systemAddress;
    RakNetGUID guid;
    unsigned int length = 0;   // bytes
    BitSize_t bitSize = 0;     // bits
    unsigned char* data = nullptr;
    bool deleteData = true;
    bool wasGeneratedLocally = false;
};

// The local socket a peer is started with.
struct SocketDescriptor {
    unsigned short port = 0;        // 0: the system picks a free port
    char hostAddress[32] = {};      // empty: all local interfaces
    short socketFamily;             // AF_INET is the only family supported

    SocketDescriptor();
    SocketDescriptor(unsigned short portHostOrder, const char* host);
};

}  // namespace RakNet
