#pragma once

// UPnP IGD through Debian's miniupnpc: finds the router (SSDP discovery, or its description
// URL when one is given), learns its external address and adds a UDP port mapping to this
// machine's own address on the way to it.

#include <memory>
#include <string>

#include "PortMapping.h"

// Where the description of a router that discovery does not find may be given.
constexpr const char* ROUTER_URL_VARIABLE = "TRAMBOLIX_ROUTER_URL";

class UpnpClient : public MappingClient {
public:
    // `descriptionUrl` empty: discover the router.
    explicit UpnpClient(std::string descriptionUrl);
    ~UpnpClient() override;

    MappingProtocol protocol() const override { return MappingProtocol::Upnp; }
    MappingAttempt map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) override;
    void unmap() override;

private:
    // Finds the router once; true when its control URL is known.
    bool findRouter();
    // AddPortMapping; 0 or the UPnP error code.
    int addMapping(uint16_t port, uint32_t lifetimeSeconds);

    std::string descriptionUrl_;
    struct Router;
    std::unique_ptr<Router> router_;
    bool mapped_ = false;
    uint16_t mappedPort_ = 0;
};
