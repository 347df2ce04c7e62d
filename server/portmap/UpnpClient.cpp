#include "UpnpClient.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <optional>
#include <string>

#include "GatewaySocket.h"

namespace {

// How long discovery waits for routers to answer its SSDP search: they answer within tens of
// milliseconds, and UPnP, NAT-PMP and PCP together must fit in the 3 s after which the server
// says what became of its port.
constexpr int DISCOVERY_WAIT_MS = 1000;
// SSDP's multicast stays on the home network.
constexpr unsigned char DISCOVERY_TTL = 2;
// What discovery searches for, all at once, so that it waits once and not once per type.
constexpr const char* const ROUTER_TYPES[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    nullptr,
};
// Where SSDP's searches go (239.255.255.250:1900).
constexpr uint32_t SSDP_ADDRESS = 0xEFFFFFFA;
constexpr uint16_t SSDP_PORT = 1900;
// The name routers show for the mapping.
constexpr const char* MAPPING_DESCRIPTION = "TRAMBOLIX server";
// UPnP error codes (UPnP IGD WANIPConnection): the lease must be 0; the port is taken.
constexpr int ONLY_PERMANENT_LEASES_SUPPORTED = 725;
constexpr int CONFLICT_IN_MAPPING_ENTRY = 718;

std::optional<uint32_t> parseIpv4(const char* text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::string upnpErrorText(int code) {
    if (code == CONFLICT_IN_MAPPING_ENTRY) return "it forwards that port to another machine (ConflictInMappingEntry)";
    const char* name = strupnperror(code);
    return name ? std::string(name) + " (" + std::to_string(code) + ")" : "error " + std::to_string(code);
}

}  // namespace

struct UpnpClient::Router {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};  // this machine's address on the way to the router
    ~Router() { FreeUPNPUrls(&urls); }
};

UpnpClient::UpnpClient(std::string descriptionUrl) : descriptionUrl_(std::move(descriptionUrl)) {}
UpnpClient::~UpnpClient() = default;

bool UpnpClient::findRouter() {
    if (router_) return true;
    auto found = std::make_unique<Router>();
    int status = 0;
    if (!descriptionUrl_.empty()) {
        status = UPNP_GetIGDFromUrl(descriptionUrl_.c_str(), &found->urls, &found->data, found->lanAddress,
                                    sizeof found->lanAddress);
    } else {
        // With no route for the search (no network at all) there is no router to find, and
        // miniupnpc would print its failed sends.
        if (!GatewaySocket(SSDP_ADDRESS, SSDP_PORT).open()) return false;
        int error = 0;
        UPNPDev* devices = upnpDiscoverDevices(ROUTER_TYPES, DISCOVERY_WAIT_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                               0, DISCOVERY_TTL, &error, 1);
        if (devices) {
            // 1: an IGD that is connected to the internet; other values name lesser finds,
            // whose URLs are filled in too.
            status = UPNP_GetValidIGD(devices, &found->urls, &found->data, found->lanAddress,
                                      sizeof found->lanAddress);
            if (status != 1) {
                if (status != 0) FreeUPNPUrls(&found->urls);
                found->urls = {};
                status = 0;
            }
            freeUPNPDevlist(devices);
        }
    }
    if (status != 1 || !parseIpv4(found->lanAddress)) return false;
    router_ = std::move(found);
    return true;
}

int UpnpClient::addMapping(uint16_t port, uint32_t lifetimeSeconds) {
    const std::string portText = std::to_string(port);
    const std::string lease = std::to_string(lifetimeSeconds);
    return UPNP_AddPortMapping(router_->urls.controlURL, router_->data.first.servicetype, portText.c_str(),
                               portText.c_str(), router_->lanAddress, MAPPING_DESCRIPTION, "UDP", nullptr,
                               lease.c_str());
}

MappingAttempt UpnpClient::map(uint16_t port, uint32_t lifetimeSeconds, const std::atomic<bool>& cancel) {
    if (cancel.load() || !findRouter()) return MappingAttempt::noAnswer();
    char external[40] = {};
    const int addressResult =
        UPNP_GetExternalIPAddress(router_->urls.controlURL, router_->data.first.servicetype, external);
    if (addressResult != UPNPCOMMAND_SUCCESS) return MappingAttempt::noAnswer();
    // A router with no public address of its own answers an empty one.
    const uint32_t externalAddress = parseIpv4(external).value_or(0);

    uint32_t lease = lifetimeSeconds;
    int result = addMapping(port, lease);
    if (result == ONLY_PERMANENT_LEASES_SUPPORTED) {
        lease = 0;
        result = addMapping(port, lease);
    }
    if (result == UPNPCOMMAND_SUCCESS) {
        mapped_ = true;
        mappedPort_ = port;
        return MappingAttempt::mapped({MappingProtocol::Upnp, externalAddress, port, lease});
    }
    if (result > 0) return MappingAttempt::refused(upnpErrorText(result));
    // The router did not answer the request (or not in SOAP): forget it, find it again next time.
    router_.reset();
    return MappingAttempt::noAnswer();
}

void UpnpClient::unmap() {
    if (!mapped_ || !router_) return;
    const std::string portText = std::to_string(mappedPort_);
    UPNP_DeletePortMapping(router_->urls.controlURL, router_->data.first.servicetype, portText.c_str(), "UDP",
                           nullptr);
    mapped_ = false;
}
