#pragma once

// A container's health check: does a server answer on this machine's port?

#include <chrono>

// Far above a loopback round trip, and short enough for a health check's time-out.
constexpr std::chrono::milliseconds HEALTH_CHECK_WAIT{1000};

// Sends an unconnected ping to 127.0.0.1:port from a peer of its own and says whether the
// pong came back within `wait`.
bool serverAnswers(unsigned short port, std::chrono::milliseconds wait = HEALTH_CHECK_WAIT);
