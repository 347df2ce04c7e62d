/*
 * Turns a drop reason into a short fixed text for logs or displays. The strings are literals, so
 * callers may keep the pointer and must not free it.
 */
#include "RakNetStatistics.h"

namespace RakNet {

const char* dropReasonName(DropReason reason) {
    switch (reason) {
        case DropReason::MalformedDatagram: return "malformed datagram";
        case DropReason::MalformedMessage: return "malformed message";
        case DropReason::Stranger: return "stranger";
        case DropReason::HandshakeCap: return "handshake cap";
        case DropReason::DuplicateDatagram: return "duplicate datagram";
        case DropReason::DuplicateMessage: return "duplicate message";
        case DropReason::StaleDatagram: return "stale datagram";
        case DropReason::DatagramJump: return "datagram jump";
        case DropReason::StaleMessage: return "stale message";
        case DropReason::ReliableWindow: return "reliable window";
        case DropReason::AckRangeLimit: return "ACK range limit";
        case DropReason::SplitMalformed: return "malformed split";
        case DropReason::SplitLimit: return "split limit";
        case DropReason::SplitStale: return "stale split";
        case DropReason::OrderingLimit: return "ordering limit";
        case DropReason::QueueFull: return "queue full";
        // Count and any value outside the enum fall through to "unknown". With no default label, a
        // compiler that checks enum switches can point out a newly added reason with no text.
        case DropReason::Count: break;
    }
    return "unknown";
}

}  // namespace RakNet
