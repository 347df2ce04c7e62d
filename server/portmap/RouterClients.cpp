#include "RouterClients.h"

#include <cstdlib>

#include "PcpClient.h"
#ifdef TRAMBOLIX_HAVE_MINIUPNPC
#include "UpnpClient.h"
#endif
#ifdef TRAMBOLIX_HAVE_NATPMP
#include "NatPmpClient.h"
#endif

std::vector<std::unique_ptr<MappingClient>> homeRouterClients() {
    std::vector<std::unique_ptr<MappingClient>> clients;
#ifdef TRAMBOLIX_HAVE_MINIUPNPC
    const char* url = std::getenv(ROUTER_URL_VARIABLE);
    clients.push_back(std::make_unique<UpnpClient>(url ? url : ""));
#endif
#ifdef TRAMBOLIX_HAVE_NATPMP
    clients.push_back(std::make_unique<NatPmpClient>());
#endif
    clients.push_back(std::make_unique<PcpClient>());
    return clients;
}
