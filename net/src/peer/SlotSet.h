#pragma once

// A set of connection slots, for the few of many that something concerns: membership at a
// glance, and a walk over the members alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace RakNet::detail {

class SlotSet {
public:
    explicit SlotSet(size_t slots) : in_(slots) {}

    bool contains(uint16_t slot) const { return in_[slot]; }
    void insert(uint16_t slot) {
        if (in_[slot]) return;
        in_[slot] = true;
        members_.push_back(slot);
    }
    void erase(uint16_t slot) {
        if (!in_[slot]) return;
        in_[slot] = false;
        members_.erase(std::find(members_.begin(), members_.end(), slot));
    }
    const std::vector<uint16_t>& members() const { return members_; }  // in no order
    // Hands every member to f, each already out of the set, and empties it.
    template <typename F>
    void drain(F&& f) {
        for (const uint16_t slot : members_) {
            in_[slot] = false;
            f(slot);
        }
        members_.clear();
    }

private:
    std::vector<bool> in_;  // slot -> in members_
    std::vector<uint16_t> members_;
};

}  // namespace RakNet::detail
