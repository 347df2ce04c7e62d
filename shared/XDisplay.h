#pragma once

// SFML aborts the process when it opens a window, or reads the keyboard, without an X
// display; asking Xlib first is the only reliable test (DISPLAY may name a display that is
// not there). Both programs ask before they open their window.
bool displayAvailable();
