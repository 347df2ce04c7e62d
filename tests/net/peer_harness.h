#pragma once

// What the PeerCore tests share beside their in-memory network (MemoryNetwork.h): the
// handshake with RakNet's defaults, and the messages found in what the cores sent.

#include <optional>
#include <vector>

#include "Datagram.h"
#include "MemoryNetwork.h"
#include "MessageIdentifiers.h"

namespace peertest {

// Lets `server` accept and connects `client` to it with RakNet's default schedule, giving the
// handshake 100 ms of simulated time to finish.
inline void connectWithDefaults(MemoryNetwork& net, PeerCore& server, PeerCore& client, const SystemAddress& serverAt) {
    server.setMaximumIncomingConnections(16);
    client.connect(serverAt, {}, 12, 500, 0, net.now);
    net.runFor(std::chrono::milliseconds(100));
}

struct SeenMessage {
    uint8_t reliability;
    uint32_t reliableNumber;
    uint32_t orderingIndex;
    uint8_t channel;
    uint16_t bitLength;
    std::vector<uint8_t> payload;
};
// The messages of every data datagram in `sent` (ACKs, NAKs and offline datagrams skipped).
inline std::vector<SeenMessage> dataMessages(const std::vector<Sent>& sent) {
    std::vector<SeenMessage> out;
    for (const auto& s : sent) {
        if (s.bytes.empty() || !(s.bytes[0] & 0x80) || (s.bytes[0] & 0x60)) continue;
        auto d = RakNet::detail::decodeData(s.bytes);
        if (!d) continue;
        for (const auto& m : d->messages)
            out.push_back({m.reliability, m.reliableNumber, m.orderingIndex, m.channel, m.bitLength,
                           {m.payload.begin(), m.payload.end()}});
    }
    return out;
}

inline std::optional<SeenMessage> firstWithId(const std::vector<SeenMessage>& ms, uint8_t id) {
    for (const auto& m : ms)
        if (!m.payload.empty() && m.payload[0] == id) return m;
    return std::nullopt;
}

}  // namespace peertest
