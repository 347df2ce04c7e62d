#pragma once

// The states of one connection slot, the events that move it, and the one table of allowed
// transitions. A transition may end the slot; its close outcome says which one-byte packet
// (if any) the application gets. An event without a row in the table changes nothing.

#include <optional>

namespace RakNet::detail {

enum class SlotState {
    Unverified,          // responder: REPLY_2 sent, waiting for ID_CONNECTION_REQUEST
    Requested,           // initiator: ID_CONNECTION_REQUEST sent, waiting for the answer
    HandlingRequest,     // responder: ACCEPTED sent, waiting for ID_NEW_INCOMING_CONNECTION
    Connected,
    Disconnecting,       // our ID_DISCONNECTION_NOTIFICATION is waiting for its ACK
    ClosingSilently,     // after an invalid password: close once everything is ACKed
    RemoteDisconnected,  // the remote sent ID_DISCONNECTION_NOTIFICATION; close once ACKed
};

// How a slot ended, and so which 1-byte packet (if any) the application gets.
enum class CloseOutcome {
    Open,
    Silent,
    ConnectionLost,          // ID_CONNECTION_LOST
    AttemptFailed,           // ID_CONNECTION_ATTEMPT_FAILED
    DisconnectionNotified,   // ID_DISCONNECTION_NOTIFICATION
};

enum class SlotEvent {
    RequestAccepted,    // responder: a valid ID_CONNECTION_REQUEST with the right password
    PasswordWrong,      // responder: a valid request with the wrong password
    UnexpectedMessage,  // responder: anything else before the request
    Accepted,           // initiator: ID_CONNECTION_REQUEST_ACCEPTED
    NewIncoming,        // responder: ID_NEW_INCOMING_CONNECTION
    PasswordRefused,    // initiator: ID_INVALID_PASSWORD
    LocalDisconnect,    // the application disconnects with a notification
    RemoteDisconnect,   // ID_DISCONNECTION_NOTIFICATION arrived
    SendIdle,           // nothing queued and nothing waiting for an ACK
    AcksFlushed,        // no ACK of ours waiting to go out
    Flushed,            // both of the above
    HandshakeExpired,   // HANDSHAKE_TIMEOUT since the slot was made
    TimedOut,           // reliable data unACKed and the remote silent for the time-out
    Broken,             // the remote sent reliable data that can never be delivered
    LocalClose,         // the application closes without a notification
    Unproven,           // incoming, given up before it showed that it receives at its address
    ClosingExpired,     // CLOSING_TIMEOUT in a closing state: the remote's ACKs are not waited for
};

struct SlotTransition {
    SlotState to;
    CloseOutcome outcome;  // Open: the slot lives on
};

// Waiting for the remote's notification or ours to be ACKed, or closing after a wrong password.
constexpr bool isClosingState(SlotState s) {
    return s == SlotState::Disconnecting || s == SlotState::RemoteDisconnected || s == SlotState::ClosingSilently;
}
// In the connected handshake, where HANDSHAKE_TIMEOUT applies (ClosingSilently too: it follows a
// refused request).
constexpr bool isHandshakeState(SlotState s) {
    return s == SlotState::Unverified || s == SlotState::Requested || s == SlotState::HandlingRequest ||
           s == SlotState::ClosingSilently;
}

// The transition for `event` in `state`, or nothing when the table has no row for it.
// notifyLocal: the application asked to hear ID_DISCONNECTION_NOTIFICATION when its own
// disconnection completes.
std::optional<SlotTransition> slotTransition(SlotState state, SlotEvent event, bool notifyLocal);

}  // namespace RakNet::detail
