#include "ProgramPlatform.h"

#include <csignal>

#include <X11/Xlib.h>

namespace {

void (*stopHandler)() = nullptr;

extern "C" void onStopSignal(int) {
    if (stopHandler != nullptr) stopHandler();
}

}  // namespace

void onStopRequest(void (*stop)()) {
    stopHandler = stop;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// DISPLAY may be set to a display that is not there; opening it is the only reliable test.
bool displayAvailable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

void useFineTimers() {}
