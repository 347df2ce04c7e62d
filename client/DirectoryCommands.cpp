/*
 * Prints the directory's list of servers, and turns an invite code into a server the game can
 * connect to. listServers makes a peer of its own, fetches the list, pings the servers that can be
 * reached directly, prints a line for each listing and destroys the peer. resolveInviteCode works
 * on the caller's peer and tries the ways in order: direct, through the routers, relayed. It keeps
 * the directory connection open until a way is settled and closes it on each way out.
 */
#include "DirectoryCommands.h"

#include <cstdio>
#include <map>
#include <thread>

#include "ConsoleText.h"
#include "DirectoryClient.h"
#include "InviteCode.h"
#include "MessageIdentifiers.h"

using Clock = std::chrono::steady_clock;

// An empty round trip prints "no answer". For a server behind NAT the address is not shown, and
// the figure is a sum and not a ping, so it is marked: 40 gives "about 40 ms".
std::string listingLine(const ServerListing& listing, std::optional<int> roundTripMs) {
    const bool direct = listing.reach == Reach::Direct;
    std::string line = formatInviteCode(listing.code) + "  " + escapeForConsole(listing.name) + "  ";
    line += direct ? listing.address.toStdString(true, ' ') : "behind NAT";
    line += "  " + std::to_string(listing.freeSeats) + " of " + std::to_string(listing.seats) + " seats free";
    line += listing.password ? "  password yes  " : "  password no  ";
    if (!roundTripMs) return line + "no answer";
    return line + (direct ? "" : "about ") + std::to_string(*roundTripMs) + " ms";
}

std::string connectionWayLine(ConnectionWay way) {
    switch (way) {
    case ConnectionWay::Direct: return "Connected direct.";
    case ConnectionWay::ThroughTheRouters: return "Connected through the routers.";
    case ConnectionWay::Relayed: return "Connected relayed by the directory.";
    }
    // The switch has no default, so a compiler that checks enums can point out a new way without a
    // line.
    return "";
}

namespace {

// How long the list command's last act lets the directory's disconnection notification (sent
// by DirectoryClient::leave) be ACKed: a round trip or two.
constexpr unsigned LIST_GOODBYE_WAIT_MS = 300;

// Port 0 lets the system choose a free one. The caller owns the peer and has to shut it down and
// destroy it; on failure it is destroyed here and null is returned.
RakNet::RakPeerInterface* startedPeer() {
    RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
    RakNet::SocketDescriptor anyPort(0, "");
    if (peer->Startup(4, &anyPort, 1) != RakNet::RAKNET_STARTED) {
        RakNet::RakPeerInterface::DestroyInstance(peer);
        return nullptr;
    }
    return peer;
}

void printError(const std::string& line) { std::fprintf(stderr, "trambolix-client: %s\n", line.c_str()); }

// Round trips to the direct servers, by address, from one ping each.
std::map<RakNet::SystemAddress, int> pingDirectServers(RakNet::RakPeerInterface* peer,
                                                      const std::vector<ServerListing>& listings) {
    std::map<RakNet::SystemAddress, Clock::time_point> sent;
    for (const ServerListing& listing : listings) {
        // A second listing with the same address is not pinged again: that would overwrite the
        // time the first ping left and shorten its result.
        if (listing.reach != Reach::Direct || sent.count(listing.address)) continue;
        sent[listing.address] = Clock::now();
        peer->Ping(listing.address.ToString(false), listing.address.GetPort(), false);
    }
    std::map<RakNet::SystemAddress, int> roundTrips;
    const auto deadline = Clock::now() + LIST_PING_WAIT;
    // Ends as soon as each pinged address has answered, and does not run at all when no server is
    // direct; one silent server costs the full LIST_PING_WAIT.
    while (roundTrips.size() < sent.size() && Clock::now() < deadline) {
        RakNet::Packet* p = peer->Receive();
        if (p == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        auto it = sent.find(p->systemAddress);
        // Reports from the directory connection just closed can arrive in this queue too, so only
        // pongs from pinged addresses count, and only the first from each.
        if (p->length > 0 && p->data[0] == ID_UNCONNECTED_PONG && it != sent.end() && !roundTrips.count(it->first)) {
            roundTrips[it->first] = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second).count());
        }
        peer->DeallocatePacket(p);
    }
    return roundTrips;
}

}  // namespace

int listServers(const DirectoryAddress& where) {
    RakNet::RakPeerInterface* peer = startedPeer();
    if (peer == nullptr) {
        printError("cannot open a UDP socket");
        return 1;
    }
    DirectoryClient directory(peer, where);
    const auto asked = Clock::now();
    auto answer = directory.fetchList();
    const int toDirectoryMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
    // Closed before the pings, whatever the answer was. The peer stays up for them, and its
    // Shutdown below gives the notification time to go out.
    directory.leave();
    int status = 0;
    if (std::holds_alternative<DirectoryUnreachable>(answer)) {
        printError(unreachableText(where));
        status = 1;
    } else if (const Refusal* refused = std::get_if<Refusal>(&answer)) {
        printError("the directory " + where.text() + " refused: " + refusalText(*refused));
        status = 1;
    } else {
        const auto& listings = std::get<std::vector<ServerListing>>(answer);
        if (listings.empty()) printLine("The directory " + where.text() + " lists no servers.");
        const auto roundTrips = pingDirectServers(peer, listings);
        for (const ServerListing& listing : listings) {
            std::optional<int> roundTrip;
            if (listing.reach != Reach::Direct) {
                // A server behind NAT is not pinged; two times are added instead, so 60 ms here
                // and 25 ms in the listing print as "about 85 ms".
                roundTrip = toDirectoryMs + listing.directoryRoundTripMs;
            } else if (auto it = roundTrips.find(listing.address); it != roundTrips.end()) {
                roundTrip = it->second;
            }
            printLine(listingLine(listing, roundTrip));
        }
    }
    peer->Shutdown(LIST_GOODBYE_WAIT_MS);
    RakNet::RakPeerInterface::DestroyInstance(peer);
    return status;
}

