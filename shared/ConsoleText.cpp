/*
 * Turns bytes into printable ASCII and writes whole lines. Quoted text and messages both go
 * through escapeForConsole(); printLine() escapes nothing, so what came from outside must be
 * escaped before it gets there.
 */
#include "ConsoleText.h"

#include <algorithm>
#include <cstring>
#include <iostream>

std::string quotedForConsole(std::string_view text) { return "'" + escapeForConsole(text) + "'"; }

std::string escapeForConsole(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        // Unsigned, since a plain char may be negative: byte 0xe9 must give the indexes 14 and 9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e && byte != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += HEX[byte >> 4];
            text += HEX[byte & 0x0f];
        }
    }
    return text;
}

std::string messageAsConsoleText(const unsigned char* data, size_t length) {
    if (data == nullptr) return {};
    // Whether the text goes on past what is shown needs one byte more, not the whole message.
    const size_t scanned = std::min(length, MAX_SHOWN_MESSAGE_BYTES + 1);
    // Of 500 bytes without a zero, 201 are scanned and 200 shown, with "... (500 bytes)" after
    // them; a zero at index 200 shows 200 and no suffix.
    const void* zero = std::memchr(data, 0, scanned);
    const size_t text = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) : scanned;
    const size_t shown = std::min(text, MAX_SHOWN_MESSAGE_BYTES);
    std::string line = escapeForConsole(std::string_view(reinterpret_cast<const char*>(data), shown));
    if (shown < text) line += "... (" + std::to_string(length) + " bytes)";
    return line;
}

void printLine(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

void printLine(std::string_view line) { printLine(std::cout, line); }
