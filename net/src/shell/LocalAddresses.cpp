#include "LocalAddresses.h"

#include <algorithm>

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
    // std::unique drops only neighbouring duplicates, so the sort must come first; the cut below
    // then keeps the numerically lowest addresses.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    if (chosen.size() > size_t(MAXIMUM_NUMBER_OF_INTERNAL_IDS)) chosen.resize(MAXIMUM_NUMBER_OF_INTERNAL_IDS);
    if (chosen.empty()) chosen.push_back(LOOPBACK_ADDRESS);
    return chosen;
}

}  // namespace RakNet::detail
