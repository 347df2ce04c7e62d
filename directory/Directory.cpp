/*
 * Runs a server directory over two RakNet peers: update() drains both, hands each non-empty packet
 * on the main peer to a handler by its first byte, then runs the timers. A registration is
 * answered with a random number; when that number comes back, the server enters the list and the
 * second peer starts pinging it. A pong, or the end of the wait, finishes the check, and from then
 * on lookups, introductions, relays and list pages include the server. Sessions, waiting proofs
 * and checks are maps that share one key made of address and port, and a session must exist before
 * a message is heard. start() has to succeed before update(), which uses both peers without a null
 * check.
 */
#include "Directory.h"

#include "ConsoleText.h"
#include "InviteCode.h"
#include "MessageIdentifiers.h"

using RakNet::SystemAddress;

namespace {

// The directory's own connection time-out: long enough that the keep-alives to thousands of
// idle servers stay rare, short enough that a vanished client's slot comes back soon.
constexpr RakNet::TimeMS CONNECTION_TIMEOUT_MS = 20000;

// The console limiter's clock, read off the directory's own milliseconds.
ConsoleLimiter::Clock::time_point consoleTime(uint64_t nowMs) {
    // The result counts from the zero of the caller's milliseconds, not from the clock's real
    // epoch, so it may be compared only with other times made here.
    return ConsoleLimiter::Clock::time_point(std::chrono::milliseconds(nowMs));
}

// Without a default case the compiler can warn when a new Reach value has no text. Unchecked
// leaves the switch for the last return.
const char* reachText(Reach reach) {
    switch (reach) {
    case Reach::Direct: return "direct";
    case Reach::BehindNat: return "behind NAT";
    case Reach::Unchecked: break;
    }
    return "checking";
}

}  // namespace

// The peers stay null until start(). Registrations have a limiter of their own, so a server's
// heartbeats do not use up the lookups of a player at the same IP address.
Directory::Directory(const DirectoryConfig& config, std::ostream* console)
    : config(config),
      list(config.maxServers),
      console(console),
      requests_(REQUESTS_PER_SECOND, REQUEST_BURST, MAX_LIMITED_ADDRESSES),
      registrations_(REGISTRATIONS_PER_SECOND, REGISTRATION_BURST, MAX_LIMITED_ADDRESSES) {}

Directory::~Directory() {
    // start() leaves its instances in place when it fails, so they are freed here in either case;
    // the null checks cover a directory that was never started.
    if (peer) RakNet::RakPeerInterface::DestroyInstance(peer);
    if (checker) RakNet::RakPeerInterface::DestroyInstance(checker);
}

