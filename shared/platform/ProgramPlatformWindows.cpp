#include "ProgramPlatform.h"

#include <windows.h>
#include <mmsystem.h>

namespace {

// After a close, log-off or shut-down event Windows ends the process as soon as the handler
// returns (and at the latest after 5 s); the handler waits this long for the program's own
// orderly exit, which ends the process from the main thread.
constexpr DWORD CLOSE_GRACE_MS = 4000;
// The timer resolution asked for, in milliseconds.
constexpr UINT TIMER_RESOLUTION_MS = 1;

void (*stopHandler)() = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (stopHandler == nullptr) return FALSE;
    stopHandler();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(CLOSE_GRACE_MS);
    return TRUE;
}

}  // namespace

void onStopRequest(void (*stop)()) {
    stopHandler = stop;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool displayAvailable() { return true; }

void useFineTimers() { ::timeBeginPeriod(TIMER_RESOLUTION_MS); }

void giveUpCapabilities() {}
