/*
 * Turns the directory setting's text into a host and port. directorySetting prefers the option to
 * the environment variable and passes the text to parseDirectoryAddress, which gives up at the
 * first bad part. Unset and malformed settings both come back empty; only `error` tells them
 * apart.
 */
#include "DirectorySettings.h"

#include <cstdlib>

#include "ConsoleText.h"

std::optional<DirectoryAddress> parseDirectoryAddress(std::string_view text) {
    DirectoryAddress address;
    const size_t colon = text.rfind(':');
    // Without a colon, `colon` is npos and this takes the whole text.
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        // At most five digits keep `value` within 99999, so it cannot overflow before the range
        // check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        address.port = static_cast<unsigned short>(value);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (c <= ' ' || c > '~') return std::nullopt;
    address.host = std::string(host);
    return address;
}

std::optional<DirectoryAddress> directorySetting(const std::string& option, std::string& error) {
    const char* variable = std::getenv(DIRECTORY_VARIABLE);
    const bool fromOption = !option.empty();
    const std::string text = fromOption ? option : (variable != nullptr ? variable : "");
    // Leaves `error` untouched, so the caller must pass it in empty.
    if (text.empty()) return std::nullopt;
    std::optional<DirectoryAddress> address = parseDirectoryAddress(text);
    if (!address) {
        error = std::string(fromOption ? "--directory" : DIRECTORY_VARIABLE) + " takes HOST or HOST:PORT, not '" +
                escapeForConsole(text) + "'";
    }
    return address;
}
