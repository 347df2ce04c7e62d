/*
 * Draws a random key, and hashes a value by mixing it into four words seeded from that key, then
 * folding them into one.
 */
#include "KeyedHash.h"

#include <random>

namespace RakNet::detail {

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace

SecretKey randomSecretKey() {
    std::random_device device;
    SecretKey key{};
    for (uint64_t& k : key) k = uint64_t(device()) << 32 | device();
    return key;
}

uint64_t keyedHash(const SecretKey& key, uint64_t value) {
    SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
               key[1] ^ 0x7465646279746573ull};
    // One 8-byte block, then the final block holding the message length (8) in its top byte.
    for (const uint64_t m : {value, uint64_t(8) << 56}) {
        // Each block enters v3 before its two rounds and v0 after them; SipHash fixes this order,
        // and another would give different hashes.
        s.v3 ^= m;
        s.round();
        s.round();
        s.v0 ^= m;
    }
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace RakNet::detail
