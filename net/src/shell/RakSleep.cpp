/*
 * Pauses the calling thread for at least ms milliseconds; zero merely yields.
 */
#include "RakSleep.h"

#include <chrono>
#include <thread>

void RakSleep(unsigned int ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
