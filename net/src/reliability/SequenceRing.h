#pragma once

// Storage indexed by the low bits of a 24-bit sequence number (SequenceNumbers.h): a bit per
// number for what was received, and a ring of slots for what is in flight.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SequenceNumbers.h"

namespace RakNet::detail {

// Received numbers in a window below a moving "next expected" value, one bit each.
template <uint32_t N>
class NumberBits {
public:
    bool test(uint32_t n) const { return bits_[(n & (N - 1)) / 64] >> (n % 64) & 1; }
    void set(uint32_t n) { bits_[(n & (N - 1)) / 64] |= uint64_t(1) << (n % 64); }
    void clear(uint32_t n) { bits_[(n & (N - 1)) / 64] &= ~(uint64_t(1) << (n % 64)); }
    void clearAll() { bits_.fill(0); }

private:
    static_assert(N % 64 == 0 && SEQUENCE_MODULUS % N == 0);
    std::array<uint64_t, N / 64> bits_{};
};

// N slots indexed by the low bits of a sequence number, allocated only as far as they have
// been used: a connection that never has many messages in flight never holds the whole ring,
// and a new (or copied) layer costs next to nothing.
template <typename Slot, uint32_t N>
class SequenceRing {
public:
    // The slot of number n, made (with those below it) if the ring has not reached it yet.
    Slot& claim(uint32_t n) {
        const size_t i = n & (N - 1);
        if (i >= slots_.size()) slots_.resize(i + 1);
        return slots_[i];
    }
    // The slot of number n, or nullptr if the ring has never reached it.
    Slot* find(uint32_t n) {
        const size_t i = n & (N - 1);
        return i < slots_.size() ? &slots_[i] : nullptr;
    }
    const Slot* find(uint32_t n) const { return const_cast<SequenceRing*>(this)->find(n); }
    // A slot that claim() has made.
    Slot& operator[](uint32_t n) { return slots_[n & (N - 1)]; }
    const Slot& operator[](uint32_t n) const { return slots_[n & (N - 1)]; }
    // The slots made so far.
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }

private:
    static_assert(N > 0 && (N & (N - 1)) == 0);
    std::vector<Slot> slots_;
};

}  // namespace RakNet::detail
