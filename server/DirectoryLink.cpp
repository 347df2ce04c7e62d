/*
 * Keeps the server listed at a directory through a connection of the given RakNet peer. update
 * does the timed work: connection attempts, heartbeats, changed listings and pings to introduced
 * players. handle takes the directory's packets and, with connect and lost, moves the state
 * between Waiting, Connecting and Connected. Both must be given times from the same clock, because
 * deadlines set in one are tested in the other. The address resolved in connect decides which
 * packets handle claims.
 */
#include "DirectoryLink.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include "InviteCode.h"
#include "MessageIdentifiers.h"

using RakNet::SystemAddress;

namespace {

const char* reachWords(Reach reach) { return reach == Reach::Direct ? "direct" : "behind NAT"; }

// Leaves out the code, which sendRegistration fills into the sent copy itself; comparing it could
// make an unchanged listing look changed.
bool sameListing(const Registration& a, const Registration& b) {
    return a.freeSeats == b.freeSeats && a.seats == b.seats && a.password == b.password && a.name == b.name &&
           a.version == b.version;
}

}  // namespace

std::string defaultServerName() {
    // Zero-filled and passed as one byte shorter, so the text stays terminated even where
    // gethostname cuts a long name without ending it.
    char host[256] = {};
    std::string name;
    if (gethostname(host, sizeof host - 1) == 0) {
        // Drops characters outside printable ASCII; only the kept ones count towards the maximum
        // length.
        for (const char* p = host; *p != '\0' && name.size() < MAX_SERVER_NAME_LENGTH; ++p)
            if (*p >= ' ' && *p <= '~') name.push_back(*p);
    }
    return name.empty() ? "TRAMBOLIX server" : name;
}

DirectoryLink::DirectoryLink(RakNet::RakPeerInterface* peer, DirectoryAddress where, PrintLine print)
    : peer_(peer), where_(std::move(where)), print_(std::move(print)) {}

void DirectoryLink::connect(uint64_t nowMs) {
    // Runs on each attempt, so the host is resolved afresh every time. On failure the state stays
    // Waiting and only the next attempt's time moves.
    if (!address_.FromStringExplicitPort(where_.host.c_str(), where_.port)) {
        if (!reportedUnreachable_) print_("The directory's host " + where_.host + " cannot be resolved; trying again.");
        reportedUnreachable_ = true;
        nextAttemptMs_ = nowMs + RETRY_AFTER_FAILURE_MS;
        return;
    }
    const RakNet::ConnectionAttemptResult result =
        peer_->Connect(address_.ToString(false), address_.GetPort(), DIRECTORY_PASSWORD,
                       int(std::strlen(DIRECTORY_PASSWORD)), nullptr, 0, CONNECT_ATTEMPTS, CONNECT_INTERVAL_MS, 0);
    if (result == RakNet::CONNECTION_ATTEMPT_STARTED || result == RakNet::CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS) {
        state = State::Connecting;
    } else if (result == RakNet::ALREADY_CONNECTED_TO_ENDPOINT) {
        // Registration is left to update here, which sends it when the heartbeat is due.
        state = State::Connected;
    } else {
        nextAttemptMs_ = nowMs + RETRY_AFTER_FAILURE_MS;
    }
}

void DirectoryLink::runPunches(uint64_t nowMs) {
    for (Punch& punch : punches_) {
        if (nowMs < punch.nextMs) continue;
        // The outgoing datagram is what matters: it makes the server's router expect traffic from
        // that player and let it in. No answer is needed.
        peer_->Ping(punch.to.ToString(false), punch.to.GetPort(), false);
        punch.nextMs = nowMs + PUNCH_INTERVAL_MS;
        --punch.left;
    }
    // Finished entries are removed after the loop, as erasing inside it would invalidate the
    // iteration. This also makes room under MAX_PUNCHES.
    std::erase_if(punches_, [](const Punch& p) { return p.left <= 0; });
}

void DirectoryLink::update(const Registration& current, uint64_t nowMs) {
    runPunches(nowMs);
    if (state == State::Waiting && nowMs >= nextAttemptMs_) connect(nowMs);
    if (state != State::Connected) return;
    const bool heartbeatDue = nowMs - sentAtMs_ >= uint64_t(heartbeatSeconds) * 1000;
    // A change goes out early only once a code was granted and the last registration is old
    // enough. One that comes too soon is not lost: the sent copy still differs at later updates.
    const bool changed = !code.empty() && !sameListing(current, sent_) && nowMs - sentAtMs_ >= CHANGE_INTERVAL_MS;
    if (heartbeatDue || changed) sendRegistration(current, nowMs);
}

void DirectoryLink::sendRegistration(const Registration& current, uint64_t nowMs) {
    sent_ = current;
    // The last granted code goes along. lost does not clear it, so registering again after a
    // broken connection still presents it.
    sent_.code = code;
    sentAtMs_ = nowMs;
    send(encodeRegistration(sent_));
}

