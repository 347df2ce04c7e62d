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
bool displayAvailable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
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
