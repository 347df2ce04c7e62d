#pragma once

// This peer's own addresses: the socket's, this machine's with the bound port (the internal
// addresses the handshake carries), and ours as the first remote system reported it. They
// tell a message to this peer itself from one to a remote system, and give the address the
// peer's messages to itself come from.

#include <cstdint>

#include "InternalMessages.h"
#include "RakNetTypes.h"

namespace RakNet::detail {

// 127.0.0.1: where messages to itself come from for a peer that knows no address of its own.
constexpr uint32_t LOOPBACK_IP = 0x7F000001;

class OwnAddresses {
public:
    // bound: the socket's own address (IP may be 0.0.0.0); internal: unused entries unassigned.
    OwnAddresses(const SystemAddress& bound, const wire::InternalAddresses& internal)
        : bound_(bound), internal_(internal) {}

    const SystemAddress& bound() const { return bound_; }
    const wire::InternalAddresses& internal() const { return internal_; }
    // The address a remote system reports for us; the first one is kept.
    void noteExternal(const SystemAddress& ours) {
        if (external_.IsUnassigned() && !ours.IsUnassigned()) external_ = ours;
    }
    // Whether `a` reaches this peer itself.
    bool includes(const SystemAddress& a) const {
        if (a.IsUnassigned() || a.port != bound_.port) return false;
        if (a.address == bound_.address || a == external_) return true;
        const bool boundToAllOrLoopback = bound_.address == 0 || bound_.IsLoopback();
        if (boundToAllOrLoopback && a.IsLoopback()) return true;
        for (const auto& own : internal_)
            if (!own.IsUnassigned() && own.address == a.address) return true;
        return false;
    }
    // The address this peer's messages to itself come from.
    SystemAddress self() const {
        SystemAddress a = internal_[0];
        if (a.IsUnassigned()) a.address = bound_.address ? bound_.address : LOOPBACK_IP;
        a.port = bound_.port;
        return a;
    }

private:
    SystemAddress bound_;
    wire::InternalAddresses internal_;
    SystemAddress external_;  // unassigned until a remote system reports it
};

}  // namespace RakNet::detail
