/*
 * Lists this machine's IPv4 addresses in host byte order. localIPv4Addresses() gathers them from
 * the interfaces that are up, and selectInternalAddresses() reduces them to a sorted list of one
 * to MAXIMUM_NUMBER_OF_INTERNAL_IDS distinct addresses.
 */
#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "RakNetTypes.h"

namespace RakNet::detail {

namespace {

constexpr uint32_t LOOPBACK_ADDRESS = 0x7F000001;

bool isLoopback(uint32_t a) { return (a >> 24) == 127; }

}  // namespace

std::vector<uint32_t> selectInternalAddresses(std::span<const uint32_t> interfaceAddresses) {
    std::vector<uint32_t> lan, loopback;
    for (uint32_t a : interfaceAddresses) {
        if (a == 0) continue;
        (isLoopback(a) ? loopback : lan).push_back(a);
    }
    std::vector<uint32_t>& chosen = lan.empty() ? loopback : lan;
    std::sort(chosen.begin(), chosen.end());
    // unique() removes only adjacent repeats, hence the sort first.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    if (chosen.size() > size_t(MAXIMUM_NUMBER_OF_INTERNAL_IDS)) chosen.resize(MAXIMUM_NUMBER_OF_INTERNAL_IDS);
    // Also reached when getifaddrs() fails, so callers never get an empty list.
    if (chosen.empty()) chosen.push_back(LOOPBACK_ADDRESS);
    return chosen;
}

std::vector<uint32_t> localIPv4Addresses() {
    std::vector<uint32_t> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface without an address has a null ifa_addr.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            if ((it->ifa_flags & IFF_UP) == 0) continue;
            sockaddr_in in{};
            std::memcpy(&in, it->ifa_addr, sizeof(in));
            found.push_back(ntohl(in.sin_addr.s_addr));
        }
        ::freeifaddrs(list);
    }
    return selectInternalAddresses(found);
}

}  // namespace RakNet::detail
