#pragma once

// A message on its way out: queued, in flight, or waiting for its resend.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CoreTime.h"
#include "Datagram.h"

namespace RakNet::detail {

struct Outgoing {
    std::vector<uint8_t> data;
    uint16_t bitLength = 0;
    uint8_t reliability = 0;  // wire code 0..4
    uint8_t channel = 0;
    uint32_t orderingIndex = 0;
    uint32_t sequencingIndex = 0;
    bool split = false;
    uint32_t splitCount = 0;
    uint16_t splitId = 0;
    uint32_t splitIndex = 0;
    uint32_t receipt = 0;  // 0: none
    Microseconds queuedAt{};
    uint32_t reliableNumber = 0;
    Microseconds resendAt{};
    bool copyDue = false;  // NAKed: a second copy follows the resend shortly after
    bool naked = false;    // the next resend answers a NAK (or an inferred loss), not the timeout
    uint8_t repairCopies = 0;     // repair copies sent (SendPolicy::repairCopies)...
    uint32_t repairDatagram = 0;  // ...the last one in this datagram

    size_t wireBytes() const { return messageHeaderBytes(reliability, split) + data.size(); }
    size_t heldBytes() const { return sizeof(Outgoing) + data.size(); }
    WireMessage wire() const {
        WireMessage m;
        m.reliability = reliability;
        m.split = split;
        m.bitLength = bitLength;
        m.reliableNumber = reliableNumber;
        m.sequencingIndex = sequencingIndex;
        m.orderingIndex = orderingIndex;
        m.channel = channel;
        m.splitCount = splitCount;
        m.splitId = splitId;
        m.splitIndex = splitIndex;
        m.payload = data;
        return m;
    }
};

}  // namespace RakNet::detail