void DirectoryLink::send(const Bytes& bytes) {
    peer_->Send(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), HIGH_PRIORITY, RELIABLE_ORDERED, 0,
                address_, false);
}

// Half the heartbeat in milliseconds, within the two bounds: 30 s gives 30 * 500 = 15000 ms before
// clamping. It is applied on connecting and again when the directory names a heartbeat.
void DirectoryLink::applyTimeout() {
    // A lost directory is noticed within a heartbeat, so the server is listed again soon
    // after the directory restarts; never below what a slow link's resends need.
    const uint64_t timeoutMs = std::clamp<uint64_t>(uint64_t(heartbeatSeconds) * 500, MIN_TIMEOUT_MS, MAX_TIMEOUT_MS);
    peer_->SetTimeoutTime(RakNet::TimeMS(timeoutMs), address_);
}

// An empty line keeps the change silent. The caller picks the delay, since a failed attempt and a
// broken connection wait differently.
void DirectoryLink::lost(const std::string& line, uint64_t retryMs, uint64_t nowMs) {
    if (!line.empty()) print_(line);
    state = State::Waiting;
    nextAttemptMs_ = nowMs + retryMs;
}

// Returns true when the packet came from the directory, even if it was malformed or unexpected,
// and false when it is left to the caller. In Waiting nothing is claimed. The length test has to
// come before the first byte is read.
bool DirectoryLink::handle(const RakNet::Packet& packet, const Registration& current, uint64_t nowMs) {
    if (state == State::Waiting || packet.systemAddress != address_ || packet.length == 0) return false;
    const std::span<const uint8_t> bytes(packet.data, packet.length);
    switch (bytes[0]) {
    case ID_CONNECTION_REQUEST_ACCEPTED: {
        state = State::Connected;
        reportedUnreachable_ = false;
        applyTimeout();
        sendRegistration(current, nowMs);
        break;
    }
    case ID_CONNECTION_ATTEMPT_FAILED:
    case ID_ALREADY_CONNECTED:  // the directory still holds an earlier connection from here
    case ID_NO_FREE_INCOMING_CONNECTIONS:
    case ID_INVALID_PASSWORD:
    case ID_INCOMPATIBLE_PROTOCOL_VERSION:
    case ID_CONNECTION_BANNED:
        // Only the first failure in a row is printed; an accepted connection clears the flag, so a
        // later outage is announced again.
        lost(reportedUnreachable_ ? ""
                                  : "The directory " + where_.text() + " cannot be reached; trying again every " +
                                        std::to_string(RETRY_AFTER_FAILURE_MS / 1000) + " s.",
             RETRY_AFTER_FAILURE_MS, nowMs);
        reportedUnreachable_ = true;
        break;
    case ID_DISCONNECTION_NOTIFICATION:
    case ID_CONNECTION_LOST:
        lost("Lost the directory " + where_.text() + "; registering again.", RETRY_AFTER_LOSS_MS, nowMs);
        break;
    case ID_DIRECTORY_CHALLENGE:
        if (auto number = decodeChallenge(bytes)) send(encodeProof(*number));
        break;
    case ID_DIRECTORY_REGISTERED:
        if (auto m = decodeRegistered(bytes)) {
            // Compared before the fields are overwritten below, so a repeated confirmation with
            // the same code and reach prints nothing.
            if (m->code != code) print_("Invite code: " + formatInviteCode(m->code));
            if (m->reach != reach)
                print_("Listed by the directory " + where_.text() + " as " + reachWords(m->reach) + ".");
            code = m->code;
            reach = m->reach;
            heartbeatSeconds = m->heartbeatSeconds;
            applyTimeout();
        }
        break;
    case ID_DIRECTORY_INTRODUCTION:
        // At MAX_PUNCHES a further introduction is ignored without a message, which bounds the
        // pings that introductions can cause.
        if (auto m = decodeIntroduction(bytes); m && punches_.size() < MAX_PUNCHES) {
            print_("A player at " + m->peer.toStdString() + " is introduced; opening the way through the router.");
            // The start is counted from the packet's handling, so the directory's clock and this
            // one need not agree.
            punches_.push_back({m->peer, nowMs + m->startInMs, PUNCH_PINGS});
        }
        break;
    case ID_DIRECTORY_RELAYED:
        if (auto m = decodeRelayed(bytes)) {
            print_("A player at " + m->peer.toStdString() + " is relayed by the directory.");
            stopPunching(m->peer);
            peer_->AddRelayRoute(m->peer, address_, m->tag);
        }
        break;
    case ID_DIRECTORY_REFUSED:
        if (auto reason = decodeRefused(bytes)) {
            // A refusal does not close the connection: the state stays Connected and update keeps
            // sending registrations.
            print_("The directory " + where_.text() + " refused the registration: " + refusalText(*reason) + ".");
            // The next heartbeat tries again; a refused proof needs a new registration now.
            if (*reason == Refusal::Unproven) sentAtMs_ = 0;
        }
        break;
    default:
        break;  // nothing else is expected from the directory
    }
    return true;
}
