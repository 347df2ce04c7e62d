#pragma once

// A UDP relay on 127.0.0.1 that injects seeded faults: it forwards each client's datagrams
// to one target address and the target's replies back, dropping, duplicating, holding back
// (reordering) and delaying them with set probabilities, per direction.
//
// Every client source address gets its own upstream socket, so the target sees one
// distinct port per client, as it would without the relay. Queues and the client table
// are bounded; what does not fit is dropped and counted. The relay runs its own thread,
// which sleeps in poll() until a datagram arrives or a held one is due.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trambolix {

struct Endpoint {
    uint32_t address = 0x7F000001;  // IPv4, host byte order
    uint16_t port = 0;              // host byte order
};

// Faults applied to one direction. Probabilities are in [0, 1].
struct FaultSettings {
    double drop = 0;
    double duplicate = 0;
    // Hold a datagram back until the next one of the same client and direction has gone
    // out, or until reorderHoldMs have passed, whichever comes first.
    double reorder = 0;
    uint32_t delayMs = 0;   // added to every datagram
    uint32_t jitterMs = 0;  // plus a uniform extra delay of 0..jitterMs
};

struct RelayOptions {
    uint16_t listenPort = 0;  // 0: an ephemeral port, see FaultyRelay::port()
    Endpoint target;
    FaultSettings toTarget;   // client -> target
    FaultSettings toClients;  // target -> client
    uint64_t seed = 1;
    uint32_t reorderHoldMs = 20;
    size_t maxClients = 32;       // further client addresses are refused (counted as overflowed)
    size_t maxQueued = 1024;      // datagrams waiting per direction; beyond it they are overflowed
};

// Per direction. Once nothing is queued: received + duplicated == forwarded + dropped + overflowed.
struct RelayCounters {
    uint64_t received = 0;    // datagrams read from the sockets
    uint64_t forwarded = 0;   // datagrams sent on, duplicates included
    uint64_t dropped = 0;     // dropped on purpose (the drop probability)
    uint64_t duplicated = 0;  // extra copies made
    uint64_t reordered = 0;   // datagrams held back behind a later one
    uint64_t overflowed = 0;  // lost to a full queue, a full client table or a failed send
    uint64_t queued = 0;      // waiting to be sent right now
};

class FaultyRelay {
public:
    explicit FaultyRelay(const RelayOptions& options);
    ~FaultyRelay();  // stops
    FaultyRelay(const FaultyRelay&) = delete;
    FaultyRelay& operator=(const FaultyRelay&) = delete;

    // Binds the listening socket and starts the thread. False (see error()) when the port
    // cannot be bound or the relay was already started.
    bool start();
    // Stops the thread promptly and closes every socket; datagrams still queued are discarded.
    void stop();

    uint16_t port() const;  // the listening port, valid after start()
    const std::string& error() const;
    RelayCounters toTarget() const;
    RelayCounters toClients() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace trambolix
