// The connection's state table: the transitions whose outcome the application sees, and what
// holds for every state and event.

#include <gtest/gtest.h>

#include <optional>

#include "ConnectionStates.h"

using namespace RakNet::detail;

namespace {

using S = SlotState;
using E = SlotEvent;
using O = CloseOutcome;

// The two sweeps below try each of these 7 states with each of the 17 events, 119 pairs. The lists
// are kept by hand: a new enumerator that is not added here is left out without any failure.
constexpr S STATES[] = {S::Unverified,    S::Requested,       S::HandlingRequest,   S::Connected,
                        S::Disconnecting, S::ClosingSilently, S::RemoteDisconnected};
constexpr E EVENTS[] = {E::RequestAccepted, E::PasswordWrong,    E::UnexpectedMessage, E::Accepted,
                        E::NewIncoming,     E::PasswordRefused,  E::LocalDisconnect,   E::RemoteDisconnect,
                        E::SendIdle,        E::AcksFlushed,      E::Flushed,           E::HandshakeExpired,
                        E::TimedOut,        E::Broken,           E::LocalClose,        E::Unproven,
                        E::ClosingExpired};

// Transitions whose outcome a RakNet user sees, or whose absence keeps a slot alive: a
// handshake that fails on our side reports nothing, one that we started reports
// ID_CONNECTION_ATTEMPT_FAILED, a connection that dies reports ID_CONNECTION_LOST, and our own
// disconnection reports ID_DISCONNECTION_NOTIFICATION only when asked.
TEST(ConnectionStates, WhatTheApplicationHearsOfAnEndingSlot) {
    // Open means the slot lives on; any other outcome ends it and says what the application is
    // told. In the rows that end a slot, the target state equals the starting one, since there is
    // no next state to enter.
    struct Case {
        const char* why;
        S from;
        E event;
        std::optional<S> to;  // nothing: the event changes nothing in that state
        // Rows whose target is empty leave both outcomes at their defaults, which are never read:
        // the loop moves on before comparing them.
        O outcome = O::Open;               // with notifyLocal false
        O outcomeIfNotifyLocal = O::Open;  // with notifyLocal true
    };
    // The rows come in the order of a slot's life only loosely. Each stands alone and starts from
    // its own state, so rows can be added or moved freely.
    const Case cases[] = {
        {"a spoofed datagram drops only the new slot, nothing is banned or reported", S::Unverified,
         E::UnexpectedMessage, S::Unverified, O::Silent, O::Silent},
        {"a wrong password closes once ID_INVALID_PASSWORD is ACKed", S::Unverified, E::PasswordWrong,
         S::ClosingSilently, O::Open, O::Open},
        {"our attempt that gets no answer fails visibly", S::Requested, E::HandshakeExpired, S::Requested,
         O::AttemptFailed, O::AttemptFailed},
        {"before ACCEPTED nothing may be sent, so a disconnection just ends the attempt", S::Requested,
         E::LocalDisconnect, S::Requested, O::Silent, O::Silent},
        {"a refused password is ACKed before the slot goes", S::Requested, E::PasswordRefused, S::ClosingSilently,
         O::Open, O::Open},
        {"when both sides connect to each other at once, ACCEPTED still connects", S::HandlingRequest, E::Accepted,
         S::Connected, O::Open, O::Open},
        {"a connection whose stream would have a gap is lost", S::Connected, E::Broken, S::Connected,
         O::ConnectionLost, O::ConnectionLost},
        {"the remote's notification is reported only once our ACK is out", S::Connected, E::RemoteDisconnect,
         S::RemoteDisconnected, O::Open, O::Open},
        {"...and then it is", S::RemoteDisconnected, E::AcksFlushed, S::RemoteDisconnected,
         O::DisconnectionNotified, O::DisconnectionNotified},
        {"our own disconnection is reported only when asked", S::Disconnecting, E::SendIdle, S::Disconnecting,
         O::Silent, O::DisconnectionNotified},
        {"after a wrong password nothing is reported, even a time-out", S::ClosingSilently, E::TimedOut,
         S::ClosingSilently, O::Silent, O::Silent},
        {"a connected slot never expires as a handshake", S::Connected, E::HandshakeExpired, std::nullopt},
        {"a repeated request does not reset a connection", S::Connected, E::RequestAccepted, std::nullopt},
        {"a silent slot with nothing to send does not end", S::Connected, E::SendIdle, std::nullopt},
        {"a connection given up before its proof is not reported: the application never heard of it",
         S::Connected, E::Unproven, S::Connected, O::Silent, O::Silent},
        {"a remote that never ACKs our notification is not waited for", S::Disconnecting, E::ClosingExpired,
         S::Disconnecting, O::Silent, O::DisconnectionNotified},
        {"nor one whose notification we ACKed and which keeps sending", S::RemoteDisconnected, E::ClosingExpired,
         S::RemoteDisconnected, O::DisconnectionNotified, O::DisconnectionNotified},
        {"an open connection has no closing time", S::Connected, E::ClosingExpired, std::nullopt},
        {"our own attempt needs no proof", S::Requested, E::Unproven, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Both values are tried for each row, so an outcome that should ignore the flag is proved
        // to ignore it. Only the two rows that start in Disconnecting expect different answers.
        for (const bool notifyLocal : {false, true}) {
            const auto got = slotTransition(c.from, c.event, notifyLocal);
            // Both optionals must agree on being empty before either is dereferenced, so this is
            // an ASSERT; an EXPECT would let the lines below read an empty one.
            ASSERT_EQ(got.has_value(), c.to.has_value()) << "notifyLocal " << notifyLocal;
            if (!got) continue;
            // The casts make a failure print the enumerators' numbers, counted from the top of
            // their enum.
            EXPECT_EQ(int(got->to), int(*c.to));
            EXPECT_EQ(int(got->outcome), int(notifyLocal ? c.outcomeIfNotifyLocal : c.outcome))
                << "notifyLocal " << notifyLocal;
        }
    }
}

// Two rules over the whole table: no state may trap a slot for good, and the outcome reported must
// suit what the application already knows about the connection.
TEST(ConnectionStates, EveryStateCanEndAndOnlyConnectedStatesReportALostConnection) {
    for (const S state : STATES) {
        bool canEnd = false;
        for (const E event : EVENTS) {
            const auto t = slotTransition(state, event, false);
            // An ignored event and a move that leaves the slot open are both no way out, so
            // neither counts towards canEnd.
            if (!t || t->outcome == O::Open) continue;
            canEnd = true;
            // In these three states the connection was once up, so a loss can be reported.
            // Disconnecting and RemoteDisconnected count because they are stages in closing a
            // connection.
            const bool wasConnected =
                state == S::Connected || state == S::Disconnecting || state == S::RemoteDisconnected;
            if (t->outcome == O::ConnectionLost) {
                EXPECT_TRUE(wasConnected) << int(state) << " " << int(event);
            }
            if (t->outcome == O::AttemptFailed) {
                // Only an attempt that we began can fail visibly. From Unverified, where the other
                // side began, this outcome would tell the application of an attempt it never made.
                EXPECT_EQ(state, S::Requested) << int(event);
            }
        }
        // A state without an ending event would hold its slot until the peer shuts down.
        EXPECT_TRUE(canEnd) << "state " << int(state) << " has no way out";
    }
}

TEST(ConnectionStates, NotifyLocalOnlyDecidesWhetherOurOwnCompletedDisconnectionIsReported) {
    for (const S state : STATES) {
        for (const E event : EVENTS) {
            const auto quiet = slotTransition(state, event, false), notified = slotTransition(state, event, true);
            // The flag may not decide whether an event counts, only what is reported, so both
            // calls must agree on having a transition before either is read.
            ASSERT_EQ(quiet.has_value(), notified.has_value()) << int(state) << " " << int(event);
            if (!quiet) continue;
            // The next state must be the same too; otherwise asking for a notification would
            // change how the connection closes.
            EXPECT_EQ(int(quiet->to), int(notified->to)) << int(state) << " " << int(event);
            if (quiet->outcome == notified->outcome) continue;
            // Only pairs whose outcomes differ get here. For example, SendIdle in Disconnecting is
            // Silent without the flag and DisconnectionNotified with it; a difference in any other
            // state or between other outcomes fails.
            EXPECT_EQ(state, S::Disconnecting) << int(event);
            EXPECT_EQ(quiet->outcome, O::Silent) << int(event);
            EXPECT_EQ(notified->outcome, O::DisconnectionNotified) << int(event);
        }
    }
}

}  // namespace
