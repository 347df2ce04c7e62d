#pragma once

// The server's registration with a directory of servers, over the game's own peer (so the
// directory sees the address players reach, through any NAT in front of it): connect,
// register, prove the address, print the invite code, repeat the registration every
// heartbeat, and start again when the directory is lost or restarted.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryMessages.h"
#include "DirectorySettings.h"
#include "RakPeerInterface.h"

class DirectoryLink {
public:
    using PrintLine = std::function<void(const std::string&)>;
    DirectoryLink(RakNet::RakPeerInterface* peer, DirectoryAddress where, PrintLine print);

    // Whether the packet came from the directory; if so it has been handled here.
    bool handle(const RakNet::Packet& packet, const Registration& current, uint64_t nowMs);
    // A player has connected: the way is open, and pinging it would only fill its console.
    void playerArrived(const RakNet::SystemAddress& player) { stopPunching(player); }
    // A player's connection has ended: a relay route to it is no longer needed.
    void playerGone(const RakNet::SystemAddress& player) { peer_->RemoveRelayRoute(player); }
    // Connects when due, and repeats the registration when a heartbeat is due or the
    // registration's content (free seats) has changed.
    void update(const Registration& current, uint64_t nowMs);

    // A new connection attempt this long after a failed or lost one.
    static constexpr uint64_t RETRY_AFTER_FAILURE_MS = 10000;
    static constexpr uint64_t RETRY_AFTER_LOSS_MS = 500;
    // A changed registration (a seat taken or freed) goes out at once, but at most this often.
    static constexpr uint64_t CHANGE_INTERVAL_MS = 1000;
    // Attempts of one connection to the directory: about three seconds.
    static constexpr unsigned CONNECT_ATTEMPTS = 6;
    static constexpr unsigned CONNECT_INTERVAL_MS = 500;

    // The connection's time-out: half a heartbeat, within these bounds.
    static constexpr uint64_t MIN_TIMEOUT_MS = 2000;
    static constexpr uint64_t MAX_TIMEOUT_MS = 10000;

    // After an introduction the server pings the player this often, this many times: its
    // router then lets the player's connection attempts in, which repeat every half second.
    static constexpr uint64_t PUNCH_INTERVAL_MS = 200;
    static constexpr int PUNCH_PINGS = 15;
    // Introductions served at once; more are ignored (each costs a few 33-byte pings).
    static constexpr size_t MAX_PUNCHES = 8;

    enum class State { Waiting, Connecting, Connected };
    State state = State::Waiting;
    std::string code;  // eight symbols once registered
    Reach reach = Reach::Unchecked;
    uint16_t heartbeatSeconds = 30;

private:
    void connect(uint64_t nowMs);
    void sendRegistration(const Registration& current, uint64_t nowMs);
    void send(const Bytes& bytes);
    void applyTimeout();
    void lost(const std::string& line, uint64_t retryMs, uint64_t nowMs);

    struct Punch {
        RakNet::SystemAddress to;
        uint64_t nextMs;
        int left;
    };
    void runPunches(uint64_t nowMs);
    void stopPunching(const RakNet::SystemAddress& player) {
        std::erase_if(punches_, [&](const Punch& p) { return p.to == player; });
    }

    std::vector<Punch> punches_;
    RakNet::RakPeerInterface* peer_;
    DirectoryAddress where_;
    RakNet::SystemAddress address_;  // resolved when connecting
    PrintLine print_;
    uint64_t nextAttemptMs_ = 0;
    uint64_t sentAtMs_ = 0;
    Registration sent_;
    bool reportedUnreachable_ = false;
};

// The name a server is listed under when none is given: the host name, its printable
// characters only, cut to MAX_SERVER_NAME_LENGTH; "TRAMBOLIX server" when nothing is left.
std::string defaultServerName();
