/*
 * Translates the library's one-byte message identifiers into sentences for the player. For a
 * closed or a lost connection `seated` picks between two wordings, since the same identifier means
 * something else before a seat than after one. The host passes through escapeForConsole before it
 * enters a line. Both functions depend on their arguments alone and keep no state.
 */
#include "ConnectionWords.h"

#include "ConsoleText.h"
#include "MessageIdentifiers.h"
#include "Settings.h"

std::string explainConnectionEnd(uint8_t id, bool seated, const std::string& host, unsigned short port) {
    switch (id) {
    case ID_CONNECTION_ATTEMPT_FAILED:
        return "No TRAMBOLIX server answered at " + escapeForConsole(host) + " port " + std::to_string(port) + ".";
    case ID_NO_FREE_INCOMING_CONNECTIONS:
        return "The server is full.";
    case ID_INVALID_PASSWORD:
        return std::string("The server refused the password: set ") + PASSWORD_VARIABLE +
               " to the server's password.";
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
        return "The server speaks another version of the protocol.";
    case ID_DISCONNECTION_NOTIFICATION:
        // Before a seat our server closes a connection only when every seat is taken.
        return seated ? "The server closed the connection." : "The server has no free seat.";
    case ID_CONNECTION_LOST:
        return seated ? "The connection to the server was lost." : "The server stopped answering.";
    default:
        return "";
    }
}

std::string cannotFindLine(const std::string& host) {
    return "cannot find the server '" + escapeForConsole(host) + "'";
}
