/*
 * Refuses a ping only when every cell of its address has reached the limit within that cell's
 * second; a refused ping raises no count.
 */
#include "PingLimiter.h"

#include <algorithm>

namespace RakNet::detail {

bool PingLimiter::allow(uint32_t ip, Microseconds now) {
    constexpr uint32_t SECOND_MS = 1000;
    const auto nowMs = static_cast<uint32_t>(wholeMilliseconds(now));
    auto cells = cells_.of(ip);
    const unsigned least = cells_.least(cells, [&](Cell& c) {
        // Unsigned subtraction survives the 32-bit wrap: a start of 4294967290 and a now of 4 are
        // 10 ms apart.
        if (uint32_t(nowMs - c.windowStartMs) >= SECOND_MS) c = Cell{nowMs, 0};
        return c.count;
    });
    if (least >= MAX_PONGS_PER_SECOND_PER_ADDRESS) return false;
    for (Cell* c : cells)
        if (c->count < MAX_PONGS_PER_SECOND_PER_ADDRESS) ++c->count;
    return true;
}

}  // namespace RakNet::detail
