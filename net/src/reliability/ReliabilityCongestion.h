#pragma once

// Round-trip estimate, retransmission timeout and congestion window of one connection,
// modelled on RakNet 4.081 (its sliding window), so our traffic looks like RakNet's.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ReliabilityLimits.h"
#include "SequenceNumbers.h"

namespace RakNet::detail {

class RoundTripEstimator {
public:
    static constexpr double GAIN = 0.05;
    static constexpr Microseconds RTO_BEFORE_SAMPLE = std::chrono::seconds(2);
    static constexpr Microseconds RTO_CAP = std::chrono::seconds(2);
    // In the estimate's unit, microseconds.
    static constexpr double RTO_ADDED = double(Microseconds(std::chrono::milliseconds(30)).count());

    void addSample(Microseconds sample) {
        const double s = double(sample.count());
        if (!hasSample_) {
            estimate_ = deviation_ = s;
            hasSample_ = true;
            return;
        }
        const double diff = std::fabs(s - estimate_);  // against the estimate before this sample
        estimate_ += GAIN * (s - estimate_);
        deviation_ += GAIN * (diff - deviation_);
    }
    bool hasSample() const { return hasSample_; }
    double estimate() const { return estimate_; }  // in microseconds
    // No backoff: every resend waits the same timeout.
    Microseconds rto() const {
        if (!hasSample_) return RTO_BEFORE_SAMPLE;
        return std::min(Microseconds(uint64_t(2 * estimate_ + 4 * deviation_ + RTO_ADDED)), RTO_CAP);
    }

private:
    bool hasSample_ = false;
    double estimate_ = 0;
    double deviation_ = 0;
};

// Bytes allowed in flight. Starts at one datagram, grows only while the sender has a backlog:
// by a datagram per ACK in slow start, by about a datagram per round after. A resend during a
// backlog (once per round) halves the window when a NAK asked for it, and starts over from one
// datagram when the timeout did: RakNet starts over for both, and on a long lossy path (a
// relayed player, 400 ms round trips and a NAK every round) its window then never again holds a
// game's steady stream. A NAK alone only sets the threshold.
class SlidingWindow {
public:
    explicit SlidingWindow(uint32_t datagramBytes)
        : datagram_(datagramBytes), window_(datagramBytes), max_(double(datagramBytes) * MAX_WINDOW_DATAGRAMS) {}

    bool inSlowStart() const { return threshold_ == 0 || window_ <= threshold_; }
    // New bytes allowed in one update, given the reliable bytes not yet ACKed.
    size_t budget(size_t unacked) const {
        return window_ > double(unacked) ? size_t(window_ - double(unacked)) : 0;
    }
    double window() const { return window_; }

    void onAck(uint32_t datagramNumber, bool backlog) {
        const bool newRound = endOfRound(datagramNumber);
        if (!backlog) return;
        if (inSlowStart()) window_ += datagram_;
        else if (newRound) window_ += double(datagram_) * datagram_ / window_;
        window_ = std::min(window_, max_);
    }
    void onResend(bool backlog, uint32_t nextDatagramNumber, bool afterNak) {
        if (!backlog || backedOffThisRound_ || window_ <= 2.0 * datagram_) return;
        threshold_ = std::max(window_ / 2, double(datagram_));
        window_ = afterNak ? threshold_ : datagram_;
        backedOffThisRound_ = true;
        roundEnd_ = nextDatagramNumber;
    }
    void onNak(bool backlog) {
        if (backlog && !backedOffThisRound_) threshold_ = std::max(window_ / 2, double(datagram_));
    }
    // The round that began when the window last changed ends when a later datagram is ACKed.
    void startRound(uint32_t nextDatagramNumber) { roundEnd_ = nextDatagramNumber; }

private:
    bool endOfRound(uint32_t ackedNumber) {
        if (!seqNewerOrEqual(ackedNumber, roundEnd_)) return false;
        backedOffThisRound_ = false;
        roundEnd_ = seqAdd(ackedNumber, 1);
        return true;
    }

    uint32_t datagram_;
    double window_;
    double threshold_ = 0;  // 0: none yet
    double max_;
    bool backedOffThisRound_ = false;
    uint32_t roundEnd_ = 0;
};

}  // namespace RakNet::detail
