#pragma once

// What a home router grants when the server asks it to forward its UDP port, and the one
// interface every protocol that asks (UPnP IGD, NAT-PMP, PCP) implements.

#include <atomic>
#include <cstdint>
#include <string>

enum class MappingProtocol { Upnp, NatPmp, Pcp };

// "UPnP", "NAT-PMP", "PCP": as the console names them.
const char* protocolName(MappingProtocol protocol);

// A mapping the router holds: its external address and port forward to the server's port.
struct Mapping {
    MappingProtocol protocol = MappingProtocol::Upnp;
    uint32_t externalAddress = 0;  // IPv4, host byte order
    uint16_t externalPort = 0;
    uint32_t lifetimeSeconds = 0;  // as granted; 0: until removed (some UPnP routers)
};

// The outcome of one request to a router.
struct MappingAttempt {
    enum class Result {
        Mapped,    // `mapping` holds what was granted
        NoAnswer,  // nothing that speaks the protocol answered in time
        Refused,   // a router answered and would not map the port: `reason` says why
    };
    Result result = Result::NoAnswer;
    Mapping mapping;
    std::string reason;

    static MappingAttempt mapped(const Mapping& mapping) { return {Result::Mapped, mapping, {}}; }
    static MappingAttempt noAnswer() { return {}; }
    static MappingAttempt refused(std::string reason) { return {Result::Refused, {}, std::move(reason)}; }
};

// One protocol's client. Its calls block, each for a bounded time, on the mapping thread.
class MappingClient {
public:
    virtual ~MappingClient() = default;
    virtual MappingProtocol protocol() const = 0;
    // Asks for UDP `port` of this machine to be forwarded from the same external port (the
    // router may grant another), for `lifetimeSeconds`; asking again renews the mapping. Waits
    // end early once `cancel` is set.
    virtual MappingAttempt map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) = 0;
    // Removes the mapping that the last successful map() made, if any.
    virtual void unmap() = 0;
};
