#pragma once

// An Xvfb display of its own for one test: Xvfb picks a free display number and writes it
// to a pipe (-displayfd), so parallel tests never race for one. Stopped when destroyed.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Process.h"

class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ChildProcess::Options options;
        options.inheritedFds = {fds[1]};
        // 1280x1024: SFML centres new windows using the screen width for y as well.
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                     "-noreset", "-nolisten", "tcp"},
            options);
        ::close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[16];
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            number.append(chunk, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report a display");
        name = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() {
        server_->sendSignal(SIGTERM);
        server_->waitForExit(std::chrono::seconds(3));
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // A program run against this display, to its end or the deadline: xdotool and the like.
    ChildProcess::Result run(std::vector<std::string> argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        ChildProcess::Options options;
        options.environment = {{"DISPLAY", name}};
        return ChildProcess::run(std::move(argv), timeout, options);
    }

    std::string name;  // ":N", for DISPLAY

private:
    std::unique_ptr<ChildProcess> server_;
};
