#include "ProgramPlatform.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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
// The connection stays open for the rest of the run: closing it could leave the X server
// without a client for a moment, and an X server that resets then (Xvfb without -noreset,
// the first program of a bare session) refuses the connection SFML makes right after.
bool displayAvailable() {
    static Display* held = XOpenDisplay(nullptr);
    return held != nullptr;
}

void useFineTimers() {}

void giveUpCapabilities() {
    // Root's powers come with its user id, not only its capabilities: it keeps them.
    if (::geteuid() == 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    // Lowering the permitted set clears the ambient one too; a process that has nothing to
    // give up loses nothing by the call failing.
    ::syscall(SYS_capset, &header, none);
}
