#pragma once

// RakNet's sleep, with its name: programs written for RakNet pace their receive loops with it.

// Sleeps at least `ms` milliseconds (0: gives up the rest of the time slice).
void RakSleep(unsigned int ms);
