#pragma once

// Wrong passwords per source address, and the blocks they earn: after a few failures an
// address is not heard for a while, and every further failure doubles that while. Counted in
// AddressCells, so guessers from many addresses cannot fill the table up, and an honest
// player from another address is not blocked with them.
//
// The arithmetic the limits are chosen for: from one address, FREE_PASSWORD_FAILURES guesses
// at once, then one guess per block, the blocks doubling from 2 s up to MAX_PASSWORD_BLOCK:
// about 21 guesses in a day (the 14 doubling blocks take the first 9 hours, then one guess
// every 6 hours). From 250 addresses that is about 5 300 guesses a day, so a 3-character
// password of lower-case letters (17 576) takes more than three days to run through.

#include <chrono>
#include <cstdint>

#include "AddressCells.h"
#include "CoreTime.h"

namespace RakNet::detail {

// A typing mistake or two costs an honest player nothing.
constexpr unsigned FREE_PASSWORD_FAILURES = 3;
constexpr Microseconds FIRST_PASSWORD_BLOCK = std::chrono::seconds(2);
// Long enough that guessing stays slow, short enough that an operator's own mistake heals
// within a working day.
constexpr Microseconds MAX_PASSWORD_BLOCK = std::chrono::hours(6);
// An address without a failure for this long starts afresh, so waiting out the blocks never
// pays: a guesser who pauses for it gets FREE_PASSWORD_FAILURES more guesses a day.
constexpr Microseconds PASSWORD_FAILURE_MEMORY = std::chrono::hours(24);
// Cells per row, three rows: 250 guessing addresses hold 6 % of a row's cells, so an honest
// address shares a cell in every row with them about once in 4 000 times.
constexpr size_t PASSWORD_CELLS = 4096;
constexpr size_t PASSWORD_CELL_ROWS = 3;

class PasswordGuard {
public:
    explicit PasswordGuard(const SecretKey& key) : cells_(key) {}

    // The address may not try a password now.
    bool blocked(uint32_t ip, Microseconds now);
    // One more wrong password from the address; the block it starts (zero: none yet).
    Microseconds noteFailure(uint32_t ip, Microseconds now);
    // The address's wrong passwords, as the cells remember them.
    unsigned failures(uint32_t ip, Microseconds now);

private:
    struct Cell {
        uint16_t failures = 0;
        uint32_t blockedUntilS = 0;  // whole seconds of the core's clock
        uint32_t lastFailureS = 0;
    };
    // Forgets a cell whose last failure is older than PASSWORD_FAILURE_MEMORY.
    static void forgetOld(Cell& c, uint32_t nowS);
    AddressCells<Cell, PASSWORD_CELLS, PASSWORD_CELL_ROWS> cells_;
};

}  // namespace RakNet::detail
