/*
 * Each address maps to several cells that others may share, and reads take the least of them, so
 * an address is blocked only when all its cells are. Reads also clear stale cells on the way.
 */
#include "PasswordGuard.h"

#include <algorithm>
#include <limits>

namespace RakNet::detail {

namespace {

uint32_t seconds(Microseconds t) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count()); }

}  // namespace

void PasswordGuard::forgetOld(Cell& c, uint32_t nowS) {
    if (c.failures > 0 && nowS - c.lastFailureS >= seconds(PASSWORD_FAILURE_MEMORY) && nowS >= c.blockedUntilS)
        c = Cell{};
}

bool PasswordGuard::blocked(uint32_t ip, Microseconds now) {
    const uint32_t nowS = seconds(now);
    return cells_.least(cells_.of(ip), [&](Cell& c) {
        forgetOld(c, nowS);
        return c.blockedUntilS;
    }) > nowS;
}

unsigned PasswordGuard::failures(uint32_t ip, Microseconds now) {
    const uint32_t nowS = seconds(now);
    return cells_.least(cells_.of(ip), [&](Cell& c) {
        forgetOld(c, nowS);
        return c.failures;
    });
}

Microseconds PasswordGuard::noteFailure(uint32_t ip, Microseconds now) {
    const uint32_t nowS = seconds(now);
    // The count stops at 65535, the most a cell holds; wrapping to 0 would lift the block.
    const unsigned count = std::min<unsigned>(failures(ip, now) + 1, std::numeric_limits<uint16_t>::max());
    Microseconds block{};
    if (count > FREE_PASSWORD_FAILURES) {
        // The 4th failure gives 0 doublings and 2 s, the 5th 4 s, the 18th 14 doublings, 32768 s,
        // cut to 21600 s.
        const unsigned doublings = std::min(count - FREE_PASSWORD_FAILURES - 1, 30u);
        block = std::min(FIRST_PASSWORD_BLOCK * (uint64_t(1) << doublings), MAX_PASSWORD_BLOCK);
    }
    // Each cell keeps the most that any of its addresses earned.
    for (Cell* c : cells_.of(ip)) {
        c->failures = std::max<uint16_t>(c->failures, static_cast<uint16_t>(count));
        // Without a block this is at most nowS for a fresh cell, which blocked() does not count as
        // blocked.
        c->blockedUntilS = std::max(c->blockedUntilS, nowS + seconds(block));
        c->lastFailureS = nowS;
    }
    return block;
}

}  // namespace RakNet::detail
