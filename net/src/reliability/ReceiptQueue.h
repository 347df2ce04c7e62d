#pragma once

// The receipt events of _WITH_ACK_RECEIPT sends, waiting for the peer to collect them: acked,
// or lost (unreliable only). A split message's receipt comes once its last fragment is ACKed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "RakNetStatistics.h"
#include "ReliabilityLimits.h"

namespace RakNet::detail {

class ReceiptQueue {
public:
    // Beyond MAX_PENDING_RECEIPTS the oldest event is dropped, and counted in `drops`.
    void push(DropCounters& drops, uint32_t receipt, bool acked) {
        if (events_.size() >= MAX_PENDING_RECEIPTS) {
            events_.pop_front();
            drops.add(DropReason::QueueFull);
        }
        events_.push_back({receipt, acked});
    }
    bool next(uint32_t& receipt, bool& acked) {
        if (events_.empty()) return false;
        receipt = events_.front().receipt;
        acked = events_.front().acked;
        events_.pop_front();
        return true;
    }
    // A message split into `fragments` reliable fragments, each carrying `receipt`.
    void expectSplit(uint32_t receipt, uint32_t fragments) { splits_.push_back({receipt, fragments}); }
    // One reliable message carrying `receipt` was ACKed.
    void reliableAcked(DropCounters& drops, uint32_t receipt, bool split) {
        if (!split) {
            push(drops, receipt, true);
            return;
        }
        for (size_t i = 0; i < splits_.size(); ++i) {
            if (splits_[i].receipt != receipt) continue;
            if (--splits_[i].remaining == 0) {
                push(drops, receipt, true);
                splits_.erase(splits_.begin() + ptrdiff_t(i));
            }
            return;
        }
    }

private:
    struct Event {
        uint32_t receipt;
        bool acked;
    };
    struct SplitReceipt {
        uint32_t receipt;
        uint32_t remaining;
    };
    std::deque<Event> events_;
    std::vector<SplitReceipt> splits_;
};

}  // namespace RakNet::detail
