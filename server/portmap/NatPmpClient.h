#pragma once

// NAT-PMP (RFC 6886) through Debian's libnatpmp: the router's external address, then a UDP
// mapping of this machine's port, from the default gateway on UDP port 5351.

#include <natpmp.h>

#include <chrono>
#include <optional>

#include "PortMapping.h"

// What libnatpmp made of one datagram from the gateway (`result` and `reply` as
// readnatpmpresponseorretry gave them) for a pending mapping request for `port`; none when it
// is not an answer to that request. Its fields come from the network: untrusted.
std::optional<MappingAttempt> interpretNatPmpMappingReply(int result, const natpmpresp_t& reply, uint16_t port,
                                                          uint32_t externalAddress);
// The external address in a reply to the public address request (host byte order), or none.
std::optional<uint32_t> natPmpPublicAddress(int result, const natpmpresp_t& reply);
// libnatpmp's results that mean that a router answered, and refused.
std::optional<std::string> natPmpRefusal(int result);

// Waits until `until` (or `cancel`) for libnatpmp's next answer to the request it has
// pending, resending as it schedules; NATPMP_TRYAGAIN when none came. Replies that are not
// NAT-PMP at all are passed over.
int awaitNatPmpReply(natpmp_t& natpmp, natpmpresp_t& reply, std::chrono::steady_clock::time_point until,
                     const std::atomic<bool>& cancel);

class NatPmpClient : public MappingClient {
public:
    MappingProtocol protocol() const override { return MappingProtocol::NatPmp; }
    MappingAttempt map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) override;
    void unmap() override;

private:
    std::optional<Mapping> mapped_;
    uint16_t internalPort_ = 0;
};
