// The directory program: one Directory, updated every few milliseconds until SIGINT or SIGTERM.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "Directory.h"
#include "DirectoryOptions.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler writes the flag");
extern "C" void requestStop(int) { stopRequested.store(true); }

// The loop's sleep: requests are answered within it, and an idle directory wakes seldom.
// Relayed frames are forwarded by whichever thread reads the socket: while this loop reads it,
// they wait for its next read, 5 ms on average. Forwarding each as it comes, from the peer's
// own thread, saved 10 ms of a relayed round trip of 390 ms and cost twice the CPU (8.3
// against 3.6 ms a second per relayed player, bench_directory).
constexpr auto LOOP_SLEEP = std::chrono::milliseconds(10);

uint64_t monotonicMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
    const DirectoryOptions options = parseDirectoryOptions(argc, argv);
    if (!options.error.empty()) {
        std::cerr << options.error << std::endl;
        return 2;
    }
    if (options.help) {
        std::cout << directoryHelpText() << std::flush;
        return 0;
    }
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // The one Directory, held for the whole run.
    static Directory directory(options.config);
    if (!directory.start()) return 1;
    while (!stopRequested.load()) {
        directory.update(monotonicMs());
        std::this_thread::sleep_for(LOOP_SLEEP);
    }
    directory.shutDown();
    std::cout << "Directory stopped." << std::endl;
    return 0;
}
