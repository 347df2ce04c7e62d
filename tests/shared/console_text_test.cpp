// The console text both programs make of bytes from the network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConsoleText.h"

namespace {

// Every byte alone: printable ASCII other than the backslash shows as it is, the rest as
// \xNN with two lower-case hex digits. So no byte reaches the terminal as a control, and
// text that came as "\x41" cannot pass for an escaped byte.
TEST(ConsoleText, EachByteIsShownAsItselfOrAsAnEscape) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string text = escapeForConsole(std::string(1, static_cast<char>(b)));
        if (b >= 0x20 && b <= 0x7e && b != '\\') {
            EXPECT_EQ(text, std::string(1, static_cast<char>(b)));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            EXPECT_EQ(text, hex);
        }
    }
}

TEST(ConsoleText, MessagesStopAtTheFirstZeroByteAtTheirLengthOrAfter200Bytes) {
    struct Case {
        std::string bytes;
        size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", 10, "plain text"},
        {std::string("ab\0cd", 5), 5, "ab"},
        {std::string("\0abc", 4), 4, ""},
        // The bytes beyond `length` must not show, zero or not.
        {"abcdef", 3, "abc"},
        {"", 0, ""},
        // Terminal controls: colour, clear screen, window title.
        {"\x1b[31mred", 8, "\\x1b[31mred"},
        {"\x1b[2J\x1b]0;owned\x07", 14, "\\x1b[2J\\x1b]0;owned\\x07"},
        // A backslash of the sender's is escaped, so it cannot pose as one of ours.
        {"C:\\x41", 6, "C:\\x5cx41"},
        {"\\", 1, "\\x5c"},
        {"\xc8\x7f\xff\t\r\n", 6, "\\xc8\\x7f\\xff\\x09\\x0d\\x0a"},
        // Long text: the first 200 bytes, then the whole message's length.
        {std::string(200, 'a'), 200, std::string(200, 'a')},
        {std::string(201, 'a'), 201, std::string(200, 'a') + "... (201 bytes)"},
        {std::string(300, 'b') + std::string(1, '\0') + "tail", 305, std::string(200, 'b') + "... (305 bytes)"},
        {std::string(200, '\x1b') + "z", 201, [] {
             std::string escaped;
             for (int i = 0; i < 200; ++i) escaped += "\\x1b";
             return escaped + "... (201 bytes)";
         }()},
        // Text that ends at a zero byte within the first 200 is not cut, however long the message.
        {"short" + std::string(1, '\0') + std::string(5000, 'x'), 5006, "short"},
        {std::string(200, 'c') + std::string(1, '\0') + "x", 202, std::string(200, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A copy exactly `length` long, so reading past it would show under the sanitizers.
        std::vector<unsigned char> exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(c.length));
        EXPECT_EQ(messageAsConsoleText(exact.data(), exact.size()), c.expected);
    }
    EXPECT_EQ(messageAsConsoleText(nullptr, 0), "");
}

}  // namespace
