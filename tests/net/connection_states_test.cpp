// The connection's state table: for every state and every event, the state it moves to and
// how the slot ends, or that the event changes nothing there.

#include <gtest/gtest.h>

#include <optional>

#include "ConnectionStates.h"

using namespace RakNet::detail;

namespace {

using S = SlotState;
using E = SlotEvent;
using O = CloseOutcome;

constexpr S STATES[] = {S::Unverified,    S::Requested,       S::HandlingRequest,   S::Connected,
                        S::Disconnecting, S::ClosingSilently, S::RemoteDisconnected};
constexpr E EVENTS[] = {E::RequestAccepted, E::PasswordWrong,    E::UnexpectedMessage, E::Accepted,
                        E::NewIncoming,     E::PasswordRefused,  E::LocalDisconnect,   E::RemoteDisconnect,
                        E::SendIdle,        E::AcksFlushed,      E::Flushed,           E::HandshakeExpired,
                        E::TimedOut,        E::Broken,           E::LocalClose,        E::Unproven,
                        E::ClosingExpired};

struct Expected {
    S from;
    E event;
    S to;
    O outcome;               // with notifyLocal false
    O outcomeIfNotifyLocal;  // with notifyLocal true
};

// What RakNet users see: a handshake that fails on our side reports nothing, one that we
// started reports ID_CONNECTION_ATTEMPT_FAILED, a connection that dies reports
// ID_CONNECTION_LOST, and our own disconnection reports ID_DISCONNECTION_NOTIFICATION only
// when asked.
constexpr Expected TABLE[] = {
    // A new incoming slot: one request decides it; anything else, or trouble, drops it.
    {S::Unverified, E::RequestAccepted, S::HandlingRequest, O::Open, O::Open},
    {S::Unverified, E::PasswordWrong, S::ClosingSilently, O::Open, O::Open},
    {S::Unverified, E::UnexpectedMessage, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::LocalDisconnect, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::HandshakeExpired, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::TimedOut, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::Broken, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::LocalClose, S::Unverified, O::Silent, O::Silent},
    {S::Unverified, E::Unproven, S::Unverified, O::Silent, O::Silent},
    // Our own attempt: ACCEPTED connects, a refused password closes once ACKed.
    {S::Requested, E::Accepted, S::Connected, O::Open, O::Open},
    {S::Requested, E::PasswordRefused, S::ClosingSilently, O::Open, O::Open},
    {S::Requested, E::LocalDisconnect, S::Requested, O::Silent, O::Silent},
    {S::Requested, E::HandshakeExpired, S::Requested, O::AttemptFailed, O::AttemptFailed},
    {S::Requested, E::TimedOut, S::Requested, O::AttemptFailed, O::AttemptFailed},
    {S::Requested, E::Broken, S::Requested, O::Silent, O::Silent},
    {S::Requested, E::LocalClose, S::Requested, O::Silent, O::Silent},
    // Accepted by us, waiting for ID_NEW_INCOMING_CONNECTION.
    {S::HandlingRequest, E::NewIncoming, S::Connected, O::Open, O::Open},
    {S::HandlingRequest, E::Accepted, S::Connected, O::Open, O::Open},
    {S::HandlingRequest, E::LocalDisconnect, S::Disconnecting, O::Open, O::Open},
    {S::HandlingRequest, E::RemoteDisconnect, S::RemoteDisconnected, O::Open, O::Open},
    {S::HandlingRequest, E::HandshakeExpired, S::HandlingRequest, O::Silent, O::Silent},
    {S::HandlingRequest, E::TimedOut, S::HandlingRequest, O::Silent, O::Silent},
    {S::HandlingRequest, E::Broken, S::HandlingRequest, O::Silent, O::Silent},
    {S::HandlingRequest, E::LocalClose, S::HandlingRequest, O::Silent, O::Silent},
    {S::HandlingRequest, E::Unproven, S::HandlingRequest, O::Silent, O::Silent},
    // Connected: every end but a notified one is ID_CONNECTION_LOST.
    {S::Connected, E::LocalDisconnect, S::Disconnecting, O::Open, O::Open},
    {S::Connected, E::RemoteDisconnect, S::RemoteDisconnected, O::Open, O::Open},
    {S::Connected, E::TimedOut, S::Connected, O::ConnectionLost, O::ConnectionLost},
    {S::Connected, E::Broken, S::Connected, O::ConnectionLost, O::ConnectionLost},
    {S::Connected, E::LocalClose, S::Connected, O::ConnectionLost, O::ConnectionLost},
    // Without its proof the application has not heard of the connection: nothing to report.
    {S::Connected, E::Unproven, S::Connected, O::Silent, O::Silent},
    // Our notification is on its way.
    {S::Disconnecting, E::LocalDisconnect, S::Disconnecting, O::Open, O::Open},
    {S::Disconnecting, E::RemoteDisconnect, S::RemoteDisconnected, O::Open, O::Open},
    {S::Disconnecting, E::SendIdle, S::Disconnecting, O::Silent, O::DisconnectionNotified},
    {S::Disconnecting, E::TimedOut, S::Disconnecting, O::Silent, O::DisconnectionNotified},
    {S::Disconnecting, E::Broken, S::Disconnecting, O::ConnectionLost, O::ConnectionLost},
    {S::Disconnecting, E::LocalClose, S::Disconnecting, O::ConnectionLost, O::ConnectionLost},
    {S::Disconnecting, E::Unproven, S::Disconnecting, O::Silent, O::Silent},
    // A remote that never ACKs the notification is not waited for beyond CLOSING_TIMEOUT.
    {S::Disconnecting, E::ClosingExpired, S::Disconnecting, O::Silent, O::DisconnectionNotified},
    // After a wrong password: nothing more is reported.
    {S::ClosingSilently, E::Flushed, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::LocalDisconnect, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::HandshakeExpired, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::TimedOut, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::Broken, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::LocalClose, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::Unproven, S::ClosingSilently, O::Silent, O::Silent},
    {S::ClosingSilently, E::ClosingExpired, S::ClosingSilently, O::Silent, O::Silent},
    // The remote's notification arrived: reported once our ACK has gone out.
    {S::RemoteDisconnected, E::AcksFlushed, S::RemoteDisconnected, O::DisconnectionNotified,
     O::DisconnectionNotified},
    {S::RemoteDisconnected, E::RemoteDisconnect, S::RemoteDisconnected, O::Open, O::Open},
    {S::RemoteDisconnected, E::LocalDisconnect, S::RemoteDisconnected, O::Silent, O::Silent},
    {S::RemoteDisconnected, E::TimedOut, S::RemoteDisconnected, O::ConnectionLost, O::ConnectionLost},
    {S::RemoteDisconnected, E::Broken, S::RemoteDisconnected, O::ConnectionLost, O::ConnectionLost},
    {S::RemoteDisconnected, E::LocalClose, S::RemoteDisconnected, O::ConnectionLost, O::ConnectionLost},
    {S::RemoteDisconnected, E::Unproven, S::RemoteDisconnected, O::Silent, O::Silent},
    {S::RemoteDisconnected, E::ClosingExpired, S::RemoteDisconnected, O::DisconnectionNotified,
     O::DisconnectionNotified},
};

std::optional<Expected> expectedFor(S state, E event) {
    for (const auto& e : TABLE)
        if (e.from == state && e.event == event) return e;
    return std::nullopt;
}

TEST(ConnectionStates, EveryStateAndEventGoesWhereTheTableSays) {
    for (const S state : STATES) {
        for (const E event : EVENTS) {
            const auto expected = expectedFor(state, event);
            for (const bool notifyLocal : {false, true}) {
                const auto got = slotTransition(state, event, notifyLocal);
                SCOPED_TRACE(testing::Message() << "state " << int(state) << ", event " << int(event)
                                                << ", notifyLocal " << notifyLocal);
                ASSERT_EQ(got.has_value(), expected.has_value());
                if (!got) continue;
                EXPECT_EQ(int(got->to), int(expected->to));
                EXPECT_EQ(int(got->outcome),
                          int(notifyLocal ? expected->outcomeIfNotifyLocal : expected->outcome));
            }
        }
    }
}

TEST(ConnectionStates, EveryStateCanEndAndOnlyConnectedStatesReportALostConnection) {
    for (const S state : STATES) {
        bool canEnd = false;
        for (const E event : EVENTS) {
            const auto t = slotTransition(state, event, false);
            if (!t || t->outcome == O::Open) continue;
            canEnd = true;
            const bool wasConnected =
                state == S::Connected || state == S::Disconnecting || state == S::RemoteDisconnected;
            if (t->outcome == O::ConnectionLost) {
                EXPECT_TRUE(wasConnected) << int(state) << " " << int(event);
            }
            if (t->outcome == O::AttemptFailed) {
                EXPECT_EQ(state, S::Requested) << int(event);
            }
        }
        EXPECT_TRUE(canEnd) << "state " << int(state) << " has no way out";
    }
}

}  // namespace
