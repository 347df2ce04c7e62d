#pragma once

// The protocols the server asks its home router through, in the order it tries them.

#include <memory>
#include <string>
#include <vector>

#include "PortMapping.h"

// UPnP IGD (discovered, or from the description URL in TRAMBOLIX_ROUTER_URL when set), then
// NAT-PMP, then PCP.
std::vector<std::unique_ptr<MappingClient>> homeRouterClients();
