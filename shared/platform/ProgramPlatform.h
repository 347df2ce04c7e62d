#pragma once

// What the two programs need from the operating system beyond SFML and sockets, the same
// on Linux and on Windows.

// Calls `stop` when the user asks the program to end: SIGINT or SIGTERM on Linux; Ctrl+C,
// Ctrl+Break, closing the console window, logging off or shutting down on Windows. It runs
// in a signal handler or on another thread, so it may only set an atomic flag.
void onStopRequest(void (*stop)());

// Whether a window can be opened. SFML aborts the process when it opens a window without an
// X display, so on Linux this asks Xlib first, and keeps that connection for the whole run;
// Windows always has its desktop.
bool displayAvailable();

// Once at start: on Windows, sleeps wake to the millisecond (the default is 15.6 ms, too
// coarse for 60 frames a second); nothing to do on Linux.
void useFineTimers();

// Once the program holds what it needed a privilege for (the server: its bound port), the
// capabilities a service manager gave it go: on Linux every capability of a process that is
// not root's, so a service started with CAP_NET_BIND_SERVICE keeps none. Nothing on Windows.
void giveUpCapabilities();
