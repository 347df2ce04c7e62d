/*
 * Decides which single call is due and records how it went. nextCall itself changes only the frame
 * tracking; the rest of the state moves in callDone, and on success alone, so a failed call is
 * chosen again once the retry delay is over. The order of the tests in nextCall is the calls'
 * priority.
 */
#include "AgonesReporter.h"

namespace {

AgonesCall post(AgonesCall::Kind kind, const char* path) { return {kind, "POST", path, "{}"}; }

}  // namespace

std::optional<AgonesCall> AgonesReporter::nextCall(int64_t nowMs, uint64_t frames, int freeSeats,
                                                   bool shutdownWanted) {
    if (frames != framesSeen) {
        framesSeen = frames;
        framesGrewAtMs = nowMs;
    }
    // The delay after a failure holds back every kind, Shutdown too: a failure at 1000 ms means no
    // call before 1500 ms.
    if (shutDown || nowMs < retryAtMs) return std::nullopt;
    if (shutdownWanted) return post(AgonesCall::Kind::shutdown, "/shutdown");
    if (!ready) return post(AgonesCall::Kind::ready, "/ready");
    // The label goes before Allocate. With 8 seats, all free and labelled, a first player gives 7:
    // the next call sets the label to 7, the one after it allocates, and health pings follow.
    if (freeSeats != labelledSeats) {
        AgonesCall label{AgonesCall::Kind::label, "PUT", "/metadata/label",
                         std::string("{\"key\":\"") + SEATS_LABEL + "\",\"value\":\"" + std::to_string(freeSeats) + "\"}"};
        label.freeSeats = freeSeats;
        return label;
    }
    if (!allocated && freeSeats < seats) return post(AgonesCall::Kind::allocate, "/allocate");
    if (allocated && freeSeats == seats) return post(AgonesCall::Kind::ready, "/ready");
    // The growth time starts at 0, so without the test for zero frames pings could go out in the
    // first second before the loop has run at all.
    if (nowMs < healthDueMs || nowMs - framesGrewAtMs > STALL_MS || frames == 0) return std::nullopt;
    return post(AgonesCall::Kind::health, "/health");
}

void AgonesReporter::callDone(const AgonesCall& call, bool succeeded, int64_t nowMs) {
    if (!succeeded) {
        retryAtMs = nowMs + RETRY_MS;
        return;
    }
    switch (call.kind) {
    case AgonesCall::Kind::ready:
        // Only the first Ready makes a ping due at once; a later one, after the server has
        // emptied, keeps the running schedule.
        if (!ready) healthDueMs = nowMs;
        ready = true;
        allocated = false;
        break;
    case AgonesCall::Kind::allocate:
        allocated = true;
        break;
    case AgonesCall::Kind::label:
        // Takes the value that was sent, so seats that changed during the call lead to another
        // label.
        labelledSeats = call.freeSeats;
        break;
    case AgonesCall::Kind::health:
        healthDueMs = nowMs + HEALTH_INTERVAL_MS;
        break;
    case AgonesCall::Kind::shutdown:
        shutDown = true;
        break;
    }
}
