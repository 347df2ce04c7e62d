// What the server tells the Agones sidecar, and when: Ready first, then the seats label,
// Allocate and Ready as players come and go, health pings that follow the game loop, retries
// after failures, and nothing after Shutdown.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AgonesReporter.h"

namespace {

using Kind = AgonesCall::Kind;

// Drives a reporter as the link's thread does, against a sidecar that answers as told.
struct Drive {
    AgonesReporter reporter{8};
    int64_t now = 0;
    uint64_t frames = 0;
    int freeSeats = 8;
    bool shutdownWanted = false;
    bool sidecarAnswers = true;
    std::vector<AgonesCall> sent;  // every call made, answered or not

    // Every call due at this moment, one after another.
    void callsNow() {
        while (const std::optional<AgonesCall> call = reporter.nextCall(now, frames, freeSeats, shutdownWanted)) {
            sent.push_back(*call);
            reporter.callDone(*call, sidecarAnswers, now);
        }
    }
    // `ms` of time in steps of 50 ms, the game loop running (or not) at 60 frames a second.
    void runFor(int64_t ms, bool loopRuns = true) {
        for (int64_t t = 0; t < ms; t += 50) {
            now += 50;
            if (loopRuns) frames += 3;
            callsNow();
        }
    }
    int count(Kind kind) const {
        int n = 0;
        for (const AgonesCall& c : sent) n += c.kind == kind;
        return n;
    }
};

TEST(AgonesReporter, ReadyThenTheSeatsLabelThenHealthEveryTwoSeconds) {
    Drive d;
    d.frames = 1;
    d.callsNow();
    ASSERT_EQ(d.sent.size(), 3u);
    EXPECT_EQ(d.sent[0].method + " " + d.sent[0].path + " " + d.sent[0].body, "POST /ready {}");
    EXPECT_EQ(d.sent[1].method + " " + d.sent[1].path + " " + d.sent[1].body,
              R"(PUT /metadata/label {"key":"free-seats","value":"8"})");
    EXPECT_EQ(d.sent[2].method + " " + d.sent[2].path, "POST /health");

    d.runFor(10000);
    EXPECT_EQ(d.count(Kind::health), 1 + 5);
    EXPECT_EQ(d.count(Kind::ready), 1);
    EXPECT_EQ(d.count(Kind::label), 1);
}

// The label after every change; Allocate with the first player, Ready again once all are gone.
TEST(AgonesReporter, TheLabelFollowsEverySeatChangeAndPlayersAllocateTheServer) {
    struct Step {
        int freeSeats;
        Kind lastCall;
    };
    const Step steps[] = {{7, Kind::allocate}, {6, Kind::label}, {7, Kind::label}, {8, Kind::ready}, {5, Kind::allocate}};
    Drive d;
    d.runFor(100);
    for (const Step& step : steps) {
        d.freeSeats = step.freeSeats;
        const size_t before = d.sent.size();
        d.runFor(100);
        ASSERT_GT(d.sent.size(), before);
        EXPECT_EQ(d.sent[before].body, R"({"key":"free-seats","value":")" + std::to_string(step.freeSeats) + "\"}");
        EXPECT_EQ(d.sent.back().kind, step.lastCall) << step.freeSeats << " free";
    }
    EXPECT_EQ(d.count(Kind::label), 6);
    EXPECT_EQ(d.count(Kind::allocate), 2);
    EXPECT_EQ(d.count(Kind::ready), 2);
}

TEST(AgonesReporter, AStalledLoopGetsNoHealthPingsUntilItRunsAgain) {
    Drive d;
    d.runFor(3000);
    const int beforeStall = d.count(Kind::health);
    d.runFor(6000, false);
    // The one ping due within STALL_MS of the last frame at most.
    EXPECT_LE(d.count(Kind::health), beforeStall + 1) << "pings went out for a loop that did not run";
    const int stalled = d.count(Kind::health);
    d.runFor(100);
    EXPECT_EQ(d.count(Kind::health), stalled + 1) << "no ping as soon as the loop ran again";
}

TEST(AgonesReporter, RetriesWhileTheSidecarIsDownWithoutLosingTheOrder) {
    Drive d;
    d.sidecarAnswers = false;
    d.runFor(2000);
    // Ready tried again every RETRY_MS, nothing else before it succeeds.
    EXPECT_EQ(d.count(Kind::ready), 2000 / AgonesReporter::RETRY_MS);
    EXPECT_EQ(d.count(Kind::ready), static_cast<int>(d.sent.size()));
    d.sidecarAnswers = true;
    d.freeSeats = 6;
    d.runFor(600);
    EXPECT_TRUE(d.reporter.ready);
    EXPECT_EQ(d.reporter.labelledSeats, 6);
    EXPECT_GE(d.count(Kind::health), 1);
}

TEST(AgonesReporter, ShutdownComesFirstAndEndsEveryCall) {
    Drive d;
    d.runFor(500);
    d.shutdownWanted = true;
    d.freeSeats = 3;
    d.sidecarAnswers = false;
    d.runFor(1000);
    EXPECT_EQ(d.sent.back().kind, Kind::shutdown);
    EXPECT_EQ(d.count(Kind::label), 1) << "the seats label went out after the shutdown request";
    d.sidecarAnswers = true;
    d.runFor(1000);
    const size_t made = d.sent.size();
    d.runFor(5000);
    EXPECT_TRUE(d.reporter.shutDown);
    EXPECT_EQ(d.sent.size(), made);
}

}  // namespace
