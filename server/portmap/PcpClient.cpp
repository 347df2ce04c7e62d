#include "PcpClient.h"

#include <random>

#include "GatewaySocket.h"

// The field layouts this file writes and reads, from RFC 6887 (bit 0 is the most significant
// bit of the first byte; all fields in network byte order).
//
// Request header (§7.1), 24 bytes:
//      0                   1                   2                   3
//      0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |  Version = 2  |R|   Opcode    |         Reserved              |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                 Requested Lifetime (32 bits)                  |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |            PCP Client's IP Address (128 bits)                 |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     :             (optional) Opcode-specific information            :
//     :             (optional) PCP Options                            :
//
// Response header (§7.2), 24 bytes:
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |  Version = 2  |R|   Opcode    |   Reserved    |  Result Code  |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                      Lifetime (32 bits)                       |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                     Epoch Time (32 bits)                      |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                      Reserved (96 bits)                       |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     :             (optional) Opcode-specific response data          :
//     :             (optional) Options                                :
//   R is 0 in a request and 1 in a response. A message is at most 1100 bytes and a whole
//   number of 32-bit words (§7, §8.3).
//
// MAP opcode (§11.1), 36 bytes after either header; the response's ports and address are
// the assigned ones:
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                 Mapping Nonce (96 bits)                       |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |   Protocol    |          Reserved (24 bits)                   |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |        Internal Port          |    Suggested External Port    |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |           Suggested External IP Address (128 bits)            |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   IPv4 addresses are IPv4-mapped IPv6 addresses (::ffff:a.b.c.d); "any" is ::ffff:0.0.0.0
//   for IPv4 (§5, §11.1). Renewing or deleting (lifetime 0) repeats the nonce (§11.2, §15).

namespace {

constexpr uint8_t RESPONSE_BIT = 0x80;

// Result codes (§7.4).
constexpr uint8_t SUCCESS = 0;
constexpr uint8_t UNSUPP_VERSION = 1;

// A router answers within milliseconds on a home network; two sends fit in this, and the
// three protocols together in the 3 s after which the server says what became of the port.
// (RFC 6887 §8.1.1 starts at 3 s between sends, too slow for that.)
constexpr auto ANSWER_WAIT = std::chrono::milliseconds(750);
constexpr auto FIRST_RESEND = std::chrono::milliseconds(250);
// A removal is asked for once the server is stopping: what it waits is added to the stop.
constexpr auto REMOVAL_WAIT = std::chrono::milliseconds(500);

void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) { return uint32_t{get16(at)} << 16 | get16(at + 2); }

PcpNonce randomNonce() {
    std::random_device random;
    PcpNonce nonce;
    for (uint8_t& byte : nonce) byte = static_cast<uint8_t>(random());
    return nonce;
}

}  // namespace

PcpAddress pcpMappedIpv4(uint32_t address) {
    PcpAddress mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    put32(mapped.data() + 12, address);
    return mapped;
}

std::optional<uint32_t> pcpIpv4(const PcpAddress& address) {
    for (size_t i = 0; i < 10; ++i)
        if (address[i] != 0) return std::nullopt;
    if (address[10] != 0xff || address[11] != 0xff) return std::nullopt;
    return get32(address.data() + 12);
}

std::array<uint8_t, PCP_MAP_SIZE> encodePcpMapRequest(const PcpMapRequest& request) {
    std::array<uint8_t, PCP_MAP_SIZE> bytes{};
    bytes[0] = PCP_VERSION;
    bytes[1] = PCP_OPCODE_MAP;  // R = 0
    put32(&bytes[4], request.lifetimeSeconds);
    const PcpAddress client = pcpMappedIpv4(request.clientAddress);
    std::copy(client.begin(), client.end(), &bytes[8]);
    uint8_t* map = &bytes[PCP_HEADER_SIZE];
    std::copy(request.nonce.begin(), request.nonce.end(), map);
    map[12] = PCP_PROTOCOL_UDP;
    put16(map + 16, request.internalPort);
    put16(map + 18, request.suggestedExternalPort);
    const PcpAddress external = pcpMappedIpv4(request.suggestedExternalAddress);
    std::copy(external.begin(), external.end(), map + 20);
    return bytes;
}

std::optional<PcpResponse> decodePcpResponse(std::span<const uint8_t> bytes) {
    if (bytes.size() < PCP_HEADER_SIZE || bytes.size() > PCP_MAX_MESSAGE_SIZE || bytes.size() % 4 != 0)
        return std::nullopt;
    if (bytes[0] != PCP_VERSION || (bytes[1] & RESPONSE_BIT) == 0) return std::nullopt;
    PcpResponse response;
    response.opcode = bytes[1] & ~RESPONSE_BIT;
    response.resultCode = bytes[3];
    response.lifetimeSeconds = get32(&bytes[4]);
    response.epochSeconds = get32(&bytes[8]);
    if (response.opcode == PCP_OPCODE_MAP && bytes.size() >= PCP_MAP_SIZE) {
        const uint8_t* map = &bytes[PCP_HEADER_SIZE];
        response.hasMap = true;
        std::copy(map, map + 12, response.nonce.begin());
        response.protocol = map[12];
        response.internalPort = get16(map + 16);
        response.externalPort = get16(map + 18);
        std::copy(map + 20, map + 36, response.externalAddress.begin());
    }
    return response;
}

