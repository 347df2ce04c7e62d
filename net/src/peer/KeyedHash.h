#pragma once

// SipHash-2-4 of one 64-bit value under a 128-bit secret key: a sender who does not know the
// key cannot choose inputs that collide, nor predict an output from the ones it has seen.

#include <array>
#include <cstdint>

namespace RakNet::detail {

using SecretKey = std::array<uint64_t, 2>;

// A key from the system's random source.
SecretKey randomSecretKey();

uint64_t keyedHash(const SecretKey& key, uint64_t value);

}  // namespace RakNet::detail
