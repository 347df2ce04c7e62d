// Regular expressions over the lines programs print, compiled in TextMatch.cpp alone: the
// templates of std::regex cost every test file that instantiates them about four seconds.

#pragma once

#include <optional>
#include <string>
#include <vector>

// The groups of `pattern` matching the whole of `text` (the whole match first), or nothing.
std::optional<std::vector<std::string>> matchWhole(const std::string& text, const std::string& pattern);

// The groups of the first match of `pattern` in `text` (that match first), or nothing.
std::optional<std::vector<std::string>> searchFor(const std::string& text, const std::string& pattern);

// `text` with every match of `pattern` replaced by `replacement`.
std::string replaceAll(const std::string& text, const std::string& pattern, const std::string& replacement);
