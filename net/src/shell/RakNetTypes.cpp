/*
 * Converts addresses and GUIDs to text and back, and fills the small value types callers pass to
 * the peer. Parsing splits off the port, tries the rest as a dotted quad and only then asks the
 * system resolver, so a host name can block the calling thread. Addresses and ports are kept in
 * host byte order. Text returned by pointer lives in a per-thread ring shared by the address and
 * GUID conversions, so it must be copied to be kept.
 */
#include "RakNetTypes.h"

#include "SocketApi.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace RakNet {

namespace {

// Enough for "UNASSIGNED_SYSTEM_ADDRESS" and for "255.255.255.255|65535".
constexpr size_t TEXT_BUFFER_SIZE = 32;
// How many ToString results stay valid at once per thread (RakNet keeps a similar ring).
constexpr size_t TEXT_RING_SIZE = 8;
// Longest host name DNS allows.
constexpr size_t MAX_HOST_NAME_LENGTH = 253;

// The ninth call on a thread reuses the first buffer, so at most eight results can appear
// together, for example as arguments of one log line.
char* nextTextBuffer() {
    thread_local std::array<std::array<char, TEXT_BUFFER_SIZE>, TEXT_RING_SIZE> ring{};
    thread_local size_t next = 0;
    char* buffer = ring[next].data();
    next = (next + 1) % TEXT_RING_SIZE;
    return buffer;
}

// Decimal port 0..65535, digits only.
bool parsePort(std::string_view text, uint16_t& port) {
    // Five digits at most keep the value far from overflow: 99999 still fits and is refused by the
    // range check below. Leading zeros count too, so "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 0xFFFF) return false;
    port = uint16_t(value);
    return true;
}

// Letters, digits, '-' and '.', and not all digits and dots: a failed dotted quad such as
// "1.2.3" or "300.1.1.1" is junk, not a name to send to the resolver.
bool looksLikeHostName(std::string_view text) {
    if (text.empty() || text.size() > MAX_HOST_NAME_LENGTH) return false;
    bool hasLetter = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) hasLetter = true;
        else if (!std::isdigit(u) && c != '-' && c != '.') return false;
    }
    return hasLetter;
}

// Returns the address in host byte order; address is left untouched on failure.
bool resolveIPv4(const std::string& host, uint32_t& address) {
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        address = ntohl(literal.s_addr);
        return true;
    }
    // The order matters: text that cannot be a host name is refused before the socket library is
    // started or a lookup made.
    if (!looksLikeHostName(host) || !detail::startSockets()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool ok = false;
    // The first IPv4 result wins. The copy into a local sockaddr_in avoids reading the generic
    // sockaddr through a pointer of another type.
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, ai->ai_addr, sizeof(in));
            address = ntohl(in.sin_addr.s_addr);
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

SystemAddress::SystemAddress(const char* str) { FromString(str); }

SystemAddress::SystemAddress(const char* str, unsigned short portHostOrder) {
    FromStringExplicitPort(str, portHostOrder);
}

// dest must have room for TEXT_BUFFER_SIZE bytes, since that is the limit given to snprintf
// whatever the caller's real size.
void SystemAddress::ToString(bool writePort, char* dest, char portDelineator) const {
    if (IsUnassigned()) {
        std::snprintf(dest, TEXT_BUFFER_SIZE, "UNASSIGNED_SYSTEM_ADDRESS");
        return;
    }
    const unsigned a = (address >> 24) & 0xFF, b = (address >> 16) & 0xFF, c = (address >> 8) & 0xFF,
                   d = address & 0xFF;
    if (writePort)
        std::snprintf(dest, TEXT_BUFFER_SIZE, "%u.%u.%u.%u%c%u", a, b, c, d, portDelineator, unsigned(port));
    else
        std::snprintf(dest, TEXT_BUFFER_SIZE, "%u.%u.%u.%u", a, b, c, d);
}

const char* SystemAddress::ToString(bool writePort, char portDelineator) const {
    char* buffer = nextTextBuffer();
    ToString(writePort, buffer, portDelineator);
    return buffer;
}

std::string SystemAddress::toStdString(bool writePort, char portDelineator) const {
    char buffer[TEXT_BUFFER_SIZE];
    ToString(writePort, buffer, portDelineator);
    return buffer;
}

bool SystemAddress::FromString(const char* str, char portDelineator, int ipVersion) {
    *this = SystemAddress{};
    // The object has already been reset, so a failed parse leaves the default address and not the
    // previous one. For ipVersion, 0 and 4 are accepted.
    if (str == nullptr || (ipVersion != 0 && ipVersion != 4)) return false;
    std::string_view text(str);
    uint16_t parsedPort = 0;
    const size_t cut = text.find(portDelineator);
    if (cut != std::string_view::npos) {
        if (!parsePort(text.substr(cut + 1), parsedPort)) return false;
        text = text.substr(0, cut);
    }
    uint32_t parsedAddress = 0;
    if (!resolveIPv4(std::string(text), parsedAddress)) return false;
    address = parsedAddress;
    port = parsedPort;
    return true;
}

bool SystemAddress::FromStringExplicitPort(const char* str, unsigned short portHostOrder, int ipVersion) {
    if (!FromString(str, '|', ipVersion)) return false;
    port = portHostOrder;
    return true;
}

const char* RakNetGUID::ToString() const {
    char* buffer = nextTextBuffer();
    // The largest 64-bit value has 20 digits, so it fits the buffer with its terminator.
    std::snprintf(buffer, TEXT_BUFFER_SIZE, "%llu", static_cast<unsigned long long>(g));
    return buffer;
}

AddressOrGUID::AddressOrGUID(const Packet* packet) {
    // A null packet leaves both members as their defaults.
    if (packet == nullptr) return;
    rakNetGuid = packet->guid;
    systemAddress = packet->systemAddress;
}

SocketDescriptor::SocketDescriptor() : socketFamily(AF_INET) {}

SocketDescriptor::SocketDescriptor(unsigned short portHostOrder, const char* host)
    : port(portHostOrder), socketFamily(AF_INET) {
    // snprintf cuts a host that is too long and still terminates it.
    if (host != nullptr) std::snprintf(hostAddress, sizeof(hostAddress), "%s", host);
}

}  // namespace RakNet
