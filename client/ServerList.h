#pragma once

// The servers the start screen offers, from one or more sources (the local network; a
// directory of internet servers can be added the same way), in one list that the player
// walks with Up and Down and picks from with Enter or an entry's number key. No window here:
// StartScreen draws it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ServerEntry {
    std::string host;    // what the client connects to, as if typed at the prompt
    unsigned short port = 0;
    std::string detail;  // for the player: "3 of 8 seats free"
    bool operator==(const ServerEntry&) const = default;
};

// Somewhere servers are listed: asked for its entries once a frame, in its own order.
class ServerSource {
public:
    virtual ~ServerSource() = default;
    virtual std::string heading() const = 0;  // "ON YOUR NETWORK"
    virtual void refresh(std::chrono::steady_clock::time_point now) = 0;
    virtual std::vector<ServerEntry> entries() const = 0;
};

// Number keys pick entries 1 to 9.
constexpr size_t NUMBERED_ENTRIES = 9;
// Entries listed at most: what fits on the screen.
constexpr size_t MAX_LISTED_ENTRIES = 12;

class ServerList {
public:
    // Sources are listed in the order they are added, each under its heading.
    void addSource(ServerSource& source);
    // Asks every source again; the selection stays on the same server while it is listed.
    void refresh(std::chrono::steady_clock::time_point now);

    enum class Key { Up, Down, Enter };
    // Moves the selection (Up, Down) or picks the selected entry (Enter).
    std::optional<ServerEntry> press(Key key);
    // Number key n (1 to 9): that entry, if there is one.
    std::optional<ServerEntry> pressNumber(int n) const;

    struct Section {
        std::string heading;
        size_t first = 0;  // index in `entries` of its first entry
        size_t count = 0;
    };
    std::vector<ServerSource*> sources;
    std::vector<Section> sections;
    std::vector<ServerEntry> entries;  // all sections' entries, numbered from 1 in this order
    size_t selected = 0;
};
