#pragma once

// Eight loopback players' traffic for the server benchmarks.

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/server/LoopbackPlayers.h"

// The players' side on a thread of its own, like clients elsewhere: positions at 30 a
// second, moving up and down, and every received message drained.
inline void playTraffic(std::vector<std::unique_ptr<LoopbackPlayer>>& players, const std::atomic<bool>& stop) {
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !stop.load(); ++tick) {
        for (size_t i = 0; i < players.size(); ++i) {
            const float y = 334.0f + 300.0f * float(std::sin(0.05 * tick + double(i)));
            players[i]->send(positionMessage(i % 2 == 0 ? 200.0f : 804.0f, y));
            players[i]->drain();
            players[i]->messages.clear();
        }
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
}
