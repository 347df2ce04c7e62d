/*
 * Sends RakNet pings to the local broadcast addresses and turns the pongs that come back into
 * server entries. LanServerSearch owns the peer that pings and empties its packet queue, and
 * serverFromPong decides which packets count. Two callers drive the search: LanServers repeats it
 * and drops servers that fall silent, while findServers runs it once and prints. Both have to ping
 * before they collect, and both match servers by GUID again, because collect remembers nothing
 * between calls.
 */
#include "ServerFinder.h"

// The socket headers come with RakNetTypes.h.
#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ConsoleText.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

namespace {

constexpr const char* GAME_NAME = "TRAMBOLIX";
constexpr uint32_t LIMITED_BROADCAST = 0xFFFFFFFF;
// How often the answers are looked for while waiting.
constexpr std::chrono::milliseconds RECEIVE_POLL{10};
// The pong's identifier and the 4 bytes of the echoed time come before the answer.
constexpr size_t PONG_HEADER_BYTES = 5;

std::string dotted(uint32_t hostOrder) {
    in_addr address{};  // its fields differ between systems: only s_addr is common to all
    address.s_addr = htonl(hostOrder);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

#ifdef _WIN32
// GetAdaptersAddresses' documented starting size; it says how much more it needs when that is
// short, and adapters may appear in between: a few tries, then none.
constexpr ULONG FIRST_ADAPTER_BUFFER_BYTES = 15 * 1024;
// The loop repeats only while the result is still a buffer overflow, so any other error ends it at
// once.
constexpr int ADAPTER_QUERY_ATTEMPTS = 3;
// The longest IPv4 prefix whose network has a broadcast address (a /31 or /32 has none).
constexpr unsigned LONGEST_BROADCAST_PREFIX = 30;

// Each IPv4 interface's broadcast address, from its address and on-link prefix length.
std::vector<uint32_t> interfaceBroadcasts() {
    std::vector<uint32_t> found;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = FIRST_ADAPTER_BUFFER_BYTES;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < ADAPTER_QUERY_ATTEMPTS && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // The failed call before this one wrote the size it needs into `size`, so each retry
        // allocates that much.
        buffer.assign(size, 0);
        result = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) return found;
    // The adapters form a linked list inside `buffer`, which therefore has to stay alive and
    // unchanged through this loop.
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* address = u->Address.lpSockaddr;
            const unsigned prefix = u->OnLinkPrefixLength;
            if (address == nullptr || address->sa_family != AF_INET || prefix == 0 || prefix > LONGEST_BROADCAST_PREFIX)
                continue;
            sockaddr_in in;
            std::memcpy(&in, address, sizeof in);
            const uint32_t hostBits = 0xFFFFFFFFu >> prefix;
            found.push_back(ntohl(in.sin_addr.s_addr) | hostBits);
        }
    }
    return found;
}
#else
// Each IPv4 interface's broadcast address, as the system gives it.
std::vector<uint32_t> interfaceBroadcasts() {
    std::vector<uint32_t> found;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        // A point-to-point interface has no broadcast address, and its field may hold the peer's
        // address instead, so the flag is tested before the pointer is used.
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || i->ifa_broadaddr == nullptr) continue;
        sockaddr_in broadcast;
        std::memcpy(&broadcast, i->ifa_broadaddr, sizeof broadcast);
        found.push_back(ntohl(broadcast.sin_addr.s_addr));
    }
    freeifaddrs(interfaces);
    return found;
}
#endif

}  // namespace

// Two interfaces on one network give the same address, which is kept once so that servers there
// are not pinged twice. The limited broadcast is removed and added again to put it last exactly
// once; it is the sole target when the interfaces cannot be read.
std::vector<uint32_t> broadcastAddresses() {
    std::vector<uint32_t> targets;
    for (uint32_t address : interfaceBroadcasts())
        if (std::find(targets.begin(), targets.end(), address) == targets.end()) targets.push_back(address);
    std::erase(targets, LIMITED_BROADCAST);
    targets.push_back(LIMITED_BROADCAST);
    return targets;
}

std::optional<FoundServer> serverFromPong(const uint8_t* data, size_t length, const RakNet::SystemAddress& from,
                                          const RakNet::RakNetGUID& guid) {
    const size_t nameLength = std::strlen(GAME_NAME);
    // The shortest pong accepted is 14 bytes, 5 of header and 9 of name. The null and length tests
    // come first because data[0] and the memcmp below read without further checks.
    if (data == nullptr || length < PONG_HEADER_BYTES + nameLength || data[0] != ID_UNCONNECTED_PONG) return std::nullopt;
    const uint8_t* answer = data + PONG_HEADER_BYTES;
    const size_t answerLength = length - PONG_HEADER_BYTES;
    if (std::memcmp(answer, GAME_NAME, nameLength) != 0) return std::nullopt;
    // The answer has no terminating zero, so its length goes along with it. The cap counts
    // received bytes, before they are converted for the console.
    return FoundServer{from, guid, messageAsConsoleText(answer, std::min(answerLength, MAX_SHOWN_ANSWER_BYTES))};
}

