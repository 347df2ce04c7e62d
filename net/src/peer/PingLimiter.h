#pragma once

// The per-address limit on unconnected pings answered: a search of the local network sends
// one per interface, and a forged flood must not turn the peer into an amplifier aimed at
// someone else. Counted in AddressCells, so a flood from ever new addresses cannot fill the
// table up and shut honest pingers out.

#include <cstdint>

#include "AddressCells.h"
#include "CoreTime.h"

namespace RakNet::detail {

// Pings answered per source address in one second.
constexpr unsigned MAX_PONGS_PER_SECOND_PER_ADDRESS = 10;
// Cells per row: 30 000 pings a second from as many forged addresses put about two a second
// into each cell, far from the limit, so an honest pinger's cells stay under it.
constexpr size_t PING_CELLS = 16384;
constexpr size_t PING_CELL_ROWS = 2;

class PingLimiter {
public:
    explicit PingLimiter(const SecretKey& key) : cells_(key) {}
    // Whether a ping from `ip` may be answered now; counts it.
    bool allow(uint32_t ip, Microseconds now);

private:
    struct Cell {
        uint32_t windowStartMs = 0;  // the cell's second began then (the clock in ms, cut to 32 bits)
        uint16_t count = 0;
    };
    AddressCells<Cell, PING_CELLS, PING_CELL_ROWS> cells_;
};

}  // namespace RakNet::detail
