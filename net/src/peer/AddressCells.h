#pragma once

// Per-address state that no number of senders can fill up: ROWS rows of WIDTH cells, each
// IPv4 address mapped to one cell in every row by a keyed hash. Many addresses share a cell;
// one that shares its cell in one row with a busy sender is told apart by its other rows,
// so whoever reads the cells of an address takes the least of them (as a count-min sketch
// does). The memory is fixed at construction, whatever arrives.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KeyedHash.h"

namespace RakNet::detail {

template <class Cell, size_t WIDTH, size_t ROWS>
class AddressCells {
public:
    static_assert((WIDTH & (WIDTH - 1)) == 0, "a power of two");
    explicit AddressCells(const SecretKey& key) : key_(key), cells_(WIDTH * ROWS) {}

    // The address's cell in each row.
    std::array<Cell*, ROWS> of(uint32_t ip) {
        std::array<Cell*, ROWS> out{};
        for (size_t row = 0; row < ROWS; ++row) {
            const uint64_t h = keyedHash(key_, uint64_t(ip) << 8 | row);
            out[row] = &cells_[row * WIDTH + (h & (WIDTH - 1))];
        }
        return out;
    }
    // The least of value(cell) over an address's cells; value may bring a cell up to date
    // before it is read.
    template <class Value>
    static auto least(const std::array<Cell*, ROWS>& cells, Value&& value) {
        auto out = value(*cells[0]);
        for (size_t row = 1; row < ROWS; ++row) out = std::min(out, value(*cells[row]));
        return out;
    }

private:
    SecretKey key_;
    std::vector<Cell> cells_;
};

}  // namespace RakNet::detail
