#pragma once

// Port Control Protocol (RFC 6887), its MAP opcode for one UDP port of this machine: the
// request this client sends, the reader of the router's answers (untrusted bytes), and the
// exchange with the default gateway on UDP port 5351.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "PortMapping.h"

constexpr uint16_t PCP_SERVER_PORT = 5351;  // RFC 6887 §19.1
constexpr uint8_t PCP_VERSION = 2;
constexpr uint8_t PCP_OPCODE_MAP = 1;
constexpr uint8_t PCP_PROTOCOL_UDP = 17;  // IANA protocol number
constexpr size_t PCP_HEADER_SIZE = 24;
constexpr size_t PCP_MAP_SIZE = PCP_HEADER_SIZE + 36;
constexpr size_t PCP_MAX_MESSAGE_SIZE = 1100;  // RFC 6887 §7

using PcpNonce = std::array<uint8_t, 12>;
using PcpAddress = std::array<uint8_t, 16>;  // IPv6, or IPv4 mapped into IPv6 (::ffff:a.b.c.d)

PcpAddress pcpMappedIpv4(uint32_t address);  // host byte order in
std::optional<uint32_t> pcpIpv4(const PcpAddress& address);  // none unless IPv4-mapped

struct PcpMapRequest {
    uint32_t lifetimeSeconds = 0;  // 0 deletes the mapping
    uint32_t clientAddress = 0;    // this machine's own address, IPv4 host byte order
    PcpNonce nonce{};
    uint16_t internalPort = 0;
    uint16_t suggestedExternalPort = 0;
    uint32_t suggestedExternalAddress = 0;  // 0: any
};

std::array<uint8_t, PCP_MAP_SIZE> encodePcpMapRequest(const PcpMapRequest& request);

struct PcpResponse {
    uint8_t opcode = 0;
    uint8_t resultCode = 0;
    uint32_t lifetimeSeconds = 0;
    uint32_t epochSeconds = 0;
    // The MAP opcode's fields, when the response carries them.
    bool hasMap = false;
    PcpNonce nonce{};
    uint8_t protocol = 0;
    uint16_t internalPort = 0;
    uint16_t externalPort = 0;
    PcpAddress externalAddress{};
};

// A PCP response as it stands in `bytes`, or none when they are not one (a request, another
// version, too short or too long, not whole 32-bit words).
std::optional<PcpResponse> decodePcpResponse(std::span<const uint8_t> bytes);

// What a response means for the request it answers (matched by its nonce, protocol and port);
// none when it answers another request.
std::optional<MappingAttempt> interpretPcpResponse(const PcpResponse& response, const PcpMapRequest& request);

// "the router does not allow it (NOT_AUTHORIZED)", ...
std::string pcpResultText(uint8_t resultCode);

class PcpClient : public MappingClient {
public:
    // The default gateway's PCP server; tests name another.
    PcpClient() = default;
    PcpClient(uint32_t gateway, uint16_t serverPort) : gateway_(gateway), serverPort_(serverPort) {}

    MappingProtocol protocol() const override { return MappingProtocol::Pcp; }
    MappingAttempt map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) override;
    void unmap() override;

private:
    // Sends the request and waits for its answer, repeating the request while none comes.
    MappingAttempt exchange(const PcpMapRequest& request, std::chrono::milliseconds wait,
                            const std::atomic<bool>& cancel);

    std::optional<uint32_t> gateway_;
    uint16_t serverPort_ = PCP_SERVER_PORT;
    std::optional<PcpNonce> nonce_;  // kept for renewals and the removal, which must repeat it
    std::optional<Mapping> mapped_;
    uint16_t internalPort_ = 0;
};
