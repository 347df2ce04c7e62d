#pragma once

// The directory's servers as a source of the start screen's list, below the local network's:
// a thread of its own fetches the list now and then (the screen never waits for it), and each
// entry's host is the server's invite code, so picking it connects as typing the code does.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DirectoryMessages.h"
#include "DirectorySettings.h"
#include "ServerList.h"

// How often the list is fetched again while the start screen is up.
constexpr std::chrono::seconds DIRECTORY_LIST_INTERVAL{15};

// "K7QM-2XTA", detail "Anna's den, behind NAT, 3 of 8 seats free" (with ", password" when
// the server wants one other than the delivered password).
ServerEntry entryOf(const ServerListing& listing);

class DirectoryServers : public ServerSource {
public:
    explicit DirectoryServers(DirectoryAddress where);
    // Stops the fetching without waiting for a fetch under way to end.
    ~DirectoryServers() override;
    DirectoryServers(const DirectoryServers&) = delete;
    DirectoryServers& operator=(const DirectoryServers&) = delete;

    std::string heading() const override { return "ON THE INTERNET"; }
    void refresh(std::chrono::steady_clock::time_point) override {}
    std::vector<ServerEntry> entries() const override;

private:
    // Shared with the fetching thread, which may outlive this object by one fetch.
    struct Shared {
        std::mutex mutex;
        std::vector<ServerEntry> entries;
        std::atomic<bool> stop{false};
    };
    std::shared_ptr<Shared> shared_;
};
