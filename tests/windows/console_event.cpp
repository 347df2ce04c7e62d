// A Windows helper for the wine tests: delivers a console control event to a running
// program as Windows itself does, by starting a thread in it at kernelbase's CtrlRoutine
// with the event as its argument. For a close, log-off or shut-down event it then does
// what Windows does next: once the handlers have returned, or at the latest after
// CLOSE_TIMEOUT_MS, it ends the program if it still runs.
//
//     console-event.exe close trambolix-server.exe
//
// Then it waits up to END_WAIT_MS for the program to end and prints one line, "exit code N"
// (the program's Windows exit code, which under Wine the status of its Unix process does not
// show when it was ended from outside) or "still running". Its own status: 0 once the event
// is delivered; 2 for a wrong command line; 1 when the program is not found or the event
// cannot be delivered.

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// How long Windows lets the handlers of a close, log-off or shut-down event run.
constexpr DWORD CLOSE_TIMEOUT_MS = 5000;
// How long the program is given to end after the event (or after Windows has ended it).
constexpr DWORD END_WAIT_MS = 5000;
// What CtrlRoutine returns once the program's handlers have run.
constexpr DWORD HANDLERS_RETURNED = 1;

struct EventName {
    const char* name;
    DWORD event;
};
constexpr EventName EVENTS[] = {{"ctrl-c", CTRL_C_EVENT},
                                {"ctrl-break", CTRL_BREAK_EVENT},
                                {"close", CTRL_CLOSE_EVENT},
                                {"logoff", CTRL_LOGOFF_EVENT},
                                {"shutdown", CTRL_SHUTDOWN_EVENT}};

// The process id of the running program PROGRAM (its file name, as "x.exe"); 0 if none.
DWORD findProgram(const char* program) {
    wchar_t wanted[MAX_PATH];
    if (::MultiByteToWideChar(CP_UTF8, 0, program, -1, wanted, MAX_PATH) == 0) return 0;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && found == 0; more = ::Process32NextW(snapshot, &entry))
        if (::_wcsicmp(entry.szExeFile, wanted) == 0) found = entry.th32ProcessID;
    ::CloseHandle(snapshot);
    return found;
}

int fail(const char* what) {
    std::fprintf(stderr, "console-event: %s (error %lu)\n", what, ::GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const EventName* chosen = nullptr;
    for (const EventName& e : EVENTS)
        if (argc == 3 && std::strcmp(argv[1], e.name) == 0) chosen = &e;
    if (chosen == nullptr) {
        std::fprintf(stderr, "usage: console-event ctrl-c|ctrl-break|close|logoff|shutdown PROGRAM.exe\n");
        return 2;
    }
    const DWORD pid = findProgram(argv[2]);
    if (pid == 0) return fail("the program is not running");
    HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (process == nullptr) return fail("cannot open the program's process");
    // Windows loads kernelbase at the same address in every process of a session.
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr) return fail("kernelbase has no CtrlRoutine");
    HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, routine,
                                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(chosen->event)), 0, nullptr);
    if (thread == nullptr) return fail("cannot start the handler thread in the program");
    const bool closing = chosen->event == CTRL_CLOSE_EVENT || chosen->event == CTRL_LOGOFF_EVENT ||
                         chosen->event == CTRL_SHUTDOWN_EVENT;
    if (closing) {
        const bool returned = ::WaitForSingleObject(thread, CLOSE_TIMEOUT_MS) == WAIT_OBJECT_0;
        DWORD result = 0;
        ::GetExitCodeThread(thread, &result);
        // The thread also ends when the program ends on its own (with the program's exit
        // status): then the program is left to finish. Only handlers that returned, or ran out
        // of time, while it still runs have Windows end it.
        if ((!returned || result == HANDLERS_RETURNED) && ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(process, STATUS_CONTROL_C_EXIT);
    }
    DWORD code = 0;
    if (::WaitForSingleObject(process, END_WAIT_MS) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code))
        std::printf("exit code %lu\n", code);
    else
        std::printf("still running\n");
    ::CloseHandle(thread);
    ::CloseHandle(process);
    return 0;
}
