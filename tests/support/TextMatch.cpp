/*
 * Compiles the pattern anew on each call, so a malformed one throws std::regex_error, and returns
 * copies that outlive the text.
 */
#include "TextMatch.h"

#include <regex>

namespace {

// A group that took no part becomes "", keeping indexes fixed: (a)|(b) on "b" gives "b", "", "b".
std::vector<std::string> groupsOf(const std::smatch& m) {
    std::vector<std::string> groups;
    for (const auto& group : m) groups.push_back(group.str());
    return groups;
}

}  // namespace

std::optional<std::vector<std::string>> matchWhole(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
    return groupsOf(m);
}

std::optional<std::vector<std::string>> searchFor(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
    return groupsOf(m);
}

// In the replacement, $1 or $& inserts matched text; a literal dollar is $$.
std::string replaceAll(const std::string& text, const std::string& pattern, const std::string& replacement) {
    return std::regex_replace(text, std::regex(pattern), replacement);
}
