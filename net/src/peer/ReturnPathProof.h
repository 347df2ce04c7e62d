#pragma once

// Whether an incoming connection has shown that it receives at its address, and what it may
// be sent until then. Its pings carry a key added to our time, a value a forged sender cannot
// guess; a pong that echoes one is the proof. Until it comes, the connection is pinged every
// PROOF_PING_INTERVAL, and everything sent to its address together stays within
// UNPROVEN_SEND_FACTOR times what the address sent. A connection never asked for the proof
// (one this peer opened) counts as proven.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ConnectionTimers.h"
#include "CoreTime.h"

namespace RakNet::detail {

// An incoming connection that has not shown within this time that it receives at its
// address is given up, as an unfinished handshake is.
constexpr Microseconds PROOF_TIMEOUT = HANDSHAKE_TIMEOUT;
// Until it has, it is pinged this often (a lost ping is not waited for).
constexpr Microseconds PROOF_PING_INTERVAL = std::chrono::milliseconds(500);
// Until it has, everything sent to its address together stays within this many times what
// the address sent: a forged source cannot make the peer flood someone else.
constexpr uint64_t UNPROVEN_SEND_FACTOR = 3;

class ReturnPathProof {
public:
    // The proof is wanted from now on, within PROOF_TIMEOUT of `since`. bytesIn and bytesOut:
    // what the handshake exchanged with the address so far.
    void expect(uint64_t key, uint64_t bytesIn, uint64_t bytesOut, Microseconds since) {
        proven_ = false;
        key_ = key;
        bytesIn_ = bytesIn;
        bytesOut_ = bytesOut;
        expiresAt_ = since + PROOF_TIMEOUT;
    }
    bool proven() const { return proven_; }
    void complete() { proven_ = true; }
    bool expired(Microseconds now) const { return !proven_ && now >= expiresAt_; }

    // Before the proof, the bytes the address sent.
    void countReceived(size_t bytes) {
        if (!proven_) bytesIn_ += bytes;
    }
    // Before the proof, whether a datagram of this size may go out (it is then counted).
    bool maySend(size_t bytes) {
        if (proven_) return true;
        if (bytesOut_ + bytes > UNPROVEN_SEND_FACTOR * bytesIn_) return false;
        bytesOut_ += bytes;
        return true;
    }

    // Our time as our pings carry it, and the time a pong echoes back as ours. Every ping
    // carries the key, after the proof too.
    WireTime keyed(WireTime ours) const { return WireTime(ours.count() + key_); }
    WireTime unkeyed(WireTime echoed) const { return WireTime(echoed.count() - key_); }

    // Before the proof, a proof ping is due now; after one, the next is due an interval later.
    bool pingDue(Microseconds now) const { return !proven_ && now >= nextPing_; }
    void pinged(Microseconds now) { nextPing_ = now + PROOF_PING_INTERVAL; }
    void stopPinging() { nextPing_ = NEVER; }
    // Before the proof: its expiry, and the next proof ping unless `closing`; NEVER after it.
    Microseconds nextDeadline(bool closing) const {
        return proven_ ? NEVER : std::min(expiresAt_, closing ? NEVER : nextPing_);
    }

private:
    bool proven_ = true;
    uint64_t key_ = 0;
    uint64_t bytesIn_ = 0, bytesOut_ = 0;
    Microseconds expiresAt_ = NEVER;
    Microseconds nextPing_ = NEVER;
};

}  // namespace RakNet::detail
