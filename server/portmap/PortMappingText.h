#pragma once

// What the server says about its port mapping: the console lines and the status line's part.
// Pure functions of what the routers answered.

#include <cstdint>
#include <string>
#include <vector>

#include "PortMapping.h"

// Dotted decimal, from an IPv4 address in host byte order.
std::string dottedAddress(uint32_t address);

// Private (RFC 1918) or shared (RFC 6598, carrier-grade NAT) addresses, and the unspecified
// 0.0.0.0: a router whose own address is one of them sits behind another NAT, so what it
// forwards does not reach the internet.
bool isBehindAnotherNat(uint32_t externalAddress);

// A protocol that refused the port, and why.
struct MappingRefusal {
    MappingProtocol protocol;
    std::string reason;
};

// The line for a granted mapping: where players on the internet connect, or why they cannot.
std::string mappedLine(uint16_t port, const Mapping& mapping);
// The line for a protocol that refused the port.
std::string refusalLine(uint16_t port, const MappingRefusal& refusal);
// The lines when no protocol mapped the port: one per refusal, then what the host can do.
std::vector<std::string> unmappedLines(uint16_t port, const std::vector<MappingRefusal>& refusals);
// The line when a renewal fails and the mapping is gone.
std::string lostLine(uint16_t port, MappingProtocol protocol, const std::string& reason, int retrySeconds);

// The status line's words: "198.18.0.3 port 5200 through UPnP", "none", ...
std::string mappingStatus(const Mapping& mapping);
