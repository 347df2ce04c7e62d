#pragma once

// The answer to the console prompt, read on a thread of its own, so that the window can be
// served (and a server picked in it) while the prompt waits. The answer is one word, read by
// formatted extraction; a thread still waiting when the program ends is left behind.

#include <istream>
#include <memory>
#include <optional>
#include <string>

class ConsoleAnswer {
public:
    explicit ConsoleAnswer(std::istream& in);

    struct Answer {
        bool given = false;  // false: the input ended before a word
        std::string word;
    };
    // The answer once the reader has one.
    std::optional<Answer> poll();

    struct Shared;
    std::shared_ptr<Shared> shared;
};
