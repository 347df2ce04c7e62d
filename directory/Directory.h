#pragma once

// The directory of servers: one peer on the directory's port that servers and clients
// connect to, and a second peer on another port that only sends the reachability pings.
// Everything is held in memory and bounded: the list (ServerRegistry), the connections, the
// registrations waiting for their proof, the reachability checks, the rate limits.

#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>

#include "AddressLimiter.h"
#include "ConsoleLimiter.h"
#include "DirectoryMessages.h"
#include "RakPeerInterface.h"
#include "ServerRegistry.h"

struct DirectoryConfig {
    unsigned short port = 5300;
    size_t maxServers = 10000;
    uint16_t heartbeatSeconds = 30;
    // What the relay forwards in all, bytes a second: the host's upload to spare.
    uint64_t relayBytesPerSecond = 10'000'000;
};

class Directory {
public:
    explicit Directory(const DirectoryConfig& config, std::ostream* console = &std::cout);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Starts both peers; false (with one console line) when the port cannot be had.
    bool start();
    // Handles everything that has arrived and runs the timers; `nowMs` from a monotonic clock.
    void update(uint64_t nowMs);
    // Closes every connection with a notification; the summary of the lines left out, if any.
    void shutDown();

    // A connection has been made (ID_NEW_INCOMING_CONNECTION); only connected systems are heard.
    void admit(const RakNet::SystemAddress& from, uint64_t nowMs) { onConnected(from, nowMs); }
    // The number a registration from `from` must send back, if one is waiting (the fuzz
    // target answers as an honest server would).
    std::optional<uint64_t> challengeFor(const RakNet::SystemAddress& from) const {
        auto it = pending_.find(key(from));
        return it == pending_.end() ? std::nullopt : std::optional<uint64_t>(it->second.number);
    }
    // One message from a connection (the identifier first).
    void handleMessage(const RakNet::SystemAddress& from, std::span<const uint8_t> bytes, uint64_t nowMs);

    // Connections kept at most besides the servers': clients looking a code up or listing.
    static constexpr unsigned CLIENT_CONNECTIONS = 1024;
    // Connections from one IP address (the peer refuses more): a household or a small host
    // with several servers, not one sender holding many slots.
    static constexpr unsigned MAX_CONNECTIONS_PER_IP = 32;
    // A connection that is not a listed server is closed after this long: a lookup or a
    // list takes a round trip or two.
    static constexpr uint64_t IDLE_CONNECTION_MS = 30000;
    // A registration's proof must come within this long.
    static constexpr uint64_t PROOF_WAIT_MS = 10000;
    // Reachability: pings at 0, PING_INTERVAL_MS, ...; no pong by REACH_WAIT_MS means
    // behind NAT. Three pings ride out a lost one on any usable link.
    static constexpr uint64_t PING_INTERVAL_MS = 400;
    static constexpr uint64_t REACH_WAIT_MS = 1500;
    // A listing goes when two heartbeats are missed: two intervals and a tenth of one after
    // the last, the tenth for a heartbeat delayed on the way.
    static constexpr uint64_t HEARTBEAT_GRACE_DIVISOR = 10;
    // Lookups and lists per address: a player trying a few codes, not a guesser.
    static constexpr double REQUESTS_PER_SECOND = 2;
    static constexpr double REQUEST_BURST = 5;
    // Registrations per address: servers behind one NAT starting together, each heartbeat.
    static constexpr double REGISTRATIONS_PER_SECOND = 2;
    static constexpr double REGISTRATION_BURST = 10;
    // Addresses whose request counts are remembered (see AddressLimiter).
    static constexpr size_t MAX_LIMITED_ADDRESSES = 65536;
    // Listings sent for one list request: more than a person reads through.
    static constexpr size_t MAX_LISTINGS_SENT = 256;
    // Both sides of an introduction start sending this long after the later of them has
    // heard of it: room for a round trip's variation.
    static constexpr uint64_t INTRODUCTION_MARGIN_MS = 100;
    // A relayed pair's rate, both ways: a match sends about 16 000 bytes a second in frames
    // (30 states of 383 bytes, 30 paddle positions, their ACKs, 25 bytes of frame each); on a
    // new or lossy path each message also rides in the next two datagrams (the peer's repair
    // copies), about 41 000, and resends need a little more.
    static constexpr uint32_t RELAY_PAIR_BYTES_PER_SECOND = 48000;
    // How often the timers run.
    static constexpr uint64_t TIMER_INTERVAL_MS = 100;