namespace {

// Connects to the server through the routers; true once it has accepted. Packets that come
// after the acceptance (the seat) stay queued for the game.
bool connectThroughTheRouters(RakNet::RakPeerInterface* peer, const RakNet::SystemAddress& server,
                              const std::string& password) {
    const RakNet::ConnectionAttemptResult started =
        peer->Connect(server.ToString(false), server.GetPort(), password.data(), int(password.size()), nullptr, 0,
                      PUNCH_CONNECT_ATTEMPTS, PUNCH_CONNECT_INTERVAL_MS, 0);
    if (started != RakNet::CONNECTION_ATTEMPT_STARTED) return false;
    // The attempts normally end with a report from the library; the deadline bounds the wait
    // should none arrive.
    const auto deadline = Clock::now() + std::chrono::milliseconds(PUNCH_CONNECT_ATTEMPTS * PUNCH_CONNECT_INTERVAL_MS) +
                          DirectoryClient::ANSWER_WAIT;
    while (Clock::now() < deadline) {
        RakNet::Packet* p = peer->Receive();
        if (p == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // 0 marks a packet to skip, which here includes those from the directory, whose connection
        // is still open.
        const uint8_t id = p->systemAddress == server && p->length > 0 ? p->data[0] : 0;
        peer->DeallocatePacket(p);
        if (id == ID_CONNECTION_REQUEST_ACCEPTED) return true;
        if (id == ID_CONNECTION_ATTEMPT_FAILED) return false;
        // A refusal (a wrong password, a full server) is the game's to report: the relay
        // would meet it too.
        if (id == ID_INVALID_PASSWORD || id == ID_NO_FREE_INCOMING_CONNECTIONS) return false;
    }
    return false;
}

}  // namespace

// The variant holds the server, or a sentence for the player. The caller has to play through this
// same peer, because the opened router mapping or the relay route belongs to it.
std::variant<ResolvedServer, std::string> resolveInviteCode(const std::string& code, const DirectoryAddress& where,
                                                           RakNet::RakPeerInterface* peer,
                                                           const std::string& password) {
    DirectoryClient directory(peer, where);
    auto answer = directory.lookUp(code);
    if (std::holds_alternative<DirectoryUnreachable>(answer)) {
        directory.leave();
        return unreachableText(where);
    }
    if (const Refusal* refused = std::get_if<Refusal>(&answer)) {
        directory.leave();
        if (*refused == Refusal::UnknownCode) return "no server has the invite code " + formatInviteCode(code);
        return "the directory " + where.text() + " refused: " + refusalText(*refused);
    }
    const ServerListing listing = std::get<ServerListing>(answer);
    ResolvedServer server;
    server.host = listing.address.ToString(false);
    server.port = listing.address.GetPort();
    server.way = ConnectionWay::Direct;
    server.directory = directory.address;
    if (listing.reach == Reach::Direct) {
        directory.leave();
        return server;
    }
    // Behind NAT: the directory tells the server to open its router toward us; our
    // connection attempts, from the same socket, open ours. The connection to the directory
    // stays open meanwhile, for the relay if the routers do not let us through.
    auto introduced = directory.introduce(code);
    if (std::holds_alternative<DirectoryUnreachable>(introduced)) {
        directory.leave();
        return unreachableText(where);
    }
    if (const Refusal* refused = std::get_if<Refusal>(&introduced)) {
        directory.leave();
        return "the directory " + where.text() + " refused the introduction: " + refusalText(*refused);
    }
    // The directory sets how long to wait before the first attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::get<Introduction>(introduced).startInMs));
    // False covers a refusal as well as silence; in either case the relay is tried next.
    if (connectThroughTheRouters(peer, listing.address, password)) {
        directory.leave();
        server.way = ConnectionWay::ThroughTheRouters;
        return server;
    }
    // The routers give a new port for every destination: the directory relays.
    auto relayed = directory.relay(code);
    // relay() needed the connection and has returned, so this one call closes it for all three
    // outcomes below.
    directory.leave();
    if (std::holds_alternative<DirectoryUnreachable>(relayed)) return unreachableText(where);
    if (const Refusal* refused = std::get_if<Refusal>(&relayed))
        return "the directory " + where.text() + " cannot relay: " + refusalText(*refused);
    const Relayed& route = std::get<Relayed>(relayed);
    // The route goes into the peer itself, not into the result, and names the directory by the
    // address that `directory` still holds after leave().
    peer->AddRelayRoute(route.peer, directory.address, route.tag);
    server.way = ConnectionWay::Relayed;
    return server;
}
