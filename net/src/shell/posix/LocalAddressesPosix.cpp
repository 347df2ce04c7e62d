// This machine's interface addresses on Linux: getifaddrs.

#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace RakNet::detail {

std::vector<uint32_t> localIPv4Addresses() {
    std::vector<uint32_t> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come before
            // the family is read.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            if ((it->ifa_flags & IFF_UP) == 0) continue;
            sockaddr_in in{};
            std::memcpy(&in, it->ifa_addr, sizeof(in));
            found.push_back(ntohl(in.sin_addr.s_addr));
        }
        ::freeifaddrs(list);
    }
    // When getifaddrs fails, the list is still empty here and takes the same path as a machine
    // with no usable interface.
    return selectInternalAddresses(found);
}

}  // namespace RakNet::detail
