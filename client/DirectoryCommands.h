#pragma once

// What the client does with the directory before it plays: `--list` prints the directory's
// servers, and an invite code given as the server becomes the server's address.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "DirectoryMessages.h"
#include "DirectorySettings.h"
#include "RakPeerInterface.h"

// Direct servers are pinged for the list's round trips; answers are awaited this long.
constexpr std::chrono::milliseconds LIST_PING_WAIT{1000};

// "9EZM-M674  test one  198.18.0.1 5200  8 of 8 seats free  password no  3 ms"; a server
// behind NAT shows "behind NAT" for its address and "about N ms" through the directory.
// `roundTripMs` empty: "no answer".
std::string listingLine(const ServerListing& listing, std::optional<int> roundTripMs);

// Prints one line per server (or that there is none), exit status 0; or the one line of
// what went wrong and 1.
int listServers(const DirectoryAddress& where);

// How a client reached its server.
enum class ConnectionWay { Direct, ThroughTheRouters, Relayed };
// "Connected direct.", "Connected through the routers.", "Connected relayed by the directory."
std::string connectionWayLine(ConnectionWay way);

struct ResolvedServer {
    std::string host;          // dotted address
    unsigned short port = 0;
    ConnectionWay way = ConnectionWay::Direct;
    RakNet::SystemAddress directory;  // where the code was looked up
};

// Through the routers: connection attempts a quarter second apart for two seconds, while the
// server's pings open its router.
constexpr unsigned PUNCH_CONNECT_ATTEMPTS = 8;
constexpr unsigned PUNCH_CONNECT_INTERVAL_MS = 250;

// The server an invite code names, reached from `peer` (started; the game then connects
// through it with `password`); or the one line saying why not. A server behind NAT is
// connected to already when the routers let the client through (ThroughTheRouters), or
// reached through the directory's relay (Relayed).
std::variant<ResolvedServer, std::string> resolveInviteCode(const std::string& code, const DirectoryAddress& where,
                                                           RakNet::RakPeerInterface* peer,
                                                           const std::string& password);
