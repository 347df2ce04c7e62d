#pragma once

// Which incoming connections may join the application's: once a connection has shown that it
// receives at its address, the seats per address (PeerSettings::maxPerAddress) and in all
// (maxIncoming, and the table's own); before its password is even looked at, whether its
// address is blocked for wrong passwords (PasswordGuard). Every refusal is counted.

#include <cstdint>
#include <vector>

#include "ConnectionTable.h"
#include "CoreTime.h"
#include "PasswordGuard.h"
#include "PeerSettings.h"
#include "RakNetStatistics.h"

namespace RakNet::detail {

class IncomingAdmission {
public:
    explicit IncomingAdmission(const SecretKey& key) : passwords_(key) {}

    // Whether c, just proven (so not counted yet), may join the application's connections.
    bool admit(const ConnectionTable& table, const Connection& c, const PeerSettings& settings,
               DropCounters& drops) const;
    // Whether the address may try a password now.
    bool mayTryPassword(uint32_t ip, Microseconds now, DropCounters& drops);
    // A wrong password from the address. When it starts a block, the packet that tells the
    // application; else nothing (empty).
    std::vector<uint8_t> passwordWrong(uint32_t ip, Microseconds now, DropCounters& drops);

private:
    PasswordGuard passwords_;
};

}  // namespace RakNet::detail
