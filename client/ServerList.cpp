/*
 * Merges the entries of all sources into one flat list and keeps a selected index into it. refresh
 * rebuilds the list and leaves the index in range, or 0 when empty, which press relies on when it
 * reads the selected entry.
 */
#include "ServerList.h"

#include <algorithm>

// Only the pointer is stored, so the source must outlive this list.
void ServerList::addSource(ServerSource& source) { sources.push_back(&source); }

void ServerList::refresh(std::chrono::steady_clock::time_point now) {
    std::optional<ServerEntry> wasSelected;
    if (selected < entries.size()) wasSelected = entries[selected];
    entries.clear();
    sections.clear();
    for (ServerSource* source : sources) {
        source->refresh(now);
        Section section{source->heading(), entries.size(), 0};
        for (ServerEntry& entry : source->entries()) {
            // A source past the limit still gets its section, with a count of 0.
            if (entries.size() >= MAX_LISTED_ENTRIES) break;
            entries.push_back(std::move(entry));
            ++section.count;
        }
        sections.push_back(section);
    }
    auto still = wasSelected ? std::find(entries.begin(), entries.end(), *wasSelected) : entries.end();
    if (still != entries.end()) selected = size_t(still - entries.begin());
    // With 3 entries left, a selection of 4 becomes 2.
    if (selected >= entries.size()) selected = entries.empty() ? 0 : entries.size() - 1;
}

std::optional<ServerEntry> ServerList::press(Key key) {
    if (entries.empty()) return std::nullopt;
    switch (key) {
    case Key::Up:
        if (selected > 0) --selected;
        return std::nullopt;
    case Key::Down:
        if (selected + 1 < entries.size()) ++selected;
        return std::nullopt;
    case Key::Enter:
        return entries[selected];
    }
    return std::nullopt;
}

std::optional<ServerEntry> ServerList::pressNumber(int n) const {
    if (n < 1 || size_t(n) > NUMBERED_ENTRIES || size_t(n) > entries.size()) return std::nullopt;
    return entries[size_t(n) - 1];
}
