/*
 * Polls the directory from a detached thread and turns each listing into an entry the start screen
 * can show. The constructor starts the thread, which replaces the whole entry list after a
 * successful fetch, and entries() hands out a copy under the same mutex. The two sides meet only
 * in the Shared block, whose stop flag ends the loop.
 */
#include "DirectoryServers.h"

#include <thread>
#include <variant>

#include "ConsoleText.h"
#include "DirectoryClient.h"
#include "InviteCode.h"
#include "Settings.h"

ServerEntry entryOf(const ServerListing& listing) {
    std::string detail = escapeForConsole(listing.name) + ", ";
    detail += listing.reach == Reach::Direct ? listing.address.toStdString(true, ' ') : "behind NAT";
    detail += ", " + std::to_string(listing.freeSeats) + " of " + std::to_string(listing.seats) + " seats free";
    if (listing.password) detail += ", password";
    return {formatInviteCode(listing.code), DEFAULT_SERVER_PORT, detail};
}

DirectoryServers::DirectoryServers(DirectoryAddress where) : shared_(std::make_shared<Shared>()) {
    // The thread holds its own shared_ptr and never touches `this`, so Shared stays alive however
    // early the object is destroyed.
    std::thread([shared = shared_, where = std::move(where)] {
        RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor anyPort(0, "");
        if (peer->Startup(2, &anyPort, 1) != RakNet::RAKNET_STARTED) return;
        while (!shared->stop.load()) {
            DirectoryClient directory(peer, where);
            auto answer = directory.fetchList();
            directory.leave();
            // Packets about the closed connection are of no further use.
            while (RakNet::Packet* p = peer->Receive()) peer->DeallocatePacket(p);
            // A fetch that failed holds no list, so the entries of the last good one stay on show.
            if (const auto* listings = std::get_if<std::vector<ServerListing>>(&answer)) {
                std::vector<ServerEntry> entries;
                for (const ServerListing& listing : *listings) entries.push_back(entryOf(listing));
                // The new list is built before the lock is taken, so a caller of entries() waits
                // only for a move.
                std::lock_guard lock(shared->mutex);
                shared->entries = std::move(entries);
            }
            const auto next = std::chrono::steady_clock::now() + DIRECTORY_LIST_INTERVAL;
            // Sleeping in 50 ms steps lets the thread notice the stop flag soon, not after the
            // full interval.
            while (!shared->stop.load() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The peer is left to the process's end, as the game's own are.
    }).detach();
}

DirectoryServers::~DirectoryServers() { shared_->stop.store(true); }

std::vector<ServerEntry> DirectoryServers::entries() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entries;
}
