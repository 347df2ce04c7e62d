#pragma once

// When each connection slot next needs the core, as its connection last said, kept by time in
// a heap: an update visits only the connections that are due, and the earliest deadline is
// at hand, however many connections are idle. Whatever is done to a connection marks its
// slot (touch); the marked slots' deadlines are read again before the schedule is asked. It
// also counts the connections that want their datagrams read at once.

#include <cstdint>
#include <optional>
#include <vector>

#include "CoreTime.h"
#include "SlotSet.h"

namespace RakNet::detail {

class ConnectionSchedule {
public:
    // What a connection says of itself when its slot is read again.
    struct Entry {
        Microseconds deadline;
        bool wantsPromptReads;
    };

    explicit ConnectionSchedule(size_t slots) : position_(slots, NOT_HELD), prompt_(slots), touched_(slots) {}

    // Something was done to the slot's connection (or the slot was freed).
    void touch(uint16_t slot) { touched_.insert(slot); }
    // Reads every touched slot again: read(slot) gives its Entry, or nothing for a free slot.
    template <typename Read>
    void refresh(Read&& read) {
        touched_.drain([&](uint16_t slot) {
            const std::optional<Entry> e = read(slot);
            setPrompt(slot, e && e->wantsPromptReads);
            if (e) place(slot, e->deadline);
            else remove(slot);
        });
    }

    // As of the last refresh.
    Microseconds earliest() const { return heap_.empty() ? NEVER : heap_.front().deadline; }
    bool anyWantsPromptReads() const { return promptCount_ > 0; }
    // The slots due at `now` (deadline at or before it), in slot order, appended to `out`.
    void collectDue(Microseconds now, std::vector<uint16_t>& out);

private:
    static constexpr uint32_t NOT_HELD = UINT32_MAX;
    struct Node {
        Microseconds deadline;
        uint16_t slot;
    };

    void setPrompt(uint16_t slot, bool on) {
        if (prompt_[slot] == on) return;
        prompt_[slot] = on;
        promptCount_ += on ? 1 : -1;
    }
    void place(uint16_t slot, Microseconds deadline);
    void remove(uint16_t slot);
    void siftUp(uint32_t i);
    void siftDown(uint32_t i);
    void put(uint32_t i, Node n) {
        heap_[i] = n;
        position_[n.slot] = i;
    }

    std::vector<Node> heap_;          // a binary min-heap by deadline
    std::vector<uint32_t> position_;  // slot -> its index in heap_, NOT_HELD when absent
    std::vector<bool> prompt_;        // slot -> wants prompt reads
    size_t promptCount_ = 0;
    SlotSet touched_;
    std::vector<uint32_t> walk_;  // collectDue's nodes still to look at
};

}  // namespace RakNet::detail
