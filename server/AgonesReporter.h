#pragma once

// What the server tells the Agones SDK sidecar, and when: Ready once, the free seats as a
// label whenever they change, Allocate when the first player is seated and Ready again when
// the last one has left (so a fleet scaling down removes empty servers, never one in use),
// Health every HEALTH_INTERVAL_MS while the game loop runs, and Shutdown when asked. Pure bookkeeping: the caller sends each call (AgonesSidecar.h) and
// reports how it went; a failed call is tried again after RETRY_MS, so a sidecar that is not
// up yet, or fails for a while, delays the calls and nothing else.

#include <cstdint>
#include <optional>
#include <string>

// One call of the SDK's REST mapping (its sdk.proto): POST /ready, POST /health,
// PUT /metadata/label, POST /shutdown, each with a JSON body.
struct AgonesCall {
    enum class Kind { ready, label, allocate, health, shutdown };
    Kind kind = Kind::ready;
    std::string method;  // "POST" or "PUT"
    std::string path;
    std::string body;
    int freeSeats = 0;  // label calls: the value sent
};

class AgonesReporter {
public:
    // Agones counts a server unhealthy after its health check's period (5 s by default, the
    // fleet's manifest says 5) without a ping; two pings in each period leave a margin.
    static constexpr int64_t HEALTH_INTERVAL_MS = 2000;
    // Soon enough that Ready follows a sidecar's start quickly, rare enough not to hammer one
    // that fails.
    static constexpr int64_t RETRY_MS = 500;
    // The label's key; Agones stores it as agones.dev/sdk-free-seats on the GameServer.
    static constexpr const char* SEATS_LABEL = "free-seats";

    // A game loop that has not finished a frame for this long (60 frames) has stalled.
    static constexpr int64_t STALL_MS = 1000;

    explicit AgonesReporter(int seatCount) : seats(seatCount) {}

    // The call to make now, if any. `frames` counts the game loop's frames so far: a health
    // ping goes only while it has grown within STALL_MS, so a stalled loop stops the pings
    // and Agones sees the server unhealthy. After Shutdown nothing more is sent.
    std::optional<AgonesCall> nextCall(int64_t nowMs, uint64_t frames, int freeSeats, bool shutdownWanted);
    // How the call that nextCall gave went.
    void callDone(const AgonesCall& call, bool succeeded, int64_t nowMs);

    const int seats;            // the server's seats: all free is empty
    bool ready = false;         // Ready was accepted
    bool allocated = false;     // Allocate was accepted, and Ready not again since
    bool shutDown = false;      // Shutdown was accepted
    int labelledSeats = -1;     // the free seats the label shows; -1: no label yet
    int64_t retryAtMs = 0;      // after a failure: no call before this
    int64_t healthDueMs = 0;    // the next health ping's time, once ready
    uint64_t framesSeen = 0;     // the frame count when it last grew
    int64_t framesGrewAtMs = 0;  // and when that was seen
};
