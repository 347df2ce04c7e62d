/*
 * Converts invite codes between the dashed form people type and the bare symbols. parseInviteCode
 * raises the case before checking, since isInviteCodeSymbols accepts upper case only.
 * formatInviteCode checks nothing and splits whatever it gets in the middle.
 */
#include "InviteCode.h"

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool inAlphabet(char c) { return INVITE_CODE_ALPHABET.find(c) != std::string_view::npos; }

}  // namespace

bool isInviteCodeSymbols(std::string_view symbols) {
    if (symbols.size() != INVITE_CODE_LENGTH) return false;
    for (char c : symbols)
        if (!inAlphabet(c)) return false;
    return true;
}

std::optional<std::string> parseInviteCode(std::string_view text) {
    constexpr size_t half = INVITE_CODE_LENGTH / 2;
    // Nine characters, the dash at index 4; the length test first keeps text[half] in bounds.
    if (text.size() != INVITE_CODE_LENGTH + 1 || text[half] != '-') return std::nullopt;
    std::string symbols;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != half) symbols.push_back(upper(text[i]));
    if (!isInviteCodeSymbols(symbols)) return std::nullopt;
    return symbols;
}

std::string formatInviteCode(std::string_view symbols) {
    const size_t half = symbols.size() / 2;
    return std::string(symbols.substr(0, half)) + "-" + std::string(symbols.substr(half));
}
