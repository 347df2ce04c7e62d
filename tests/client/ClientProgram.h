#pragma once

// The client program as the window and end-to-end tests run it: where it is, the environment
// it gets, and its screenshots (TRAMBOLIX_SCREENSHOT plus SIGUSR1).

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <SFML/Graphics/Image.hpp>

#include "Process.h"

const std::string CLIENT_DIR = std::string(TRAMBOLIX_BINARY_DIR) + "/client";
const std::string CLIENT = CLIENT_DIR + "/trambolix-client";
const std::string SERVER = std::string(TRAMBOLIX_BINARY_DIR) + "/server/trambolix-server";

inline bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The client's environment on one display; no password set unless one is given.
inline ChildProcess::Options clientOptions(const std::string& display, const std::string& shot = "",
                                           std::optional<std::string> password = std::nullopt) {
    ChildProcess::Options o;
    o.environment = {{"DISPLAY", display},
                     {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"TRAMBOLIX_PASSWORD", password},
                     {"TRAMBOLIX_SCREENSHOT", shot.empty() ? std::nullopt : std::optional<std::string>(shot)}};
    o.workingDirectory = CLIENT_DIR;  // where the build puts font.otf
    return o;
}

// Asks the running client for a screenshot (SIGUSR1) until one is written.
inline std::optional<sf::Image> screenshot(ChildProcess& client, const std::string& path) {
    using namespace std::chrono_literals;
    std::remove(path.c_str());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && client.running()) {
        client.sendSignal(SIGUSR1);
        for (int i = 0; i < 50 && !fileExists(path); ++i) std::this_thread::sleep_for(10ms);
        sf::Image image;
        if (fileExists(path) && image.loadFromFile(path)) return image;
    }
    return std::nullopt;
}
