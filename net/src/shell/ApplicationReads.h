#pragma once

// What the application's own reads of the socket tell the network thread: whether to leave
// the socket to the application for a while (the grace) or to take every datagram as it
// comes, how long the grace is, and when its timer must be set again. Pure bookkeeping: the
// caller passes the time and the peer's count of datagrams received.

#include <algorithm>
#include <cstdint>

#include "CoreTime.h"

namespace RakNet::detail {

// While the application reads the socket itself, the network thread leaves the socket to it
// for three times the longest recent gap between the application's reads (an application
// that comes back every frame keeps it), within these bounds: the shortest hand-back after a
// busy poller stops, and the longest that datagrams wait once the application stops reading.
constexpr uint64_t APP_READING_GAPS = 3;
constexpr Microseconds MIN_APP_READING_GRACE = std::chrono::milliseconds(5);
constexpr Microseconds MAX_APP_READING_GRACE = std::chrono::milliseconds(50);
// An application that reads at least this often answers what arrives as promptly as the
// network thread would, so the socket is left to it however many datagrams come.
constexpr Microseconds PROMPT_READ_GAP = std::chrono::milliseconds(4);
// Up to this many datagrams a second the network thread takes each as it comes when the
// application reads seldom: a game client's states, ACKs and pings (about 65), with room, at
// a wake-up each; a server's players bring more, and its reads once a frame are cheaper.
constexpr double MAX_DATAGRAMS_TAKEN_AT_ONCE = 100;
// The datagram rate is counted over windows this long.
constexpr Microseconds RATE_WINDOW = std::chrono::seconds(1);

class ApplicationReads {
public:
    struct Decision {
        bool leaveSocket = false;  // false: the network thread takes every datagram at once
        Microseconds grace{};      // with leaveSocket: until when, from the read
        bool setGraceTimer = false;
    };

    // A read at `at`; `datagramsReceived`: the peer's count so far; `sparseAtOnce`: whether
    // few datagrams and seldom reads make the network thread take them at once.
    Decision onRead(Microseconds at, uint64_t datagramsReceived, bool sparseAtOnce) {
        // The longest recent gap: up at once to a longer one, down by an eighth per shorter one.
        const Microseconds gap = last_ != Microseconds{} && at > last_ ? at - last_ : Microseconds{};
        gap_ = gap > gap_ ? gap : gap_ - (gap_ - gap) / 8;
        last_ = at;
        if (at >= windowStart_ + RATE_WINDOW) {
            if (windowStart_ != Microseconds{}) {
                datagramsPerSecond_ = double(datagramsReceived - windowFirstCount_) /
                                      std::chrono::duration<double>(at - windowStart_).count();
                rateKnown_ = true;
            }
            windowStart_ = at;
            windowFirstCount_ = datagramsReceived;
        }
        Decision d;
        // A reader that comes back within milliseconds answers as promptly as the network
        // thread would; one a frame apart would leave a loss unanswered for up to a frame.
        // Until a window has shown how many datagrams come, the socket is the reader's.
        d.leaveSocket = !sparseAtOnce || gap_ <= PROMPT_READ_GAP || !rateKnown_ ||
                        datagramsPerSecond_ > MAX_DATAGRAMS_TAKEN_AT_ONCE;
        if (!d.leaveSocket) return d;
        d.grace = std::clamp(APP_READING_GAPS * gap_, MIN_APP_READING_GRACE, MAX_APP_READING_GRACE);
        // The grace timer is set again only once it would fire half the grace early: the
        // grace spans three gaps between reads, so a reader that keeps coming back sets it
        // again before it fires, every second read or less.
        if (at + d.grace > graceTimerAt_ + d.grace / 2) {
            d.setGraceTimer = true;
            graceTimerAt_ = at + d.grace;
        }
        return d;
    }
    double datagramsPerSecond() const { return datagramsPerSecond_; }

private:
    Microseconds last_{};
    Microseconds gap_{};
    Microseconds graceTimerAt_{};
    Microseconds windowStart_{};
    uint64_t windowFirstCount_ = 0;
    double datagramsPerSecond_ = 0;
    bool rateKnown_ = false;
};

}  // namespace RakNet::detail
