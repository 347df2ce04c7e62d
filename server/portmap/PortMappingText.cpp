/*
 * Words the console lines and the status text from plain values and keeps no state. mappedLine()
 * and mappingStatus() both ask isBehindAnotherNat() whether the granted address is of use outside,
 * which compares it with a fixed table of blocks; unmappedLines() builds on refusalLine().
 */
#include "PortMappingText.h"

namespace {

// `first` must have zeros after its first prefixLength bits, since it is compared with an address
// masked to them.
struct AddressBlock {
    uint32_t first;
    int prefixLength;
};

// Each part must be at most 255, or its upper bits would run into the part before it.
constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr AddressBlock NOT_ON_THE_INTERNET[] = {
    {ipv4(0, 0, 0, 0), 32},       // unspecified: the router has no public address to give
    {ipv4(10, 0, 0, 0), 8},       // RFC 1918
    {ipv4(100, 64, 0, 0), 10},    // RFC 6598, shared by a carrier-grade NAT
    {ipv4(172, 16, 0, 0), 12},    // RFC 1918
    {ipv4(192, 168, 0, 0), 16},   // RFC 1918
};

std::string portText(uint16_t port) { return std::to_string(port); }

}  // namespace

const char* protocolName(MappingProtocol protocol) {
    switch (protocol) {
    case MappingProtocol::Upnp: return "UPnP";
    case MappingProtocol::NatPmp: return "NAT-PMP";
    case MappingProtocol::Pcp: return "PCP";
    }
    // Reached only by a value that is no enumerator.
    return "?";
}

// The shift binds tighter than the &: 0xC0A80105 gives 192, then 0xC0A8 & 0xff = 168, then 1 and
// 5.
std::string dottedAddress(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

bool isBehindAnotherNat(uint32_t externalAddress) {
    for (const AddressBlock& block : NOT_ON_THE_INTERNET) {
        const uint32_t mask = block.prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - block.prefixLength);
        if ((externalAddress & mask) == block.first) return true;
    }
    return false;
}

std::string mappedLine(uint16_t port, const Mapping& mapping) {
    const std::string through = protocolName(mapping.protocol);
    if (isBehindAnotherNat(mapping.externalAddress)) {
        const std::string own = mapping.externalAddress == 0
                                    ? "it has no public address of its own"
                                    : "its own address " + dottedAddress(mapping.externalAddress) + " is private or shared";
        return "The router forwards UDP port " + portText(port) + " through " + through + ", but " + own +
               ": it sits behind another NAT, so the mapping does not reach the internet.";
    }
    // Names the external port, which may differ from `port`.
    return "Players on the internet connect to " + dottedAddress(mapping.externalAddress) + " port " +
           portText(mapping.externalPort) + " (forwarded by the router through " + through + ").";
}

std::string refusalLine(uint16_t port, const MappingRefusal& refusal) {
    // The reason comes without a full stop, as one is added here.
    return "The router refused to forward UDP port " + portText(port) + " through " + protocolName(refusal.protocol) +
           ": " + refusal.reason + ".";
}

std::vector<std::string> unmappedLines(uint16_t port, const std::vector<MappingRefusal>& refusals) {
    const std::string byHand = "players on the internet can connect only if UDP port " + portText(port) +
                               " is forwarded to this machine by hand.";
    // No refusal means that no protocol got an answer, since PortMapper records the refusals
    // alone.
    if (refusals.empty()) return {"No router answered UPnP, NAT-PMP or PCP: " + byHand};
    std::vector<std::string> lines;
    for (const MappingRefusal& refusal : refusals) lines.push_back(refusalLine(port, refusal));
    lines.push_back("No router forwards UDP port " + portText(port) + ": " + byHand);
    return lines;
}

std::string lostLine(uint16_t port, MappingProtocol protocol, const std::string& reason, int retrySeconds) {
    return "The router stopped forwarding UDP port " + portText(port) + " (" + protocolName(protocol) + ": " + reason +
           "); asking it again in " + std::to_string(retrySeconds) + " s.";
}

std::string mappingStatus(const Mapping& mapping) {
    std::string status = dottedAddress(mapping.externalAddress) + " port " + portText(mapping.externalPort) +
                         " through " + protocolName(mapping.protocol);
    if (isBehindAnotherNat(mapping.externalAddress)) status += ", behind another NAT";
    return status;
}
