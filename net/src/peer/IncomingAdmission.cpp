#include "IncomingAdmission.h"

#include <cstring>

#include "MessageIdentifiers.h"

namespace RakNet::detail {

bool IncomingAdmission::admit(const ConnectionTable& table, const Connection& c, const PeerSettings& settings,
                              DropCounters& drops) const {
    if (table.overAddressLimit(c.remote().address, settings.maxPerAddress)) {
        drops.add(DropReason::AddressCap);
        return false;
    }
    if (table.provenIncoming() >= settings.maxIncoming || table.established() >= table.applicationSlots()) {
        drops.add(DropReason::HandshakeCap);
        return false;
    }
    return true;
}

bool IncomingAdmission::mayTryPassword(uint32_t ip, Microseconds now, DropCounters& drops) {
    if (!passwords_.blocked(ip, now)) return true;
    drops.add(DropReason::PasswordBlocked);
    return false;
}

std::vector<uint8_t> IncomingAdmission::passwordWrong(uint32_t ip, Microseconds now, DropCounters& drops) {
    drops.add(DropReason::PasswordWrong);
    const Microseconds block = passwords_.noteFailure(ip, now);
    if (block == Microseconds{}) return {};
    // Not in RakNet: the application hears of each block, as ID_CONNECTION_BANNED from the
    // address with the block's length in whole seconds and the failures that earned it (two
    // 32-bit numbers in host byte order, as receipts are). At most one per address and block.
    const auto seconds = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(block).count());
    const uint32_t failures = passwords_.failures(ip, now);
    std::vector<uint8_t> bytes(1 + 2 * sizeof(uint32_t));
    bytes[0] = ID_CONNECTION_BANNED;
    std::memcpy(bytes.data() + 1, &seconds, sizeof seconds);
    std::memcpy(bytes.data() + 1 + sizeof seconds, &failures, sizeof failures);
    return bytes;
}

}  // namespace RakNet::detail
