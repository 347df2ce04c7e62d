#pragma once

// Where the directory of servers is, for the server (registering) and the client (invite
// codes, --list): HOST[:PORT], from --directory or the environment variable.

#include <optional>
#include <string>
#include <string_view>

constexpr const char* DIRECTORY_VARIABLE = "TRAMBOLIX_DIRECTORY";
constexpr unsigned short DEFAULT_DIRECTORY_PORT = 5300;

struct DirectoryAddress {
    std::string host;
    unsigned short port = DEFAULT_DIRECTORY_PORT;
    // "host:port", as the console shows it.
    std::string text() const { return host + ":" + std::to_string(port); }
};

// "HOST" or "HOST:PORT" (port 1 to 65535); nothing when the text is not one.
std::optional<DirectoryAddress> parseDirectoryAddress(std::string_view text);

// The directory named by --directory when given (`option` not empty), else by
// TRAMBOLIX_DIRECTORY; nothing when neither names one. A malformed value is reported in `error`.
std::optional<DirectoryAddress> directorySetting(const std::string& option, std::string& error);
