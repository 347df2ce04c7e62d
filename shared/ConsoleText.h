#pragma once

// What both programs write to their console: whole lines, flushed one by one (the console
// is often a pipe that someone reads line by line), and text made from bytes that came over
// the network. In such text, control bytes, the backslash and bytes above 126 are written
// as \xNN, so a remote system cannot move the reader's cursor, clear the screen or retitle
// the terminal, and every \ seen on the console starts an escape; printable ASCII shows as
// it is.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

std::string escapeForConsole(std::string_view bytes);
// The text escaped so, between single quotes: a word of a command line in an error line.
std::string quotedForConsole(std::string_view text);

// Bytes of a message shown on the console at most: enough to recognise it, while a message of
// megabytes cannot become a line of megabytes.
constexpr size_t MAX_SHOWN_MESSAGE_BYTES = 200;

// A message shown as text: its bytes up to the first zero byte, never beyond `length`, escaped.
// Text longer than MAX_SHOWN_MESSAGE_BYTES shows its first ones and then the message's whole
// length: "abc... (5734400 bytes)".
std::string messageAsConsoleText(const unsigned char* data, size_t length);

// One line and its '\n' on `out`, flushed at once; to standard output when no stream is named.
void printLine(std::ostream& out, std::string_view line);
void printLine(std::string_view line);
