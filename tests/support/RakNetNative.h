#pragma once

// The real RakNet 4.081 peer of the interoperability tests: the raknet-native addon, run by
// Node scripts that take the addon's path as their first argument. ./trambolix test installs
// it (npm ci --ignore-scripts in tests/interop). Its own loader looks for a prebuild named
// after the kernel's major version and misses on newer kernels, so the scripts load the
// Linux prebuild directly. A test that needs it starts with SKIP_WITHOUT_RAKNET_NATIVE().

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace raknetnative {

inline const std::string ADDON =
    TRAMBOLIX_SOURCE_DIR "/tests/interop/node_modules/raknet-native/prebuilds/linux-5-x64/node-raknet.node";

// Why the real peer cannot run here, or "" when it can.
inline std::string missingPiece() {
    if (::access(ADDON.c_str(), R_OK) != 0)
        return "raknet-native is not installed: run ./trambolix test, or npm ci --ignore-scripts in tests/interop";
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return "";
    return "node is not installed (Debian's nodejs)";
}

}  // namespace raknetnative

#define SKIP_WITHOUT_RAKNET_NATIVE()                                                     \
    do {                                                                                 \
        if (const std::string missing = raknetnative::missingPiece(); !missing.empty()) \
            GTEST_SKIP() << missing;                                                     \
    } while (false)
