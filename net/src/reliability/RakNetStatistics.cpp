/*
 * Turns drop reasons and their counters into readable text. The summary walks the counters in the
 * numeric order of the reasons and takes each label from the name lookup, so a new reason needs a
 * case there to be told apart from an unknown one.
 */
#include "RakNetStatistics.h"

namespace RakNet {

// The result is a string literal: it is never null, stays valid for the whole run, and the caller
// must not free it.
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
        case DropReason::UnsentAck: return "ACK of unsent";
        case DropReason::StrayDisconnection: return "stray disconnection";
        case DropReason::SplitMalformed: return "malformed split";
        case DropReason::SplitLimit: return "split limit";
        case DropReason::SplitStale: return "stale split";
        case DropReason::OrderingLimit: return "ordering limit";
        case DropReason::QueueFull: return "queue full";
        case DropReason::Oversize: return "oversize datagram";
        case DropReason::AddressCap: return "address cap";
        case DropReason::PasswordWrong: return "wrong password";
        case DropReason::PasswordBlocked: return "blocked address";
        case DropReason::PingLimit: return "ping limit";
        case DropReason::Unproven: return "unproven";
        case DropReason::SendLimit: return "send limit";
        case DropReason::Closing: return "closing";
        case DropReason::Stalled: return "stalled";
        // Count labels no drop, so it ends at the same "unknown" as a value outside the enum.
        // Without a default label, compilers that check enum switches can report a reason left
        // out.
        case DropReason::Count: break;
    }
    return "unknown";
}

std::string dropSummary(const DropCounters& drops) {
    std::string out;
    for (size_t r = 0; r < DROP_REASON_COUNT; ++r) {
        // Reasons that never occurred are left out, so 2 stale messages and nothing else give
        // "stale message 2", and no drops at all give "none".
        if (drops.counts[r] == 0) continue;
        if (!out.empty()) out += ", ";
        out += dropReasonName(DropReason(r));
        out += ' ';
        out += std::to_string(drops.counts[r]);
    }
    return out.empty() ? "none" : out;
}

}  // namespace RakNet
