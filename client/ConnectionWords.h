#pragma once

// What a player is told, in plain words, when a connection cannot be made or ends: the line
// that follows the library's own identifier on the console, and the text the window shows.

#include <cstdint>
#include <string>

// The sentence for the message `id` that ended the attempt (before a seat) or the connection
// (after one), naming the server as the player gave it; empty for identifiers that need none.
std::string explainConnectionEnd(uint8_t id, bool seated, const std::string& host, unsigned short port);

// "cannot find the server 'no.such.host'": the name or address could not be turned into one
// to connect to.
std::string cannotFindLine(const std::string& host);
