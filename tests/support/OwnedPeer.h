#pragma once

// A peer that destroys itself, and the message pattern that the real peer's script
// (tests/interop/real_peer.js) builds too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "RakPeerInterface.h"

namespace testpeer {

struct PeerDeleter {
    void operator()(RakNet::RakPeerInterface* p) const { RakNet::RakPeerInterface::DestroyInstance(p); }
};
using PeerPtr = std::unique_ptr<RakNet::RakPeerInterface, PeerDeleter>;

// Byte 0 is the tag, then a counting pattern.
inline std::vector<uint8_t> pattern(size_t size, uint8_t tag) {
    std::vector<uint8_t> b(size);
    b[0] = tag;
    for (size_t i = 1; i < size; ++i) b[i] = uint8_t(i * 7 + tag);
    return b;
}

}  // namespace testpeer
