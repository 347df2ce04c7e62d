#pragma once

// The directory's list of registered servers: in memory only, at most `capacity` of them,
// the one with the oldest heartbeat giving way when a new one comes. Keyed by the address
// the server registered from (its connection), and findable by invite code. Times are
// milliseconds of any monotonic clock, passed in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DirectoryMessages.h"
#include "RakNetTypes.h"

class ServerRegistry {
public:
    explicit ServerRegistry(size_t capacity) : capacity_(capacity) {}

    // Lists the server, or refreshes its listing and heartbeat when its address is listed
    // (the code it was listed with stays). When the list is full, the server with the oldest
    // heartbeat is removed first and its address returned, so its connection can be closed.
    std::optional<RakNet::SystemAddress> put(const ServerListing& listing, uint64_t nowMs);
    bool remove(const RakNet::SystemAddress& address);
    // Removes the servers whose last heartbeat came before `cutoffMs`; their addresses.
    std::vector<RakNet::SystemAddress> expire(uint64_t cutoffMs);

    ServerListing* findByAddress(const RakNet::SystemAddress& address);
    const ServerListing* findByCode(const std::string& code) const;
    bool codeTaken(const std::string& code) const { return byCode_.count(code) != 0; }

    // Up to `limit` listings, the most recent heartbeats first.
    std::vector<ServerListing> newest(size_t limit) const;
    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }

private:
    struct Entry {
        ServerListing listing;
        uint64_t heartbeatMs;
    };
    static uint64_t key(const RakNet::SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }
    void eraseEntry(std::unordered_map<uint64_t, Entry>::iterator it);

    size_t capacity_;
    std::unordered_map<uint64_t, Entry> entries_;
    std::unordered_map<std::string, uint64_t> byCode_;
    std::set<std::pair<uint64_t, uint64_t>> byHeartbeat_;  // (heartbeat, key), oldest first
};