bool Directory::start() {
    peer = RakNet::RakPeerInterface::GetInstance();
    checker = RakNet::RakPeerInterface::GetInstance();
    // With the defaults this is 10000 + 1024 = 11024. The largest command-line setting gives 60000
    // + 1024 = 61024, still within the 16-bit limit applied below.
    const unsigned connections = unsigned(config.maxServers) + CLIENT_CONNECTIONS;
    peer->SetIncomingPassword(DIRECTORY_PASSWORD, int(std::char_traits<char>::length(DIRECTORY_PASSWORD)));
    peer->SetTimeoutTime(CONNECTION_TIMEOUT_MS, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
    // Port 0 lets the system choose, which is why the line printed at the end reads the bound port
    // back from the peer instead of from config.
    RakNet::SocketDescriptor mainPort(config.port, "");
    if (peer->Startup(connections, &mainPort, 1) != RakNet::RAKNET_STARTED) {
        printLine("The directory cannot use UDP port " + std::to_string(config.port) +
                  " (in use, or below 1024 without root).");
        return false;
    }
    peer->SetMaximumIncomingConnections(static_cast<unsigned short>(std::min(connections, 65535u)));
    peer->SetMaximumConnectionsPerAddress(MAX_CONNECTIONS_PER_IP);
    // Keeps the average pings current on long-lived connections; onIntroduce and withRoundTrip
    // compute from them.
    peer->SetOccasionalPing(true);
    // A different source port is the point of the second peer: a NAT that opened a path only for
    // the directory's main port does not let these pings in, so a pong shows that strangers can
    // reach the server.
    RakNet::SocketDescriptor anyPort(0, "");
    if (checker->Startup(1, &anyPort, 1) != RakNet::RAKNET_STARTED) {
        printLine("The directory cannot open a second UDP port for its reachability pings.");
        return false;
    }
    checker->SetMaximumIncomingConnections(0);
    peer->SetRelayRate(config.relayBytesPerSecond);
    printLine("Directory listening on UDP port " + std::to_string(peer->GetMyBoundAddress().GetPort()) +
              ", reachability pings from UDP port " + std::to_string(checker->GetMyBoundAddress().GetPort()) +
              "; at most " + std::to_string(config.maxServers) + " servers, heartbeat every " +
              std::to_string(config.heartbeatSeconds) + " s.");
    return true;
}

// The main peer gets up to 300 ms to deliver its disconnection notices; the checker accepts no
// connections and needs no wait. The summary is asked for whether due or not, since no later
// update will print it.
void Directory::shutDown() {
    if (peer) peer->Shutdown(300);
    if (checker) checker->Shutdown(0);
    printConsoleSummary(false);
}

void Directory::update(uint64_t nowMs) {
    // Stored before any handler runs, because printLine(Line, ...) takes its time from this
    // member. handleMessage sets it again since it can also be called directly.
    nowMs_ = nowMs;
    for (RakNet::Packet* p = peer->Receive(); p != nullptr; p = peer->Receive()) {
        const SystemAddress from = p->systemAddress;
        // The span borrows the packet's memory and is valid only until DeallocatePacket below.
        const std::span<const uint8_t> bytes(p->data, p->length);
        if (!bytes.empty()) {
            switch (bytes[0]) {
            case ID_NEW_INCOMING_CONNECTION: onConnected(from, nowMs); break;
            case ID_DISCONNECTION_NOTIFICATION: onConnectionEnded(from, "it left"); break;
            case ID_CONNECTION_LOST: onConnectionEnded(from, "its connection was lost"); break;
            default: handleMessage(from, bytes, nowMs); break;
            }
        }
        peer->DeallocatePacket(p);
    }
    // The checker has no sessions; a pong is matched to its server by address and port alone, and
    // other packets are dropped.
    for (RakNet::Packet* p = checker->Receive(); p != nullptr; p = checker->Receive()) {
        if (p->length > 0 && p->data[0] == ID_UNCONNECTED_PONG) onPong(p->systemAddress);
        checker->DeallocatePacket(p);
    }
    // Timers run after the packets, so a pong or heartbeat that has already arrived counts before
    // its deadline is tested. The subtraction is unsigned: a clock that stepped back would wrap to
    // a huge interval.
    if (nowMs - timersRunAtMs_ >= TIMER_INTERVAL_MS) {
        timersRunAtMs_ = nowMs;
        runTimers(nowMs);
    }
}

// A message that does not decode is dropped without a reply and before the handler's limiter, so
// it costs its sender no token.
void Directory::handleMessage(const SystemAddress& from, std::span<const uint8_t> bytes, uint64_t nowMs) {
    nowMs_ = nowMs;
    // Only connected systems are heard: what the peer hands over otherwise (pings, the
    // report of a connection we made) is not a request.
    if (sessions_.count(key(from)) == 0 || bytes.empty()) return;
    switch (bytes[0]) {
    case ID_DIRECTORY_REGISTER:
        if (auto m = decodeRegistration(bytes)) onRegistration(from, *m, nowMs);
        break;
    case ID_DIRECTORY_PROOF:
        if (auto m = decodeProof(bytes)) onProof(from, *m, nowMs);
        break;
    case ID_DIRECTORY_LOOKUP:
        if (auto m = decodeLookup(bytes)) onLookup(from, *m, nowMs);
        break;
    case ID_DIRECTORY_INTRODUCE:
        if (auto m = decodeIntroduce(bytes)) onIntroduce(from, *m, nowMs);
        break;
    case ID_DIRECTORY_RELAY:
        if (auto m = decodeRelayRequest(bytes)) onRelayRequest(from, *m, nowMs);
        break;
    case ID_DIRECTORY_LIST_REQUEST:
        if (decodeListRequest(bytes)) onListRequest(from, nowMs);
        break;
    default:
        break;  // anything else from a connection is ignored
    }
}

void Directory::onConnected(const SystemAddress& from, uint64_t nowMs) {
    // emplace leaves an existing session as it is, so a repeated report does not restart its idle
    // time.
    sessions_.emplace(key(from), Session{from, nowMs});
}

void Directory::onConnectionEnded(const SystemAddress& from, const char* why) {
    auto it = sessions_.find(key(from));
    // A connection may be reported ended after closeConnection has already cleared it; the second
    // call stops here.
    if (it == sessions_.end()) return;
    // `from` is still used after this erase, so callers must not pass a reference into the entry
    // being removed. runTimers collects copies for this reason.
    sessions_.erase(it);
    pending_.erase(key(from));
    checks_.erase(key(from));
    unlist(from, why);
}

void Directory::closeConnection(const SystemAddress& to, bool notify) {
    peer->CloseConnection(to, notify);
    // Clears the directory's own state at once instead of waiting for a report from the peer. The
    // null reason keeps unlist quiet; callers that want a line print their own.
    onConnectionEnded(to, nullptr);
}

void Directory::onRegistration(const SystemAddress& from, const Registration& m, uint64_t nowMs) {
    // Tested first, so refused registrations and heartbeats use up tokens as well.
    if (!registrations_.allow(from.address, nowMs)) return send(from, encodeRefused(Refusal::TooManyRequests));
    if (m.protocol != DIRECTORY_PROTOCOL) return send(from, encodeRefused(Refusal::WrongProtocol));
    if (!isShowableText(m.name, MAX_SERVER_NAME_LENGTH) || !isShowableText(m.version, MAX_VERSION_LENGTH) ||
        m.freeSeats > m.seats)
        return send(from, encodeRefused(Refusal::BadListing));
    // A listed address has already returned its number, so this is a heartbeat and needs no new
    // challenge. Starting from a copy keeps the code and the reach found earlier; a code in the
    // message is ignored, and no reply is sent.
    if (ServerListing* listed = list.findByAddress(from)) {
        ServerListing refreshed = *listed;
        refreshed.name = m.name;
        refreshed.version = m.version;
        refreshed.freeSeats = m.freeSeats;
        refreshed.seats = m.seats;
        refreshed.password = m.password;
        list.put(refreshed, nowMs);
        return;
    }
    // try_emplace keeps an existing entry, including askedAtMs, so repeating a registration does
    // not extend the time allowed for the proof. The number drawn for the call is then discarded.
    auto [it, added] = pending_.try_emplace(key(from), PendingProof{random_(), m, nowMs});
    if (!added) it->second.registration = m;  // the same challenge stands
    send(from, encodeChallenge(it->second.number));
}

void Directory::onProof(const SystemAddress& from, uint64_t number, uint64_t nowMs) {
    auto it = pending_.find(key(from));
    if (it == pending_.end() || it->second.number != number) {
        // One wrong number uses up the challenge; the sender has to register again and gets a new
        // one, so numbers cannot be tried in turn.
        if (it != pending_.end()) pending_.erase(it);
        return send(from, encodeRefused(Refusal::Unproven));
    }
    // A copy, because the erase on the next line destroys the entry.
    const Registration m = it->second.registration;
    pending_.erase(it);
    if (list.capacity() == 0) return send(from, encodeRefused(Refusal::Full));
    ServerListing listing;
    listing.code = m.code;
    // A server registering again (the directory restarted, or it lost its connection) keeps
    // its code when nobody else holds it.
    if (!isInviteCodeSymbols(listing.code) || list.codeTaken(listing.code)) {
        do listing.code = drawInviteCode(random_);
        while (list.codeTaken(listing.code));
    }
    listing.address = from;
    listing.name = m.name;
    listing.version = m.version;
    listing.freeSeats = m.freeSeats;
    listing.seats = m.seats;
    listing.password = m.password;
    // Clears the evicted server's session and any check still running for it. With a null reason
    // passed on, this is the only line printed about it.
    if (std::optional<SystemAddress> evicted = list.put(listing, nowMs)) {
        printLine(Line::Unlisted,
                  "Unlisted a server at " + evicted->toStdString() + ": the list is full and its heartbeat the oldest");
        closeConnection(*evicted, true);
    }
    // Both times start at now because the first ping leaves right below. The server gets no answer
    // yet: finishCheck sends its code once the reach is decided.
    checks_[key(from)] = ReachCheck{from, nowMs, nowMs};
    checker->Ping(from.ToString(false), from.GetPort(), false);
}

void Directory::onPong(const SystemAddress& from) {
    // Several pings can bring several pongs. The first removes the check, so later ones, including
    // those after a server was judged to be behind NAT, change nothing.
    if (checks_.count(key(from)) != 0) finishCheck(from, Reach::Direct);
}

// Reached from a pong or from the time-out in runTimers. `server` must not refer into checks_, as
// its entry is erased first and the address is used afterwards.
void Directory::finishCheck(const SystemAddress& server, Reach reach) {
    checks_.erase(key(server));
    ServerListing* listing = list.findByAddress(server);
    if (listing == nullptr) return;
    listing->reach = reach;
    printLine(Line::Listed, "Listed " + formatInviteCode(listing->code) + " at " + server.toStdString() + " (" +
                                reachText(reach) + "): " + escapeForConsole(listing->name));
    send(server, encodeRegistered({listing->code, reach, config.heartbeatSeconds}));
}

void Directory::onLookup(const SystemAddress& from, const std::string& code, uint64_t nowMs) {
    // The budget is shared with introductions, relay requests and lists, and a wrong code costs a
    // token too. From a full bucket of 5, a sixth request at the same instant is refused; 500 ms
    // later, at 2 a second, one token is back.
    if (!requests_.allow(from.address, nowMs)) return send(from, encodeRefused(Refusal::TooManyRequests));
    const ServerListing* listing = list.findByCode(code);
    // A server still being checked gets the same answer as a code nobody holds.
    if (listing == nullptr || listing->reach == Reach::Unchecked) return send(from, encodeRefused(Refusal::UnknownCode));
    send(from, encodeFound(withRoundTrip(*listing)));
}

void Directory::onIntroduce(const SystemAddress& from, const std::string& code, uint64_t nowMs) {
    // Introductions share the lookups' budget: each one makes a server send a few pings.
    if (!requests_.allow(from.address, nowMs)) return send(from, encodeRefused(Refusal::TooManyRequests));
    const ServerListing* listing = list.findByCode(code);
    if (listing == nullptr || listing->reach == Reach::Unchecked || listing->address == from)
        return send(from, encodeRefused(Refusal::UnknownCode));
    // Each side starts when the message to the farther one has arrived, by the directory's
    // estimate of half of each round trip.
    auto oneWay = [this](const SystemAddress& a) {
        const int ping = peer->GetAveragePing(a);
        // A ping that is unknown (negative) counts as no delay.
        return uint64_t(ping > 0 ? ping / 2 : 0);
    };
    // With round trips of 80 ms to the server and 200 ms to the client, the one-way times are 40
    // and 100 and start is 200. The server is told to wait 200 - 40 = 160 ms and the client 200 -
    // 100 = 100 ms, so both begin about 200 ms from now.
    const uint64_t toServer = oneWay(listing->address), toClient = oneWay(from);
    const uint64_t start = std::max(toServer, toClient) + INTRODUCTION_MARGIN_MS;
    send(listing->address, encodeIntroduction({from, uint16_t(start - toServer)}));
    send(from, encodeIntroduction({listing->address, uint16_t(start - toClient)}));
}

void Directory::onRelayRequest(const SystemAddress& from, const std::string& code, uint64_t nowMs) {
    if (!requests_.allow(from.address, nowMs)) return send(from, encodeRefused(Refusal::TooManyRequests));
    const ServerListing* listing = list.findByCode(code);
    if (listing == nullptr || listing->reach == Reach::Unchecked || listing->address == from)
        return send(from, encodeRefused(Refusal::UnknownCode));
    // The pair is the two addresses the directory knows from their connections: the player
    // who asked and the server that registered; frames from anywhere else go nowhere.
    const uint64_t tag = random_();
    // The pair is added before either side hears of it, so their first frames find it in place;
    // when there is no room, neither side is told a tag.
    if (!peer->AddRelayPair(tag, from, listing->address, RELAY_PAIR_BYTES_PER_SECOND))
        return send(from, encodeRefused(Refusal::RelayFull));
    send(listing->address, encodeRelayed({from, tag}));
    send(from, encodeRelayed({listing->address, tag}));
}

void Directory::onListRequest(const SystemAddress& from, uint64_t nowMs) {
    if (!requests_.allow(from.address, nowMs)) return send(from, encodeRefused(Refusal::TooManyRequests));
    ListPage page;
    page.last = false;
    // Unchecked servers are skipped after the cut to MAX_LISTINGS_SENT, so fewer than that may be
    // sent even when the list holds more.
    for (const ServerListing& listing : list.newest(MAX_LISTINGS_SENT)) {
        if (listing.reach == Reach::Unchecked) continue;
        page.listings.push_back(withRoundTrip(listing));
        if (page.listings.size() == LISTINGS_PER_MESSAGE) {
            send(from, encodeListPage(page));
            page.listings.clear();
        }
    }
    // The closing page goes out even when it is empty, as with no servers or an exact multiple of
    // LISTINGS_PER_MESSAGE: its flag is what tells the receiver that the list has ended.
    page.last = true;
    send(from, encodeListPage(page));
}

ServerListing Directory::withRoundTrip(const ServerListing& listing) {
    ServerListing copy = listing;
    const int ping = peer->GetAveragePing(listing.address);
    // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464. An
    // unknown ping is sent as 0.
    copy.directoryRoundTripMs = static_cast<uint16_t>(ping < 0 ? 0 : std::min(ping, 65535));
    return copy;
}

void Directory::runTimers(uint64_t nowMs) {
    // finishCheck erases from checks_, which would invalidate the loop's iterator, so the
    // addresses are copied out first.
    std::vector<SystemAddress> decided;
    for (auto& [k, check] : checks_) {
        const SystemAddress& server = check.server;
        if (nowMs - check.startedMs >= REACH_WAIT_MS) {
            decided.push_back(server);
        } else if (nowMs - check.lastPingMs >= PING_INTERVAL_MS) {
            // Counted from the ping actually sent. With onProof's ping at 0, the next ones leave
            // at about 400, 800 and 1200 ms, and the check is decided at 1500.
            check.lastPingMs = nowMs;
            checker->Ping(server.ToString(false), server.GetPort(), false);
        }
    }
    for (const SystemAddress& server : decided) finishCheck(server, Reach::BehindNat);

    const uint64_t heartbeatMs = uint64_t(config.heartbeatSeconds) * 1000;
    // For a heartbeat of 30 s this is 60000 + 3000 = 63000 ms.
    const uint64_t silenceMs = 2 * heartbeatMs + heartbeatMs / HEARTBEAT_GRACE_DIVISOR;
    // Early on the clock may still be below silenceMs, and the unsigned subtraction would wrap and
    // expire fresh listings.
    if (nowMs > silenceMs) {
        for (const SystemAddress& gone : list.expire(nowMs - silenceMs)) {
            printLine(Line::Unlisted, "Unlisted a server at " + gone.toStdString() + ": it missed two heartbeats");
            // Silent: it would never acknowledge a notification, and its slot must be free at
            // once for the server that starts again at the same address.
            closeConnection(gone, false);
        }
    }
    std::vector<SystemAddress> idle;
    for (const auto& [k, session] : sessions_) {
        const SystemAddress& remote = session.remote;
        const auto proof = pending_.find(k);
        // Expired proofs go before the idle test below, so a connection kept open only by an
        // unanswered challenge can be closed in the same pass.
        if (proof != pending_.end() && nowMs - proof->second.askedAtMs >= PROOF_WAIT_MS) pending_.erase(proof);
        // Age counts from the connection, and requests do not renew it. A connection 31 s old
        // whose challenge was sent at 25 s stays until that challenge runs out at 35 s.
        if (nowMs - session.connectedAtMs >= IDLE_CONNECTION_MS && list.findByAddress(remote) == nullptr &&
            pending_.count(k) == 0)
            idle.push_back(remote);
    }
    // Closing erases from sessions_, so it waits until the loop over that map is done.
    for (const SystemAddress& remote : idle) closeConnection(remote, true);
    printConsoleSummary(true);
}

void Directory::unlist(const SystemAddress& server, const char* why) {
    const ServerListing* listing = list.findByAddress(server);
    if (listing == nullptr) return;
    // The line is built before the removal because `listing` points into the list.
    if (why != nullptr)
        printLine(Line::Unlisted,
                  "Unlisted " + formatInviteCode(listing->code) + " at " + server.toStdString() + ": " + why);
    list.remove(server);
}

void Directory::send(const SystemAddress& to, const Bytes& bytes) {
    // Reliable and ordered on one channel, so list pages arrive in the order sent and the closing
    // one comes last.
    peer->Send(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0, to,
               false);
}

// The :: picks the free function; without it the name would find this class's own overloads.
void Directory::printLine(const std::string& line) { ::printLine(*console, line); }

void Directory::printLine(Line kind, const std::string& line) {
    if (lines_.allow(kind, consoleTime(nowMs_))) printLine(line);
}

void Directory::printConsoleSummary(bool onlyWhenDue) {
    const std::optional<std::string> summary = lines_.summary(consoleTime(nowMs_), onlyWhenDue);
    if (!summary) return;
    lines_.summaryShown();
    printLine(*summary);
}