    DirectoryConfig config;
    RakNet::RakPeerInterface* peer = nullptr;     // the directory's port
    RakNet::RakPeerInterface* checker = nullptr;  // the reachability pings
    ServerRegistry list;
    std::ostream* console;

private:
    // The lines that outside senders cause, each kind with an allowance of its own on the
    // console (ConsoleLimiter): anyone can register from many addresses, or vanish from them.
    enum class Line : uint8_t {
        Listed,    // "Listed K7QM-2XTA at ..."
        Unlisted,  // "Unlisted ...": departed, silent or evicted
    };
    struct Session {
        RakNet::SystemAddress remote;
        uint64_t connectedAtMs;
    };
    struct PendingProof {
        uint64_t number;
        Registration registration;
        uint64_t askedAtMs;
    };
    struct ReachCheck {
        RakNet::SystemAddress server;
        uint64_t startedMs;
        uint64_t lastPingMs;
    };
    static uint64_t key(const RakNet::SystemAddress& a) { return uint64_t(a.address) << 16 | a.port; }

    void onConnected(const RakNet::SystemAddress& from, uint64_t nowMs);
    void onConnectionEnded(const RakNet::SystemAddress& from, const char* why);
    void onRegistration(const RakNet::SystemAddress& from, const Registration& m, uint64_t nowMs);
    void onProof(const RakNet::SystemAddress& from, uint64_t number, uint64_t nowMs);
    void onLookup(const RakNet::SystemAddress& from, const std::string& code, uint64_t nowMs);
    void onIntroduce(const RakNet::SystemAddress& from, const std::string& code, uint64_t nowMs);
    void onRelayRequest(const RakNet::SystemAddress& from, const std::string& code, uint64_t nowMs);
    void onListRequest(const RakNet::SystemAddress& from, uint64_t nowMs);
    void onPong(const RakNet::SystemAddress& from);
    void finishCheck(const RakNet::SystemAddress& server, Reach reach);
    void runTimers(uint64_t nowMs);
    void unlist(const RakNet::SystemAddress& server, const char* why);
    void closeConnection(const RakNet::SystemAddress& to, bool notify);
    ServerListing withRoundTrip(const ServerListing& listing);
    void send(const RakNet::SystemAddress& to, const Bytes& bytes);
    void printLine(const std::string& line);
    // A line of `kind`, when the console's limiter lets it through at the latest update's time.
    void printLine(Line kind, const std::string& line);
    // The summary of the lines left out, once it is due (onlyWhenDue) or at once.
    void printConsoleSummary(bool onlyWhenDue);

    std::unordered_map<uint64_t, Session> sessions_;
    std::unordered_map<uint64_t, PendingProof> pending_;
    std::unordered_map<uint64_t, ReachCheck> checks_;
    AddressLimiter requests_;
    AddressLimiter registrations_;
    // The challenges, codes and relay tags: from the system's source, so that no number
    // seen (a challenge to one's own registration) tells the next ones.
    struct SystemRandom {
        std::random_device device;
        uint64_t operator()() { return uint64_t(device()) << 32 | device(); }
    };
    SystemRandom random_;
    uint64_t timersRunAtMs_ = 0;
    uint64_t nowMs_ = 0;  // the latest update's time
    ConsoleLimiter lines_{{"listed", "unlisted"}};
};
