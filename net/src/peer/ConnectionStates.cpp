#include "ConnectionStates.h"

#include <array>
#include <cstdint>
#include <iterator>

namespace RakNet::detail {

namespace {

using S = SlotState;
using E = SlotEvent;
using O = CloseOutcome;

// The outcome of our own disconnection: reported only if the application asked.
constexpr O NOTIFIED_IF_ASKED = O(-1);

struct Row {
    S from;
    E event;
    S to;
    O outcome;
};

constexpr Row TABLE[] = {
    {S::Unverified, E::RequestAccepted, S::HandlingRequest, O::Open},
    {S::Unverified, E::PasswordWrong, S::ClosingSilently, O::Open},
    // RakNet bans the whole IP here; dropping only this slot keeps one spoofed datagram
    // from locking out everyone behind that address.
    {S::Unverified, E::UnexpectedMessage, S::Unverified, O::Silent},
    {S::Unverified, E::LocalDisconnect, S::Unverified, O::Silent},
    {S::Unverified, E::HandshakeExpired, S::Unverified, O::Silent},
    {S::Unverified, E::TimedOut, S::Unverified, O::Silent},
    {S::Unverified, E::Broken, S::Unverified, O::Silent},
    {S::Unverified, E::LocalClose, S::Unverified, O::Silent},
    {S::Unverified, E::Unproven, S::Unverified, O::Silent},

    {S::Requested, E::Accepted, S::Connected, O::Open},
    {S::Requested, E::PasswordRefused, S::ClosingSilently, O::Open},
    {S::Requested, E::LocalDisconnect, S::Requested, O::Silent},  // nothing may be sent yet
    {S::Requested, E::HandshakeExpired, S::Requested, O::AttemptFailed},
    {S::Requested, E::TimedOut, S::Requested, O::AttemptFailed},
    {S::Requested, E::Broken, S::Requested, O::Silent},
    {S::Requested, E::LocalClose, S::Requested, O::Silent},

    {S::HandlingRequest, E::NewIncoming, S::Connected, O::Open},
    {S::HandlingRequest, E::Accepted, S::Connected, O::Open},  // with IP migration allowed
    {S::HandlingRequest, E::LocalDisconnect, S::Disconnecting, O::Open},
    {S::HandlingRequest, E::RemoteDisconnect, S::RemoteDisconnected, O::Open},
    {S::HandlingRequest, E::HandshakeExpired, S::HandlingRequest, O::Silent},
    {S::HandlingRequest, E::TimedOut, S::HandlingRequest, O::Silent},
    {S::HandlingRequest, E::Broken, S::HandlingRequest, O::Silent},
    {S::HandlingRequest, E::LocalClose, S::HandlingRequest, O::Silent},
    {S::HandlingRequest, E::Unproven, S::HandlingRequest, O::Silent},

    {S::Connected, E::LocalDisconnect, S::Disconnecting, O::Open},
    {S::Connected, E::RemoteDisconnect, S::RemoteDisconnected, O::Open},
    {S::Connected, E::TimedOut, S::Connected, O::ConnectionLost},
    // The ordered stream would have a gap: the connection ends instead. We fall silent, so
    // the remote system times out and reports ID_CONNECTION_LOST too.
    {S::Connected, E::Broken, S::Connected, O::ConnectionLost},
    {S::Connected, E::LocalClose, S::Connected, O::ConnectionLost},
    // Never reported to the application: it has not heard of the connection yet.
    {S::Connected, E::Unproven, S::Connected, O::Silent},

    {S::Disconnecting, E::LocalDisconnect, S::Disconnecting, O::Open},
    {S::Disconnecting, E::RemoteDisconnect, S::RemoteDisconnected, O::Open},
    {S::Disconnecting, E::SendIdle, S::Disconnecting, NOTIFIED_IF_ASKED},
    {S::Disconnecting, E::TimedOut, S::Disconnecting, NOTIFIED_IF_ASKED},
    {S::Disconnecting, E::Broken, S::Disconnecting, O::ConnectionLost},
    {S::Disconnecting, E::LocalClose, S::Disconnecting, O::ConnectionLost},
    {S::Disconnecting, E::Unproven, S::Disconnecting, O::Silent},
    // A remote that never ACKs our notification (and may go on sending) is not waited for.
    {S::Disconnecting, E::ClosingExpired, S::Disconnecting, NOTIFIED_IF_ASKED},

    {S::ClosingSilently, E::Flushed, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::LocalDisconnect, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::HandshakeExpired, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::TimedOut, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::Broken, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::LocalClose, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::Unproven, S::ClosingSilently, O::Silent},
    {S::ClosingSilently, E::ClosingExpired, S::ClosingSilently, O::Silent},

    // Reported only once our ACK of the notification has gone out.
    {S::RemoteDisconnected, E::AcksFlushed, S::RemoteDisconnected, O::DisconnectionNotified},
    {S::RemoteDisconnected, E::RemoteDisconnect, S::RemoteDisconnected, O::Open},
    {S::RemoteDisconnected, E::LocalDisconnect, S::RemoteDisconnected, O::Silent},
    {S::RemoteDisconnected, E::TimedOut, S::RemoteDisconnected, O::ConnectionLost},
    {S::RemoteDisconnected, E::Broken, S::RemoteDisconnected, O::ConnectionLost},
    {S::RemoteDisconnected, E::LocalClose, S::RemoteDisconnected, O::ConnectionLost},
    {S::RemoteDisconnected, E::Unproven, S::RemoteDisconnected, O::Silent},
    {S::RemoteDisconnected, E::ClosingExpired, S::RemoteDisconnected, O::DisconnectionNotified},
};

// Row numbers by state and event (-1: no row), so that a transition is looked up at once:
// connections apply an event on every call into them.
constexpr size_t STATE_COUNT = size_t(S::RemoteDisconnected) + 1;  // the last state
constexpr size_t EVENT_COUNT = size_t(E::ClosingExpired) + 1;      // the last event
constexpr auto ROW_OF = [] {
    std::array<std::array<int8_t, EVENT_COUNT>, STATE_COUNT> rows{};
    for (auto& byEvent : rows) byEvent.fill(-1);
    for (size_t i = 0; i < std::size(TABLE); ++i) {
        int8_t& row = rows[size_t(TABLE[i].from)][size_t(TABLE[i].event)];
        if (row < 0) row = int8_t(i);  // the first row for a state and event holds
    }
    return rows;
}();
static_assert(std::size(TABLE) < 128);

}  // namespace

std::optional<SlotTransition> slotTransition(SlotState state, SlotEvent event, bool notifyLocal) {
    const int row = ROW_OF[size_t(state)][size_t(event)];
    if (row < 0) return std::nullopt;
    const Row& r = TABLE[row];
    const O outcome = r.outcome == NOTIFIED_IF_ASKED ? (notifyLocal ? O::DisconnectionNotified : O::Silent) : r.outcome;
    return SlotTransition{r.to, outcome};
}

}  // namespace RakNet::detail
