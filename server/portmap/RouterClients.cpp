/*
 * Builds the list PortMapper works through; an unset variable becomes an empty URL, since a
 * std::string must not be built from a null pointer.
 */
#include "RouterClients.h"

#include <cstdlib>

#include "NatPmpClient.h"
#include "PcpClient.h"
#include "UpnpClient.h"

std::vector<std::unique_ptr<MappingClient>> homeRouterClients() {
    std::vector<std::unique_ptr<MappingClient>> clients;
    const char* url = std::getenv(ROUTER_URL_VARIABLE);
    clients.push_back(std::make_unique<UpnpClient>(url ? url : ""));
    clients.push_back(std::make_unique<NatPmpClient>());
    clients.push_back(std::make_unique<PcpClient>());
    return clients;
}
