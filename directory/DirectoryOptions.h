#pragma once

// The directory program's command line.

#include <string>

#include "Directory.h"
#include "DirectorySettings.h"

struct DirectoryOptions {
    DirectoryConfig config;
    bool help = false;
    // Not empty when the command line is wrong: the one line that tells the user why.
    std::string error;
};

// The most servers a directory may be told to keep: the peer's connection table is indexed
// by 16 bits, and the clients' connections need room beside them.
constexpr size_t MAX_SERVERS_SETTING = 60000;
// Heartbeats from 1 s (tests) to an hour.
constexpr unsigned MAX_HEARTBEAT_SECONDS = 3600;
// The relay's total from 1 kB/s to 10 GB/s.
constexpr unsigned long MAX_RELAY_KILOBYTES_PER_SECOND = 10'000'000;

DirectoryOptions parseDirectoryOptions(int argc, const char* const* argv);
std::string directoryHelpText();
