// What a player is told after the library's identifier, before and after the seat.

#include <gtest/gtest.h>

#include "ConnectionWords.h"
#include "MessageIdentifiers.h"

namespace {

// Host and port are the same in each case, but only the failed attempt's sentence contains them.
// The seat decides between two sentences for one id: a disconnection means no free seat before
// seating and a closed connection after it. An id without a sentence, such as 0, gives an empty
// string.
TEST(ConnectionWords, EachEndHasItsSentence) {
    struct Case {
        uint8_t id;
        bool seated;
        const char* words;
    } cases[] = {
        {ID_CONNECTION_ATTEMPT_FAILED, false, "No TRAMBOLIX server answered at game.example port 5200."},
        {ID_NO_FREE_INCOMING_CONNECTIONS, false, "The server is full."},
        {ID_INVALID_PASSWORD, false,
         "The server refused the password: set TRAMBOLIX_PASSWORD to the server's password."},
        {ID_INCOMPATIBLE_PROTOCOL_VERSION, false, "The server speaks another version of the protocol."},
        {ID_DISCONNECTION_NOTIFICATION, false, "The server has no free seat."},
        {ID_DISCONNECTION_NOTIFICATION, true, "The server closed the connection."},
        {ID_CONNECTION_LOST, false, "The server stopped answering."},
        {ID_CONNECTION_LOST, true, "The connection to the server was lost."},
        {ID_CONNECTION_BANNED, false, ""},  // the library's line says it already
        {0, false, ""},
    };
    // The id is a uint8_t, which a stream would print as a character, hence the int.
    for (const Case& c : cases)
        EXPECT_EQ(explainConnectionEnd(c.id, c.seated, "game.example", 5200), c.words) << int(c.id) << " " << c.seated;
}

TEST(ConnectionWords, TheNameIsShownAsTypedButEscaped) {
    EXPECT_EQ(cannotFindLine("no.such.host"), "cannot find the server 'no.such.host'");
    // The escape byte comes out as the four visible characters \x1b, while the printable [2J after
    // it stays as typed, so a terminal does not act on the sequence.
    EXPECT_EQ(cannotFindLine("bad\x1b[2Jname"), "cannot find the server 'bad\\x1b[2Jname'");
}

}  // namespace