std::string foundServerLine(const FoundServer& server) {
    return dotted(server.address.address) + " " + std::to_string(server.address.GetPort()) + " " + server.answer;
}

LanServerSearch::LanServerSearch(unsigned short serverPort) : serverPort(serverPort) {
    OwnedPeer created(RakNet::RakPeerInterface::GetInstance());
    // Port 0 lets the system choose a free local port, so a search can run beside a server on the
    // same machine.
    RakNet::SocketDescriptor descriptor(0, "");
    descriptor.socketFamily = AF_INET;
    // When startup fails, `peer` stays null: ready() then returns false, and ping and collect do
    // nothing.
    if (created->Startup(1, &descriptor, 1) == RakNet::RAKNET_STARTED) peer = std::move(created);
}

void LanServerSearch::ping() {
    if (!peer) return;
    // The last argument false asks for an answer even from servers that accept no more
    // connections, so full ones are found too.
    for (uint32_t target : broadcastAddresses()) peer->Ping(dotted(target).c_str(), serverPort, false);
}

std::vector<FoundServer> LanServerSearch::collect() {
    std::vector<FoundServer> found;
    if (!peer) return found;
    // The queue is drained to its end even once the list is full, and every packet is given back,
    // including those that are no pong of ours. The packet's bytes are read before
    // DeallocatePacket, as they are gone afterwards.
    for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
        std::optional<FoundServer> server = serverFromPong(p->data, p->length, p->systemAddress, p->guid);
        // A server on several of our networks answers each ping: it is listed once.
        const bool known = server && std::any_of(found.begin(), found.end(), [&](const FoundServer& f) {
                               return f.guid == server->guid;
                           });
        if (server && !known && found.size() < MAX_FOUND_SERVERS) found.push_back(*server);
        peer->DeallocatePacket(p);
    }
    return found;
}

void LanServers::refresh(std::chrono::steady_clock::time_point now) {
    // The first call pings at once because lastPing is still empty. Later calls ping every
    // LAN_REFRESH but collect each time, so an answer shows up without waiting for the next ping.
    if (!lastPing || now - *lastPing >= LAN_REFRESH) {
        search.ping();
        lastPing = now;
    }
    for (FoundServer& server : search.collect()) {
        // A known server is overwritten in place: its address, answer and time are renewed while
        // its position in the list stays the same.
        auto known = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.server.guid == server.guid; });
        if (known != seen.end()) {
            *known = {std::move(server), now};
        } else if (seen.size() < MAX_FOUND_SERVERS) {
            seen.push_back({std::move(server), now});
        }
    }
    // This runs after the new answers are in, so a server that has just answered is kept. One
    // heard at 0 s whose answer at 3 s is lost is still listed when it answers at 6 s.
    std::erase_if(seen, [&](const Seen& s) { return now - s.at > LAN_FORGET_AFTER; });
}

std::vector<ServerEntry> LanServers::entries() const {
    std::vector<ServerEntry> listed;
    for (const Seen& s : seen) listed.push_back(entryOf(s.server));
    return listed;
}

ServerEntry entryOf(const FoundServer& server) {
    // "TRAMBOLIX, 3 of 8 seats free": the name is the same for every entry.
    const std::string prefix = std::string(GAME_NAME) + ", ";
    // rfind from position 0 matches only at the very start. An answer without the comma part, such
    // as the bare name, is shown whole.
    std::string detail = server.answer.rfind(prefix, 0) == 0 ? server.answer.substr(prefix.size()) : server.answer;
    return {dotted(server.address.address), server.address.GetPort(), detail};
}

int findServers(unsigned short serverPort) {
    LanServerSearch search(serverPort);
    if (!search.ready()) {
        printLine("Cannot open a UDP socket to look for servers.");
        return 1;
    }
    search.ping();
    std::vector<FoundServer> found;
    const auto end = std::chrono::steady_clock::now() + FIND_WAIT;
    // The full FIND_WAIT is used even after a first answer, since slower servers may follow; each
    // is printed as soon as it is found.
    while (std::chrono::steady_clock::now() < end) {
        for (const FoundServer& server : search.collect()) {
            const bool known = std::any_of(found.begin(), found.end(), [&](const FoundServer& f) {
                return f.guid == server.guid;
            });
            if (known || found.size() >= MAX_FOUND_SERVERS) continue;
            found.push_back(server);
            printLine(foundServerLine(server));
        }
        std::this_thread::sleep_for(RECEIVE_POLL);
    }
    search.peer->Shutdown(0);
    if (found.empty()) {
        printLine(NO_SERVER_FOUND_LINE);
        return 1;
    }
    return 0;
}
