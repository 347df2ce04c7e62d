#pragma once

// A private X server for window tests: Xvfb on a free display (it picks the number itself
// through -displayfd, so parallel tests never race for one), killed when the object goes.
//
//     XvfbDisplay x;                        // throws if Xvfb cannot start
//     ChildProcess client({...}, {.environment = {{"DISPLAY", x.display()}}});
//
// Each test that presses keys needs a display of its own: key state is per display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Process.h"

class XvfbDisplay {
public:
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. With `resetsWhenIdle` the server resets each time
    // its last client leaves, as a bare X session's does; by default it never resets.
    explicit XvfbDisplay(std::chrono::milliseconds startTimeout = std::chrono::seconds(10),
                         const std::string& screen = "1280x1024x24", bool resetsWhenIdle = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb -displayfd");
        ChildProcess::Options options;
        options.inheritedFds = {fds[1]};
        std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen};
        if (!resetsWhenIdle) argv.push_back("-noreset");
        try {
            server_ = std::make_unique<ChildProcess>(argv, options);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string number = readNumber(fds[0], startTimeout);
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not report a display within the deadline");
        display_ = ":" + number;
    }

    ~XvfbDisplay() {
        if (!server_) return;
        server_->sendSignal(SIGTERM);
        server_->waitForExit(std::chrono::seconds(3));  // else the ChildProcess destructor kills it
    }

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", the value for DISPLAY.
    const std::string& display() const { return display_; }
    // Points this process's own DISPLAY at the server (for SFML calls made by the test itself).
    void exportToEnvironment() const { ::setenv("DISPLAY", display_.c_str(), 1); }

    // A program run against this display, to its end or the deadline: xdotool and the like.
    ChildProcess::Result run(std::vector<std::string> argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        ChildProcess::Options options;
        options.environment = {{"DISPLAY", display_}};
        return ChildProcess::run(std::move(argv), timeout, options);
    }

private:
    static std::string readNumber(int fd, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) break;
            if (c == '\n') return text;
            text += c;
        }
        return text.find_first_not_of("0123456789") == std::string::npos ? text : std::string();
    }

    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};
