#pragma once

// Invite codes: eight symbols from an alphabet without look-alikes (no 0/O, 1/I/L), shown
// as two groups of four, "K7QM-2XTA". The directory hands one to each registered server; a
// player types it wherever an address goes. Typed codes may be in lower case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// 8 digits and 23 letters: what remains of 0-9 and A-Z without 0, 1, I, L and O.
constexpr std::string_view INVITE_CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr size_t INVITE_CODE_LENGTH = 8;

// The eight symbols of a code as typed ("K7QM-2XTA", "k7qm-2xta"), upper case, without the
// dash; nothing when the text is not a code. Only the dashed form is a code, so that a host
// name of eight letters is never taken for one.
std::optional<std::string> parseInviteCode(std::string_view text);

// "K7QM2XTA" -> "K7QM-2XTA".
std::string formatInviteCode(std::string_view symbols);

// Whether `symbols` is eight symbols of the alphabet (upper case, no dash): what travels.
bool isInviteCodeSymbols(std::string_view symbols);

// Eight symbols drawn from `random`, a source of uniform 64-bit numbers.
template <class Random>
std::string drawInviteCode(Random& random) {
    std::string code;
    while (code.size() < INVITE_CODE_LENGTH) {
        // Rejection keeps every symbol equally likely: 2^64 is not a multiple of 31.
        const uint64_t value = random();
        const uint64_t limit = UINT64_MAX - UINT64_MAX % INVITE_CODE_ALPHABET.size();
        if (value >= limit) continue;
        code.push_back(INVITE_CODE_ALPHABET[value % INVITE_CODE_ALPHABET.size()]);
    }
    return code;
}
