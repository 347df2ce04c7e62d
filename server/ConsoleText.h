#pragma once

// Console text made from bytes that came over the network. Control bytes and bytes above
// 126 are written as \xNN, so a client cannot move the operator's cursor, clear the screen
// or retitle the terminal; printable ASCII shows as it is.

#include <cstddef>
#include <string>
#include <string_view>

std::string escapeForConsole(std::string_view bytes);

// A message shown as text: its bytes up to the first zero byte, never beyond `length`, escaped.
std::string messageAsConsoleText(const unsigned char* data, size_t length);
