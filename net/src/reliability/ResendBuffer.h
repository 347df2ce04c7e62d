#pragma once

// The reliable messages in flight of one connection: a ring indexed by reliable number, its
// used slots linked in order of resend time, so the next resend due is at the head.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Outgoing.h"
#include "ReliabilityLimits.h"
#include "SequenceRing.h"

namespace RakNet::detail {

class ResendBuffer {
public:
    // What an ACKed message leaves behind for its receipt.
    struct Removed {
        uint32_t receipt;
        bool split;
    };

    // The slot of reliable number n is free: fewer than MAX_OUTSTANDING_RELIABLE are in flight.
    bool isFree(uint32_t n) const {
        const Slot* s = ring_.find(n);
        return s == nullptr || !s->used;
    }
    // Takes m (reliableNumber and resendAt set) into its slot, which must be free.
    const Outgoing& add(Outgoing&& m) {
        const int16_t slot = slotOf(m.reliableNumber);
        Slot& s = ring_.claim(m.reliableNumber);
        s.used = true;
        s.msg = std::move(m);
        ++count_;
        unackedBytes_ += s.msg.wireBytes();
        heldBytes_ += s.msg.heldBytes();
        link(slot);
        return s.msg;
    }
    // The message whose resend is due first, if it is due at `now`.
    Outgoing* due(Microseconds now) {
        return head_ != NO_SLOT && ring_[head_].msg.resendAt <= now ? &ring_[head_].msg : nullptr;
    }
    Microseconds nextResendAt() const { return head_ == NO_SLOT ? NEVER : ring_[head_].msg.resendAt; }
    // Moves a message in flight to its new resend time.
    void reschedule(Outgoing& m, Microseconds at) {
        const int16_t slot = slotOf(m.reliableNumber);
        unlink(slot);
        m.resendAt = at;
        link(slot);
    }
    // Reliable number n, NAKed: resent at `now` and once more shortly after, unless its resend
    // is already due.
    void resendNow(uint32_t n, Microseconds now) {
        Outgoing* m = inFlight(n);
        if (m == nullptr || m->resendAt <= now) return;
        m->copyDue = true;
        m->naked = true;
        reschedule(*m, now);
    }
    // Reliable number n: resent at `now` (once), unless its resend is already due.
    void resendAt(uint32_t n, Microseconds now) {
        Outgoing* m = inFlight(n);
        if (m != nullptr && m->resendAt > now) reschedule(*m, now);
    }
    // Reliable number n, if it is in flight.
    Outgoing* find(uint32_t n) { return inFlight(n); }
    // Reliable number n, ACKed: forgotten. Nothing when it is not in flight.
    std::optional<Removed> remove(uint32_t n) {
        Outgoing* m = inFlight(n);
        if (m == nullptr) return std::nullopt;
        const int16_t slot = slotOf(n);
        unlink(slot);
        ring_[slot].used = false;
        --count_;
        unackedBytes_ -= m->wireBytes();
        heldBytes_ -= m->heldBytes();
        const Removed removed{m->receipt, m->split};
        m->data = {};
        return removed;
    }

    size_t count() const { return count_; }
    size_t unackedBytes() const { return unackedBytes_; }  // wire bytes of the messages in flight
    size_t heldBytes() const { return heldBytes_; }
    // Payload bytes in flight (statistics: walks the ring).
    uint64_t payloadBytes() const {
        uint64_t bytes = 0;
        for (const auto& slot : ring_)
            if (slot.used) bytes += slot.msg.data.size();
        return bytes;
    }

private:
    static constexpr int16_t NO_SLOT = -1;
    static constexpr uint32_t MASK = MAX_OUTSTANDING_RELIABLE - 1;
    static int16_t slotOf(uint32_t n) { return int16_t(n & MASK); }
    struct Slot {
        bool used = false;
        Outgoing msg;
        int16_t prev = NO_SLOT;
        int16_t next = NO_SLOT;
    };

    Outgoing* inFlight(uint32_t n) {
        Slot* s = ring_.find(n);
        return s != nullptr && s->used && s->msg.reliableNumber == n ? &s->msg : nullptr;
    }
    void link(int16_t slot) {
        Slot& s = ring_[slot];
        // Walk from the tail: resend times grow with send time, so this is usually one step.
        int16_t after = tail_;
        while (after != NO_SLOT && ring_[after].msg.resendAt > s.msg.resendAt) after = ring_[after].prev;
        s.prev = after;
        s.next = after == NO_SLOT ? head_ : ring_[after].next;
        if (s.next != NO_SLOT) ring_[s.next].prev = slot;
        else tail_ = slot;
        if (after != NO_SLOT) ring_[after].next = slot;
        else head_ = slot;
    }
    void unlink(int16_t slot) {
        Slot& s = ring_[slot];
        if (s.prev != NO_SLOT) ring_[s.prev].next = s.next;
        else head_ = s.next;
        if (s.next != NO_SLOT) ring_[s.next].prev = s.prev;
        else tail_ = s.prev;
        s.prev = s.next = NO_SLOT;
    }

    SequenceRing<Slot, MAX_OUTSTANDING_RELIABLE> ring_;
    int16_t head_ = NO_SLOT;
    int16_t tail_ = NO_SLOT;
    size_t count_ = 0;
    size_t unackedBytes_ = 0;
    size_t heldBytes_ = 0;
};

}  // namespace RakNet::detail
