// This machine's interface addresses on Windows: GetAdaptersAddresses.

#include "LocalAddresses.h"

#include "SocketApi.h"

#include <iphlpapi.h>

#include <vector>

namespace RakNet::detail {

namespace {
// The documented starting size; the call says how much more it needs when that is short.
constexpr ULONG FIRST_ADAPTER_BUFFER_BYTES = 15 * 1024;
// Adapters may appear between the size query and the call; a few tries, then give up.
constexpr int ADAPTER_QUERY_ATTEMPTS = 3;
}  // namespace

std::vector<uint32_t> localIPv4Addresses() {
    std::vector<uint32_t> found;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = FIRST_ADAPTER_BUFFER_BYTES;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < ADAPTER_QUERY_ATTEMPTS && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        result = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == NO_ERROR) {
        for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
            if (a->OperStatus != IfOperStatusUp) continue;
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* address = u->Address.lpSockaddr;
                if (address == nullptr || address->sa_family != AF_INET) continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                found.push_back(ntohl(in->sin_addr.s_addr));
            }
        }
    }
    return selectInternalAddresses(found);
}

}  // namespace RakNet::detail
