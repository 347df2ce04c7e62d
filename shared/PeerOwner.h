#pragma once

// A peer that its owner destroys with it: RakNet peers come from GetInstance and go back
// through DestroyInstance, which shuts them down first.

#include <memory>

#include "RakPeerInterface.h"

struct PeerDestroyer {
    void operator()(RakNet::RakPeerInterface* peer) const { RakNet::RakPeerInterface::DestroyInstance(peer); }
};
using OwnedPeer = std::unique_ptr<RakNet::RakPeerInterface, PeerDestroyer>;