std::string pcpResultText(uint8_t resultCode) {
    switch (resultCode) {
    case 1: return "it does not speak this version of PCP (UNSUPP_VERSION)";
    case 2: return "it does not allow it (NOT_AUTHORIZED)";
    case 3: return "it found the request malformed (MALFORMED_REQUEST)";
    case 4: return "it does not support mappings (UNSUPP_OPCODE)";
    case 5: return "it does not support an option (UNSUPP_OPTION)";
    case 6: return "it found an option malformed (MALFORMED_OPTION)";
    case 7: return "it has no external address yet (NETWORK_FAILURE)";
    case 8: return "it has no room for another mapping (NO_RESOURCES)";
    case 9: return "it does not map UDP (UNSUPP_PROTOCOL)";
    case 10: return "this machine holds as many mappings as it may (USER_EX_QUOTA)";
    case 11: return "it cannot give that external port (CANNOT_PROVIDE_EXTERNAL)";
    case 12: return "it sees this machine under another address (ADDRESS_MISMATCH)";
    case 13: return "it cannot create that many filters (EXCESSIVE_REMOTE_PEERS)";
    default: return "result code " + std::to_string(resultCode);
    }
}

std::optional<MappingAttempt> interpretPcpResponse(const PcpResponse& response, const PcpMapRequest& request) {
    if (response.opcode != PCP_OPCODE_MAP) return std::nullopt;
    // A router that speaks another version may not echo the request's fields (§9).
    if (response.resultCode == UNSUPP_VERSION) return MappingAttempt::noAnswer();
    if (!response.hasMap || response.nonce != request.nonce || response.protocol != PCP_PROTOCOL_UDP ||
        response.internalPort != request.internalPort)
        return std::nullopt;
    if (response.resultCode != SUCCESS) return MappingAttempt::refused(pcpResultText(response.resultCode));
    if (request.lifetimeSeconds == 0) return MappingAttempt::mapped({});  // deleted
    const std::optional<uint32_t> external = pcpIpv4(response.externalAddress);
    if (response.lifetimeSeconds == 0 || response.externalPort == 0 || !external)
        return MappingAttempt::refused("it answered without a usable external address and port");
    return MappingAttempt::mapped({MappingProtocol::Pcp, *external, response.externalPort, response.lifetimeSeconds});
}

MappingAttempt PcpClient::exchange(const PcpMapRequest& request, std::chrono::milliseconds wait,
                                   const std::atomic<bool>& cancel) {
    if (!gateway_) gateway_ = defaultGateway();
    if (!gateway_) return MappingAttempt::noAnswer();
    GatewaySocket socket(*gateway_, serverPort_);
    if (!socket.open()) return MappingAttempt::noAnswer();
    PcpMapRequest sent = request;
    sent.clientAddress = socket.localAddress();
    const auto bytes = encodePcpMapRequest(sent);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + wait;
    auto resendAt = start;
    auto resendAfter = FIRST_RESEND;
    while (!cancel.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        if (now >= resendAt) {
            socket.send(bytes);
            resendAt = now + resendAfter;
            resendAfter *= 2;
        }
        const auto reply = socket.receive(std::min(resendAt, until), PCP_MAX_MESSAGE_SIZE, cancel);
        if (!reply) {
            if (socket.refused()) break;  // nothing listens on the gateway's PCP port
            continue;
        }
        // A NAT-PMP-only router answers in its own version (0): it does not speak PCP.
        if (!reply->empty() && (*reply)[0] == 0) break;
        const auto response = decodePcpResponse(*reply);
        if (!response) continue;
        if (auto attempt = interpretPcpResponse(*response, sent)) return *attempt;
    }
    return MappingAttempt::noAnswer();
}

MappingAttempt PcpClient::map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) {
    if (!nonce_ || port != internalPort_) nonce_ = randomNonce();
    internalPort_ = port;
    PcpMapRequest request;
    request.lifetimeSeconds = lifetimeSeconds;
    request.nonce = *nonce_;
    request.internalPort = port;
    // The same external port, or the one already granted (a renewal).
    request.suggestedExternalPort = mapped_ ? mapped_->externalPort : port;
    request.suggestedExternalAddress = mapped_ ? mapped_->externalAddress : 0;
    const MappingAttempt attempt = exchange(request, ANSWER_WAIT, cancel);
    if (attempt.result == MappingAttempt::Result::Mapped) mapped_ = attempt.mapping;
    return attempt;
}

void PcpClient::unmap() {
    if (!mapped_ || !nonce_) return;
    PcpMapRequest request;
    request.lifetimeSeconds = 0;
    request.nonce = *nonce_;
    request.internalPort = internalPort_;
    request.suggestedExternalPort = mapped_->externalPort;
    request.suggestedExternalAddress = mapped_->externalAddress;
    const std::atomic<bool> never{false};
    exchange(request, REMOVAL_WAIT, never);
    mapped_.reset();
}
