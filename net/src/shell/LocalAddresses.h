#pragma once

// This machine's IPv4 addresses, as the peer lists them in the connection handshake and
// returns from GetInternalID.
//
// RakNet resolves the host name, which on many machines yields only 127.0.0.1. This peer
// enumerates the interfaces instead and lists the LAN addresses, because the game server
// prints them for players to connect to; loopback is listed only when there is nothing else.

#include <cstdint>
#include <span>
#include <vector>

namespace RakNet::detail {

// Host byte order (127.0.0.1 is 0x7F000001), sorted, without duplicates, at most
// MAXIMUM_NUMBER_OF_INTERNAL_IDS entries, never empty.
std::vector<uint32_t> localIPv4Addresses();

// The policy applied to the enumerated interface addresses: 0.0.0.0 dropped, loopback
// dropped unless nothing else is left, duplicates removed, sorted, cut to the maximum;
// 127.0.0.1 when nothing at all is left.
std::vector<uint32_t> selectInternalAddresses(std::span<const uint32_t> interfaceAddresses);

}  // namespace RakNet::detail
