/*
 * Keeps deadlines in a binary min-heap, with position_ leading from a slot to its node, so that
 * one can be changed or taken out without a search. refresh drives place and remove, and put keeps
 * heap and index in step as nodes move. collectDue only reads the heap: a due slot stays in it
 * until a refresh moves or drops it.
 */
#include "ConnectionSchedule.h"

#include <algorithm>

namespace RakNet::detail {

void ConnectionSchedule::collectDue(Microseconds now, std::vector<uint16_t>& out) {
    const size_t first = out.size();
    // Every node is due no sooner than its parent: only the due part of the heap is walked.
    walk_.clear();
    if (!heap_.empty() && heap_.front().deadline <= now) walk_.push_back(0);
    while (!walk_.empty()) {
        const uint32_t i = walk_.back();
        walk_.pop_back();
        out.push_back(heap_[i].slot);
        for (const uint32_t child : {2 * i + 1, 2 * i + 2})
            if (child < heap_.size() && heap_[child].deadline <= now) walk_.push_back(child);
    }
    // Entries the caller already had in `out` keep their places.
    std::sort(out.begin() + std::ptrdiff_t(first), out.end());
}

void ConnectionSchedule::place(uint16_t slot, Microseconds deadline) {
    uint32_t i = position_[slot];
    if (i == NOT_HELD) {
        i = uint32_t(heap_.size());
        heap_.push_back({deadline, slot});
        position_[slot] = i;
        siftUp(i);
        return;
    }
    const Microseconds before = heap_[i].deadline;
    heap_[i].deadline = deadline;
    if (deadline < before) siftUp(i);
    else siftDown(i);
}

void ConnectionSchedule::remove(uint16_t slot) {
    const uint32_t i = position_[slot];
    if (i == NOT_HELD) return;
    position_[slot] = NOT_HELD;
    const Node last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;  // it was the last node
    put(i, last);
    // The last node may come from another branch, so it can belong higher or lower. With deadlines
    // 1, 10, 2, 11, 12, 3, 4, removing 11 puts 4 below 10, and it must rise.
    siftUp(i);
    // siftUp may have moved the node, so its index is read again.
    siftDown(position_[last.slot]);
}

void ConnectionSchedule::siftUp(uint32_t i) {
    const Node n = heap_[i];
    while (i > 0) {
        const uint32_t parent = (i - 1) / 2;
        if (heap_[parent].deadline <= n.deadline) break;
        put(i, heap_[parent]);
        i = parent;
    }
    put(i, n);
}

void ConnectionSchedule::siftDown(uint32_t i) {
    const Node n = heap_[i];
    const auto size = uint32_t(heap_.size());
    while (true) {
        uint32_t child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1].deadline < heap_[child].deadline) ++child;
        if (n.deadline <= heap_[child].deadline) break;
        put(i, heap_[child]);
        i = child;
    }
    put(i, n);
}

}  // namespace RakNet::detail
